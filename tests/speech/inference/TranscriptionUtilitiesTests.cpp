/*
 * Checks the functions that shift a segment's times, print segments as lines, compare two word
 * lists and fold several transcription results into one. The helpers in the unnamed namespace
 * build the inputs: words lie end to end in time, and timings start from one uniform number so
 * that a sum, a minimum and a maximum give different answers. The tests share no state and can run
 * in any order. Many expectations compare whole segments or whole JSON forms, so a change in a
 * field the test does not name also fails.
 */
#include "speech/inference/TranscriptionUtilities.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/ContractError.h"

using namespace Sonalet;
namespace Utilities = Sonalet::TranscriptionUtilities;

namespace {

// Gives each word half a second, starting where the one before ended: two texts from 1.0 become
// 1.0 to 1.5 and 1.5 to 2.0.
std::vector<WordTiming> words(const std::vector<std::string>& texts, float start = 0) {
    std::vector<WordTiming> list;
    for (const auto& text : texts) {
        list.push_back({.word = text, .start = start, .end = start + 0.5f});
        start += 0.5f;
    }
    return list;
}

std::vector<std::string> texts(const std::vector<WordTiming>& list) {
    std::vector<std::string> result;
    for (const auto& word : list)
        result.push_back(word.word);
    return result;
}

TranscriptionSegment segment(std::int64_t id, float start, float end, std::string text) {
    return {.id = id, .start = start, .end = end, .text = std::move(text)};
}

// Timings whose every field holds the same value.
TranscriptionTimings uniform(double value) {
    // Going through the JSON form fills whatever fields the type writes, so there is no list of
    // names here to keep in step.
    Json fields = TranscriptionTimings{};
    for (auto& field : fields)
        field = value;
    return fields.get<TranscriptionTimings>();
}

std::shared_ptr<TranscriptionResult> result(std::string text,
                                            std::vector<TranscriptionSegment> segments,
                                            std::string language, TranscriptionTimings timings) {
    return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments),
                                                 std::move(language), timings, 12.0f);
}

} // namespace

TEST(TranscriptionUtilities, UpdateSegmentTimingsMovesSeekTimesAndWords) {
    TranscriptionSegment withWords{.seek = 0, .start = 1.0f, .end = 2.5f, .text = " Hi there"};
    withWords.words = words({" Hi", " there"}, 1.0f);
    auto moved = withWords;
    // Seek counts samples at 16000 per second, so 30 s adds 480000, while the segment's and words'
    // times are in seconds and gain 30.
    moved.seek = 480000;
    moved.start = 31.0f;
    moved.end = 32.5f;
    moved.words = words({" Hi", " there"}, 31.0f);
    EXPECT_EQ(Utilities::updateSegmentTimings(withWords, 30.0f), moved);

    const TranscriptionSegment bare{.seek = 16000, .start = 1.0f, .end = 2.0f};
    const auto movedBare = Utilities::updateSegmentTimings(bare, 0.00005f); // 0.8 samples
    // The fraction is cut off, not rounded: 0.8 of a sample adds 0, where rounding would give
    // 16001.
    EXPECT_EQ(movedBare.seek, 16000);
    // An absent word list stays absent and does not turn into an empty one.
    EXPECT_FALSE(movedBare.words);
    // A negative shift moves back: 16000 - 1 * 16000 = 0.
    EXPECT_EQ(Utilities::updateSegmentTimings(bare, -1.0f).seek, 0);
    // 200000 s lie 3.2e9 samples in, past 2^31.
    EXPECT_EQ(Utilities::updateSegmentTimings(bare, 200000.0f).seek, 3'200'016'000);
}

TEST(TranscriptionUtilities, UpdateSegmentTimingsRefusesSeekTimesThatAreNoSampleCount) {
    const TranscriptionSegment segment{.seek = 0, .start = 1.0f, .end = 2.0f};
    // 1e15 is finite, but times 16000 it is 1.6e19 samples, above the 64-bit limit of about
    // 9.2e18. Converting such a float to an integer is undefined, so the range has to be checked
    // first.
    for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e15f, 1e30f, -1e30f})
        EXPECT_THROW(Utilities::updateSegmentTimings(segment, bad), OndrelCore::ContractError)
            << bad;
    // A shift that fits a sample index but takes the segment's seek past the largest one.
    const TranscriptionSegment late{.seek = std::numeric_limits<std::int64_t>::max() - 10};
    // One second adds 16000 samples where only 10 are left, so the addition needs its own check
    // besides the one on the shift.
    EXPECT_THROW(Utilities::updateSegmentTimings(late, 1.0f), OndrelCore::ContractError);
}

TEST(TranscriptionUtilities, FormatSegmentsWithAndWithoutTimes) {
    // The first text brings its own leading space, which follows the separator and gives two
    // spaces after the bracket; "x" gets the separator alone. Times stay in seconds with two
    // decimals, also past a minute.
    const std::vector segments = {segment(0, 0.0f, 1.5f, " Hello"), segment(1, 61.3f, 62.0f, "x")};
    EXPECT_EQ(Utilities::formatSegments(segments, true),
              (std::vector<std::string>{"[0.00 --> 1.50]  Hello", "[61.30 --> 62.00] x"}));
    EXPECT_EQ(Utilities::formatSegments(segments, false),
              (std::vector<std::string>{" Hello", "x"}));
    EXPECT_TRUE(Utilities::formatSegments({}, true).empty());
}

TEST(TranscriptionUtilities, CommonPrefixAndDifferentSuffixCompareNormalizedWords) {
    struct Case {
        std::vector<std::string> first, second, prefix, suffix;
    };
    // Words are paired by position up to the first pair that differs after normalizing. In the
    // first case " World!" matches " world" and " there" fails against " again", so the prefix is
    // two words and the suffix one, both in the second list's spelling. A later match does not
    // count: " x" against " a" ends the prefix although " b" follows in both. Prefix and suffix
    // together make up the second list.
    const std::vector<Case> cases = {
        {{" Hello", " world", " again"},
         {" hello", " World!", " there"},
         {" hello", " World!"},
         {" there"}},
        {{" well-known"}, {" well known"}, {" well known"}, {}},
        {{" a", " b"}, {" x", " b"}, {}, {" x", " b"}},
        {{" a"}, {" a", " b", " c"}, {" a"}, {" b", " c"}},
        {{" a", " b", " c"}, {" a"}, {" a"}, {}},
        {{}, {" a"}, {}, {" a"}},
        {{" a"}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto first = words(c.first, 0);
        // The lists start ten seconds apart, so a word's start time tells which list it was taken
        // from.
        const auto second = words(c.second, 10);
        const auto prefix = Utilities::findLongestCommonPrefix(first, second);
        EXPECT_EQ(texts(prefix), c.prefix) << ::testing::PrintToString(c.second);
        EXPECT_EQ(texts(Utilities::findLongestDifferentSuffix(first, second)), c.suffix)
            << ::testing::PrintToString(c.second);
        // Calling front() on an empty vector is undefined, and some cases have no common prefix.
        if (!prefix.empty()) {
            EXPECT_EQ(prefix.front().start, 10.0f); // the second list's timings
        }
    }
}

TEST(TranscriptionUtilities, MergeJoinsTextsRenumbersSegmentsAndTakesFirstLanguage) {
    const auto first =
        result("one two", {segment(0, 0, 1, " one"), segment(1, 1, 2, " two")}, "de", uniform(1));
    const auto second = result("three", {segment(0, 0, 1, " three")}, "fr", uniform(1));

    const auto merged = Utilities::mergeTranscriptionResults({first, nullptr, second});
    // The null result still takes part in the join as an empty text, hence two spaces between
    // "two" and "three". It does not count for the segment ids below.
    EXPECT_EQ(merged->text(), "one two  three");
    // Ids are the result's place among present ones plus the segment's place: they repeat.
    EXPECT_EQ(merged->segments(), (std::vector{segment(0, 0, 1, " one"), segment(1, 1, 2, " two"),
                                               segment(1, 0, 1, " three")}));
    EXPECT_EQ(merged->language(), "de");
    EXPECT_FALSE(merged->seekTime());
    // Compares the pointers: the merge hands back a new object, not the first input changed in
    // place.
    EXPECT_NE(merged, first);
    EXPECT_EQ(first->segments().size(), 2u); // the inputs stay as they were

    // Words passed along replace the results' own texts and are joined with nothing between them,
    // since they carry their own spaces.
    const auto confirmed =
        Utilities::mergeTranscriptionResults({nullptr, second}, words({" Yes", ",", " sir"}));
    EXPECT_EQ(confirmed->text(), " Yes, sir");
    EXPECT_EQ(confirmed->language(), "fr");
    // An empty word list still counts as given, so the text is empty and does not fall back to
    // "one two".
    EXPECT_EQ(Utilities::mergeTranscriptionResults({first}, std::vector<WordTiming>{})->text(), "");
}

TEST(TranscriptionUtilities, MergeCombinesTimingsFieldByField) {
    auto a = uniform(2);
    // The first run spans 100 to 110 and the second 104 to 108, so they overlap and adding 10 and
    // 4 would count time twice.
    a.pipelineStart = 100;
    a.firstTokenTime = 101;
    a.fullPipeline = 10;
    auto b = uniform(3);
    b.pipelineStart = 104;
    b.firstTokenTime = 105;
    b.fullPipeline = 4;
    const auto merged = Utilities::mergeTranscriptionResults(
                            {result("a", {}, "en", a), nullptr, result("b", {}, "en", b)})
                            ->timings();

    auto expected = uniform(5); // the sums
    // The two points in time take the earlier value, not the sum.
    expected.pipelineStart = 100;
    expected.firstTokenTime = 101;
    // Load times take the larger of 2 and 3.
    expected.modelLoading = expected.prewarmLoadTime = expected.encoderLoadTime =
        expected.decoderLoadTime = expected.tokenizerLoadTime = 3;
    // Specialization times are not carried over: the inputs hold 2 and 3, the result 0.
    expected.encoderSpecializationTime = expected.decoderSpecializationTime = 0;
    expected.fullPipeline = 10; // min(10 + 4, max(110, 108) - 100)
    EXPECT_EQ(Json(merged), Json(expected));

    // Running one after the other the span is the longer: the sum counts.
    b.pipelineStart = 200;
    // The second run now ends at 204, a span of 104 from 100, so min(10 + 4, 104) gives 14.
    EXPECT_EQ(
        Utilities::mergeTranscriptionResults({result("a", {}, "en", a), result("b", {}, "en", b)})
            ->timings()
            .fullPipeline,
        14);
}

TEST(TranscriptionUtilities, MergingNothingGivesAnEmptyEnglishResult) {
    // A list holding only null must behave like an empty one, as neither has a present result to
    // take a language or timings from.
    for (const auto& results :
         std::vector<std::vector<std::shared_ptr<TranscriptionResult>>>{{}, {nullptr}}) {
        const auto merged = Utilities::mergeTranscriptionResults(results);
        EXPECT_EQ(merged->text(), "");
        EXPECT_TRUE(merged->segments().empty());
        EXPECT_EQ(merged->language(), "en");
        // The start times are zero too; a minimum taken over no results must not leave its
        // starting value behind.
        EXPECT_EQ(Json(merged->timings()), Json(uniform(0)));
        EXPECT_FALSE(merged->seekTime());
    }
}
