/*
 * Checks how decoded tokens become timed segments and how alignment weights then give each word
 * its times. The early tests cut a window at timestamp tokens and find the next seek; the middle
 * ones take the word-timing steps one at a time, from the warping path to the moved segment edges;
 * the last ones run the whole step on the segments of the first. A small tokenizer with one word
 * per token and matrices with a single 1 per row let the expected times be worked out by hand.
 * Times in words are relative to the window until the segments are updated.
 */
#include "speech/inference/SegmentSeeker.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/PixelBuffer.h"
#include "speech/values/Constants.h"
#include "speech/values/WhisperError.h"
#include "speech/values/WhisperTokenizer.h"
#include "tests/support/TestPaths.h"

using Sonalet::AlignmentPath;
using Sonalet::DecodingOptions;
using Sonalet::DecodingResult;
using Sonalet::SegmentSeeker;
using Sonalet::TraceMatrix;
using Sonalet::TranscriptionSegment;
using Sonalet::TranscriptionTimings;
using Sonalet::WhisperError;
using Sonalet::WordTiming;

namespace {

// Timestamp ids rise by one per 0.02 s, so T + 50 is 1.00 s, or 16000 samples at 16 kHz. Ids from
// T upwards are timestamps throughout these tests.
constexpr int T = 50364;   // the 0.00 s timestamp of the standard vocabulary
constexpr int E = 50257;   // end of text, the first special token
constexpr int sot = 50258; // start of transcript
// Loops over test cases below also name their variable c, which hides this token inside the loop
// body. The case tables are built before the loop, so there c still means token 3.
constexpr int a = 1, b = 2, c = 3, d = 4;
constexpr std::int64_t seek = 160000; // 10.00 s
// 30 s at 16 kHz. A window starting at 10.00 s therefore ends at 40.00 s.
constexpr std::int64_t window = 480000;

// A vocabulary of a few words in which every token is a word of its own, so that tests choose
// the words by choosing the tokens.
class WordPerTokenTokenizer : public Sonalet::WhisperTokenizer {
public:
    std::vector<int> encode(std::string_view) const override { return {}; }
    // Joins the texts without separators; the spaces belong to the tokens. Each id must be in the
    // table below or be at least T, because the optional is dereferenced without a check.
    std::string decode(std::span<const int> tokens) const override {
        std::string text;
        for (const auto token : tokens)
            text += *convertIdToToken(token);
        return text;
    }
    std::optional<int> convertTokenToId(std::string_view) const override { return {}; }
    std::optional<std::string> convertIdToToken(int id) const override {
        static const std::map<int, std::string> texts = {{a, " a"},
                                                         {b, " b"},
                                                         {c, " c"},
                                                         {d, " d"},
                                                         {10, " (Hi"},
                                                         {12, " Hi"},
                                                         {13, ","},
                                                         {14, " there"},
                                                         {15, "."},
                                                         {16, " Yes"},
                                                         {E, "<|endoftext|>"},
                                                         {sot, "<|startoftranscript|>"}};
        // Timestamps are computed, not listed: T + 50 gives 50 * 0.02, printed as "<|1.00|>". This
        // has to come before the table lookup, which holds no timestamps.
        if (id >= T) {
            char text[16];
            std::snprintf(text, sizeof text, "<|%.2f|>", (id - T) * 0.02);
            return text;
        }
        const auto found = texts.find(id);
        return found == texts.end() ? std::optional<std::string>() : found->second;
    }
    const Sonalet::SpecialTokens& specialTokens() const override { return specialTokens_; }
    const std::unordered_set<int>& allLanguageTokens() const override { return languages_; }
    // Gives as many words as there are tokens, timestamps and special tokens included, with words
    // and wordTokens kept parallel.
    Sonalet::WordTokens splitToWordTokens(std::span<const int> tokenIds) const override {
        Sonalet::WordTokens split;
        for (const auto token : tokenIds) {
            split.words.push_back(*convertIdToToken(token));
            split.wordTokens.push_back({token});
        }
        return split;
    }

private:
    Sonalet::SpecialTokens specialTokens_{};
    std::unordered_set<int> languages_{};
};

const WordPerTokenTokenizer wordPerToken;

const Sonalet::WhisperTokenizerWrapper& multilingual() {
    // Loaded once, on first use, and kept until the process ends, so the returned reference stays
    // valid and tests that never call this do not read the folder.
    static const auto tokenizer = [] {
        const auto folder = std::filesystem::path(TestPaths::fixturesFolder) / "tokenizers" /
                            "whisper-multilingual";
        return std::make_shared<const Sonalet::WhisperTokenizerWrapper>(
            OndrelCore::AutoTokenizerWrapper::fromModelFolder(folder, {}, true), folder);
    }();
    return *tokenizer;
}

// Token i gets the log-probability -0.1 * (i + 1), so the third token has -0.3. Different values
// per position let a test notice a segment that took its log-probabilities from the wrong place.
DecodingResult decoded(std::vector<int> tokens) {
    DecodingResult result;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        result.tokenLogProbs.push_back({{tokens[i], -0.1f * static_cast<float>(i + 1)}});
    // The loop above still reads the tokens, so they are moved only after it.
    result.tokens = std::move(tokens);
    // These four values differ from one another so that a segment which mixes them up fails its
    // test.
    result.avgLogProb = -0.3f;
    result.noSpeechProb = 0.1f;
    result.temperature = 0.2f;
    result.compressionRatio = 1.5f;
    return result;
}

// Runs the seeker on the window at 10.00 s with the small tokenizer. Callers vary the options, the
// number of earlier segments and the sample rate.
std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>
seekAndSegments(const DecodingResult& result, const DecodingOptions& options = {},
                std::int64_t allSegmentsCount = 0, std::int64_t sampleRate = 16000) {
    return SegmentSeeker().findSeekPointAndSegments(result, options, allSegmentsCount, seek, window,
                                                    sampleRate, T, E, wordPerToken);
}

// A half-precision [rows, frames] matrix of the given rows.
ML::MLMultiArray matrixOf(const std::vector<std::vector<float>>& rows) {
    // The column count is taken from the first row, so there must be at least one row and all rows
    // must have the same length.
    ML::MLMultiArray matrix(
        {static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(rows[0].size())},
        ML::MLMultiArrayDataType::float16);
    // A single running index fills the matrix row by row: in a matrix of 3 columns, row 1 starts
    // at index 3.
    std::int64_t index = 0;
    for (const auto& row : rows)
        for (const auto value : row)
            matrix[index++] = value;
    return matrix;
}

// Rows with a single 1, at the given frames.
std::vector<std::vector<float>> oneHotRows(const std::vector<int>& frames, int frameCount) {
    std::vector<std::vector<float>> rows;
    for (const auto frame : frames) {
        rows.emplace_back(static_cast<std::size_t>(frameCount), 0.0f);
        // The frame must be below frameCount, since the access is not checked.
        rows.back()[static_cast<std::size_t>(frame)] = 1;
    }
    return rows;
}

WordTiming word(std::string text, std::vector<int> tokens, float start, float end,
                float probability = 0.9f) {
    return {std::move(text), std::move(tokens), start, end, probability};
}

// Builds a segment without going through the seeker. All tokens get the log-probability -0.2, and
// the text is decoded with the small tokenizer, so the tokens must be ones it knows.
TranscriptionSegment segmentOf(std::vector<int> tokens, float start, float end) {
    TranscriptionSegment segment;
    segment.seek = seek;
    segment.start = start;
    segment.end = end;
    segment.text = wordPerToken.decode(tokens);
    for (const auto token : tokens)
        segment.tokenLogProbs.push_back({{token, -0.2f}});
    segment.tokens = std::move(tokens);
    return segment;
}

// Runs the whole word-timing step with the default punctuation sets and with 10.0 s, the start of
// the window, as the end of the last speech.
std::optional<std::vector<TranscriptionSegment>>
wordTimestamps(const std::vector<TranscriptionSegment>& segments, const ML::MLMultiArray& weights,
               const Sonalet::WhisperTokenizer& tokenizer = wordPerToken) {
    return SegmentSeeker().addWordTimestamps(segments, weights, tokenizer, seek, window,
                                             Sonalet::Constants::defaultPrependPunctuations,
                                             Sonalet::Constants::defaultAppendPunctuations, 10.0f,
                                             DecodingOptions(), TranscriptionTimings());
}

void expectWords(const std::vector<WordTiming>& actual, const std::vector<WordTiming>& expected,
                 const std::string& name) {
    // A failed size check leaves this helper but not the calling test. It keeps the loop from
    // indexing past the shorter list.
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].word, expected[i].word) << name << " word " << i;
        EXPECT_EQ(actual[i].tokens, expected[i].tokens) << name << " word " << i;
        EXPECT_FLOAT_EQ(actual[i].start, expected[i].start) << name << " word " << i;
        EXPECT_FLOAT_EQ(actual[i].end, expected[i].end) << name << " word " << i;
        EXPECT_FLOAT_EQ(actual[i].probability, expected[i].probability) << name << " word " << i;
    }
}

} // namespace

// Segments and the next seek.

TEST(SegmentSeeker, CutsWindowsAtTimestampPairs) {
    struct Segment {
        float start, end;
        std::vector<int> tokens;
    };
    struct Case {
        const char* name;
        std::vector<int> tokens;
        std::int64_t nextSeek;
        std::vector<Segment> segments;
    };
    // Two timestamps in a row close one segment and open the next, and the cut falls between them.
    // In the first case the tokens split 4 and 3: the segments run from 0.00 to 1.00 s and from
    // 1.00 to 2.00 s after the window's start, and E belongs to neither. Where the tokens end
    // decides the seek: after a lone timestamp the whole window is used up, while after a pair
    // followed by unfinished text the seek moves just to the pair, here 1.00 s * 16000 = 16000
    // samples.
    const Case cases[] = {
        {"a single timestamp ending cuts after the lone timestamp and consumes the window",
         {T, a, b, T + 50, T + 50, c, T + 100, E},
         seek + window,
         {{10.0f, 11.0f, {T, a, b, T + 50}}, {11.0f, 12.0f, {T + 50, c, T + 100}}}},
        {"a window without text consumes the window",
         {T, T + 1, E},
         seek + window,
         {{10.0f, 10.0f, {T}}}},
        {"special tokens are no text either",
         {sot, T, T + 50, T + 50, E},
         seek + window,
         {{10.0f, 10.0f, {sot, T}}, {11.0f, 11.0f, {T + 50}}}},
        {"ending right after a pair moves to the pair",
         {T, a, T + 50, T + 50, E},
         seek + 16000,
         {{10.0f, 11.0f, {T, a, T + 50}}}},
        {"neither ending: the text after the last pair is decoded again",
         {T, a, T + 50, T + 50, b, E},
         seek + 16000,
         {{10.0f, 11.0f, {T, a, T + 50}}}},
        {"the seek is truncated from float seconds: 0.10 s gives 1599 samples",
         {T, a, T + 5, T + 5, b, E},
         seek + 1599,
         {{10.0f, 10.1f, {T, a, T + 5}}}},
        {"no timestamp ending consumes the window",
         {T, a, T + 50, T + 50, b, c, d},
         seek + window,
         {{10.0f, 11.0f, {T, a, T + 50}}, {11.0f, 11.0f, {T + 50, b, c, d}}}},
        {"without a pair, one segment to the last timestamp",
         {T, a, b, T + 75, E},
         seek + window,
         {{10.0f, 11.5f, {T, a, b, T + 75, E}}}},
        {"without a timestamp past 0.00 s, one segment over the window",
         {T, a, b, E},
         seek + window,
         {{10.0f, 40.0f, {T, a, b, E}}}},
        {"no tokens, one empty segment over the window", {}, seek + window, {{10.0f, 40.0f, {}}}},
    };
    for (const auto& c : cases) {
        const auto result = decoded(c.tokens);
        // Three segments came before this window, so the new ids have to start at 3.
        const auto [nextSeek, segments] = seekAndSegments(result, {}, 3);
        EXPECT_EQ(nextSeek, c.nextSeek) << c.name;
        ASSERT_TRUE(segments) << c.name;
        ASSERT_EQ(segments->size(), c.segments.size()) << c.name;
        // Segments take their tokens from the front of the result without gaps, so each one's
        // log-probabilities start where the last one's ended. In the first case the second segment
        // begins at offset 4 and takes entries 4 to 6.
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            const auto& segment = (*segments)[i];
            const auto& expected = c.segments[i];
            EXPECT_EQ(segment.id, 3 + static_cast<std::int64_t>(i)) << c.name;
            EXPECT_EQ(segment.seek, seek) << c.name;
            EXPECT_FLOAT_EQ(segment.start, expected.start) << c.name << " segment " << i;
            EXPECT_FLOAT_EQ(segment.end, expected.end) << c.name << " segment " << i;
            EXPECT_EQ(segment.tokens, expected.tokens) << c.name << " segment " << i;
            EXPECT_EQ(segment.text, wordPerToken.decode(expected.tokens)) << c.name;
            const std::vector<std::map<int, float>> logProbs(
                result.tokenLogProbs.begin() + static_cast<std::ptrdiff_t>(offset),
                result.tokenLogProbs.begin() +
                    static_cast<std::ptrdiff_t>(offset + expected.tokens.size()));
            EXPECT_EQ(segment.tokenLogProbs, logProbs) << c.name << " segment " << i;
            // Exact comparison is right here because the values are passed on unchanged, not
            // computed.
            EXPECT_EQ(segment.temperature, 0.2f);
            EXPECT_EQ(segment.avgLogprob, -0.3f);
            EXPECT_EQ(segment.compressionRatio, 1.5f);
            EXPECT_EQ(segment.noSpeechProb, 0.1f);
            // Cutting segments leaves the words unset; a segment without words after the timing
            // step has an empty list instead.
            EXPECT_FALSE(segment.words) << c.name;
            offset += expected.tokens.size();
        }
    }
}

TEST(SegmentSeeker, SeeksPastTwoToThe31SamplesKeepTheirValue) {
    // Larger than 2^31, which is about 2.147 * 10^9, so a 32-bit seek would overflow. The expected
    // next seek of 3000016000 is also not a multiple of 256, the spacing of float values at this
    // size, so a seek passed through float would change.
    constexpr std::int64_t far = 3'000'000'000; // 52 h in
    const auto [nextSeek, segments] = SegmentSeeker().findSeekPointAndSegments(
        decoded({T, a, T + 50, T + 50, b, E}), {}, 0, far, window, 16000, T, E, wordPerToken);
    EXPECT_EQ(nextSeek, far + 16000);
    ASSERT_TRUE(segments);
    EXPECT_EQ(segments->at(0).seek, far);
    EXPECT_FLOAT_EQ(segments->at(0).start, 187500.0f);
}

TEST(SegmentSeeker, SkipsSilentWindowsUnlessTheDecodeIsConfident) {
    struct Case {
        std::optional<float> noSpeechThreshold;
        std::optional<float> logProbThreshold;
        float avgLogProb;
        bool skipped;
    };
    // The no-speech probability is 0.7 in all cases. A window is skipped when that is strictly
    // above its threshold, unless the average log-probability is above the other threshold: -0.5
    // beats -1.0 and keeps the window, -1.2 does not. Without a log-probability threshold nothing
    // can rescue the window, and without a no-speech threshold nothing is skipped.
    const Case cases[] = {
        {0.6f, -1.0f, -0.5f, false},       {0.6f, -1.0f, -1.2f, true},
        {0.6f, std::nullopt, -0.5f, true}, {std::nullopt, -1.0f, -1.2f, false},
        {0.7f, -1.0f, -1.2f, false}, // 0.7 is not above 0.7
    };
    for (const auto& c : cases) {
        auto result = decoded({T, a, b, T + 50, E});
        result.noSpeechProb = 0.7f;
        result.avgLogProb = c.avgLogProb;
        DecodingOptions options;
        options.noSpeechThreshold = c.noSpeechThreshold;
        options.logProbThreshold = c.logProbThreshold;
        const auto [nextSeek, segments] = seekAndSegments(result, options);
        // The tokens contain no timestamp pair, so a kept window is used up just like a skipped
        // one. The seek cannot tell the two apart; the empty optional does.
        EXPECT_EQ(nextSeek, seek + window);
        EXPECT_EQ(!segments, c.skipped) << c.noSpeechThreshold.value_or(-1) << " "
                                        << c.logProbThreshold.value_or(-1) << " " << c.avgLogProb;
    }
}

TEST(SegmentSeeker, SkippingSpecialTokensChangesOnlyTheText) {
    const auto result = decoded({sot, T, a, b, T + 50, T + 50, c, T + 100, E});
    DecodingOptions options;
    options.skipSpecialTokens = true;
    const auto [skippingSeek, skipping] = seekAndSegments(result, options);
    const auto [keepingSeek, keeping] = seekAndSegments(result);
    ASSERT_EQ(skipping->size(), 2u);
    EXPECT_EQ((*skipping)[0].text, " a b");
    EXPECT_EQ((*keeping)[0].text, "<|startoftranscript|><|0.00|> a b<|1.00|>");
    EXPECT_EQ((*skipping)[1].text, " c");
    EXPECT_EQ(skippingSeek, keepingSeek);
    for (std::size_t i = 0; i < 2; ++i) {
        // Copies the whole segment and swaps in the other text, so a difference in tokens, times,
        // ids or log-probabilities still fails the comparison.
        auto withKeptText = (*skipping)[i];
        withKeptText.text = (*keeping)[i].text;
        EXPECT_EQ(withKeptText, (*keeping)[i]);
    }
}

// A sample rate must be positive, and the seek it leads to must fit in 64 bits. With the huge rate
// below, the pair at T + 500 lies 500 * 0.02 = 10 s in, which makes 10^19 samples against a limit
// of about 9.22 * 10^18.
TEST(SegmentSeeker, BadSeekerInput) {
    try {
        seekAndSegments(decoded({T, a, T + 50}), {}, 0, 0);
        ADD_FAILURE() << "no error for a sample rate of 0";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.errorCase(), WhisperError::Case::segmentingFailed);
        EXPECT_EQ(std::string(error.what()), "Invalid sample rate 0: it must be positive");
    }
    EXPECT_THROW(seekAndSegments(decoded({T, a, T + 50}), {}, 0, -16000), WhisperError);
    // 10 s at this rate lies beyond the last 64-bit sample index.
    EXPECT_THROW(
        seekAndSegments(decoded({T, a, T + 500, T + 500, b, E}), {}, 0, 1'000'000'000'000'000'000),
        WhisperError);

    // Log-probabilities missing for the last tokens count as empty maps.
    auto result = decoded({T, a, T + 50, T + 50, b, T + 100, E});
    // Keeps entries for T and a. The first segment has three tokens, so its third entry must be
    // filled in as an empty map, and all three entries of the second segment must be empty.
    result.tokenLogProbs.resize(2);
    const auto [nextSeek, segments] = seekAndSegments(result);
    EXPECT_EQ(nextSeek, seek + window);
    ASSERT_EQ(segments->size(), 2u);
    EXPECT_EQ((*segments)[0].tokenLogProbs.size(), 3u);
    EXPECT_EQ((*segments)[0].tokenLogProbs[2], (std::map<int, float>{}));
    EXPECT_EQ((*segments)[1].tokenLogProbs, (std::vector<std::map<int, float>>(3)));
}

// Dynamic time warping.

TEST(SegmentSeeker, TimeWarpingTiesFallToLeft) {
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<std::vector<float>> weights;
        std::vector<std::int64_t> textIndices;
        std::vector<std::int64_t> timeIndices;
    };
    const Case cases[] = {
        {"diagonal: the path alternates down and right",
         {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
         {0, 1, 1, 2, 2},
         {0, 0, 1, 1, 2}},
        {"equal weights: the last token is reached at the first frame",
         {{1, 1, 1}, {1, 1, 1}},
         {0, 1, 1, 1},
         {0, 0, 1, 2}},
        {"one-hot rows: each token's path ends at its frame",
         oneHotRows({1, 3, 5}, 6),
         {0, 0, 1, 1, 1, 2, 2, 2},
         {0, 1, 1, 2, 3, 3, 4, 5}},
        {"one token", {{0.5f, 0.1f}}, {0, 0}, {0, 1}},
        {"one frame", {{0.5f}, {0.1f}}, {0, 1}, {0, 0}},
        {"weights that are not finite count as 0",
         {{1, nan, 0}, {inf, 1, 0}, {0, -inf, 1}},
         {0, 1, 1, 2, 2},
         {0, 0, 1, 1, 2}},
    };
    for (const auto& c : cases) {
        const auto path = SegmentSeeker().dynamicTimeWarping(matrixOf(c.weights));
        EXPECT_EQ(path.textIndices, c.textIndices) << c.name;
        EXPECT_EQ(path.timeIndices, c.timeIndices) << c.name;
    }
}

// The cost is the chosen neighbour's cost minus the weight, as in 1 - 0.5 = 0.5. Diagonal or up
// wins only when strictly cheaper than both others; anything else goes left. With costs 1, 1 and 2
// neither of the first two wins, so left is taken although it is dearer: 2 - 0.5 = 1.5.
TEST(SegmentSeeker, CellRule) {
    struct Case {
        double diagonal, up, left;
        double cost;
        std::int8_t trace;
    };
    const Case cases[] = {
        {1, 2, 3, 0.5, TraceMatrix::diagonal},
        {2, 1, 3, 0.5, TraceMatrix::up},
        {3, 2, 1, 0.5, TraceMatrix::left},
        {1, 1, 2, 1.5, TraceMatrix::left}, // a tie for the cheapest still goes left
        {2, 1, 1, 0.5, TraceMatrix::left},
        {1, 2, 1, 0.5, TraceMatrix::left},
    };
    for (const auto& c : cases) {
        const auto chosen = SegmentSeeker().minCostAndTrace(c.diagonal, c.up, c.left, 0.5);
        EXPECT_EQ(chosen.trace, c.trace) << c.diagonal << " " << c.up << " " << c.left;
        // The inputs are multiples of one half, which a double holds exactly, so no tolerance is
        // needed.
        EXPECT_EQ(chosen.cost, c.cost);
    }
}

TEST(SegmentSeeker, BadWarpingInput) {
    const SegmentSeeker seeker;
    // The warping step wants exactly two axes, even where the leading axis is one. The whole
    // word-timing step is more lenient and takes weights with extra axes of one.
    const ML::MLMultiArray threeAxes({1, 2, 3}, ML::MLMultiArrayDataType::float16);
    EXPECT_THROW(seeker.dynamicTimeWarping(threeAxes), WhisperError);
    // Two rows of two need four codes and this has three. Codes lie row by row, so the first is
    // the top left cell.
    const TraceMatrix wrongSize{2, 2, {-1, 2, 1}};
    EXPECT_THROW(seeker.backtrace(wrongSize), WhisperError);
    // The bad code sits in the last cell, where the walk back begins.
    const TraceMatrix unknownCode{2, 2, {-1, 2, 1, 7}};
    EXPECT_THROW(seeker.backtrace(unknownCode), WhisperError);
    const TraceMatrix leavesTheMatrix{2, 2, {-1, 1, 1, 1}}; // up from the first row
    EXPECT_THROW(seeker.backtrace(leavesTheMatrix), WhisperError);
}

// Word steps.

TEST(SegmentSeeker, TokenTimesFromThePath) {
    // The path visits (0,0), (1,0), (1,1), (2,1), (2,2). A token lasts from its first to its last
    // frame on it, at 0.02 s a frame: b covers frames 0 and 1 and so runs from 0 to 0.02 s, and c
    // covers frames 1 and 2. A word's probability is e raised to its token's log-probability.
    const std::vector<float> logProbs = {-0.1f, -0.2f, -0.3f};
    const auto words = SegmentSeeker().findAlignment(std::vector<int>{a, b, c},
                                                     matrixOf({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}),
                                                     logProbs, wordPerToken);
    expectWords(words,
                {word(" a", {a}, 0, 0, std::exp(-0.1f)), word(" b", {b}, 0, 0.02f, std::exp(-0.2f)),
                 word(" c", {c}, 0.02f, 0.04f, std::exp(-0.3f))},
                "diagonal");

    // One word of a single token is not enough to time.
    EXPECT_TRUE(SegmentSeeker()
                    .findAlignment(std::vector<int>{a}, matrixOf({{1, 0}}), logProbs, wordPerToken)
                    .empty());
}

TEST(SegmentSeeker, WordDurationConstraints) {
    struct Case {
        std::vector<float> durations;
        float median, max;
    };
    // Durations of zero or less are ignored, and the maximum is twice the median. In the first
    // case 0.2, 0.4 and 1.0 remain, giving 0.4 and 0.8. In the second the median would be 2.0, but
    // it is capped at 0.7, which gives a maximum of 1.4.
    const Case cases[] = {
        {{0.2f, 0.4f, 1.0f, 0.0f}, 0.4f, 0.8f},
        {{1.0f, 2.0f}, 0.7f, 1.4f},
        {{0.3f, 0.1f}, 0.3f, 0.6f}, // the upper middle of an even count
        {{0.0f, -0.5f}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<WordTiming> words;
        for (const auto duration : c.durations)
            words.push_back(word(" w", {a}, 5.0f, 5.0f + duration));
        const auto constraints = SegmentSeeker().calculateWordDurationConstraints(words);
        // The words start at 5.0, so their durations come back from a float subtraction with a
        // small rounding error, hence the tolerance.
        EXPECT_NEAR(constraints.median, c.median, 1e-6) << ::testing::PrintToString(c.durations);
        EXPECT_NEAR(constraints.max, c.max, 1e-6) << ::testing::PrintToString(c.durations);
    }
}

TEST(SegmentSeeker, LongWordsAreCutAtSentenceMarks) {
    // Words longer than 1.4 s are shortened only at sentence marks. The mark "." keeps its start
    // and ends at 4 + 1.4 = 5.4; " next" follows a mark, so it keeps its end and starts at 10.5 -
    // 1.4 = 9.1. The words " long" and " x" last 3 s too, but neither is a mark nor follows one,
    // so they keep their times.
    const auto truncated = SegmentSeeker().truncateLongWordsAtSentenceBoundaries(
        {word(" long", {a}, 0, 3), word(" end", {b}, 3, 4), word(".", {15}, 4, 7),
         word("?", {c}, 7, 7.5f), word(" next", {d}, 7.5f, 10.5f), word(" x", {a}, 10.5f, 13.5f)},
        1.4f);
    const std::vector<std::pair<float, float>> times = {{0, 3},    {3, 4},        {4, 5.4f},
                                                        {7, 7.5f}, {9.1f, 10.5f}, {10.5f, 13.5f}};
    ASSERT_EQ(truncated.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_FLOAT_EQ(truncated[i].start, times[i].first) << truncated[i].word;
        EXPECT_FLOAT_EQ(truncated[i].end, times[i].second) << truncated[i].word;
    }
}

TEST(SegmentSeeker, PunctuationJoinsItsWord) {
    const auto prepended = Sonalet::Constants::defaultPrependPunctuations;
    const auto appended = Sonalet::Constants::defaultAppendPunctuations;
    struct Case {
        const char* name;
        std::vector<WordTiming> words;
        std::vector<WordTiming> merged;
    };
    // A joined word collects the text and tokens in reading order but keeps the times and
    // probability of the word itself: " (", "Hi" and "," give tokens 1, 2, 3 with the timing 1 to
    // 2 of "Hi". A mark that finds no word to join disappears from the result together with its
    // tokens, as the lone marks show.
    const Case cases[] = {
        {"an opening parenthesis and a comma join the word, with its timing",
         {word(" (", {1}, 0, 1, 0.1f), word("Hi", {2}, 1, 2, 0.5f), word(",", {3}, 2, 3, 0.2f)},
         {word(" (Hi,", {1, 2, 3}, 1, 2, 0.5f)}},
        {"plain words stay apart",
         {word(" Hello", {1}, 0, 1), word(" world", {2}, 1, 2)},
         {word(" Hello", {1}, 0, 1), word(" world", {2}, 1, 2)}},
        {"a lone mark is left out", {word(",", {1}, 0, 1)}, {}},
        {"a lone opening mark is left out", {word(" \"", {1}, 0, 1)}, {}},
        {"a mark after a word ending in a space is left out",
         {word(" Hi ", {1}, 0, 1), word(",", {2}, 1, 2)},
         {word(" Hi ", {1}, 0, 1)}},
        {"an opening mark without a space before it stays apart",
         {word(" Hi", {1}, 0, 1), word("(", {2}, 1, 2), word("x", {3}, 2, 3)},
         {word(" Hi", {1}, 0, 1), word("x", {3}, 2, 3)}},
        {"membership is a substring test: two marks in a row of the set",
         {word(" Hi", {1}, 0, 1), word("'.", {2}, 1, 2)},
         {word(" Hi'.", {1, 2}, 0, 1)}},
        {"a run of closing marks joins the word before it",
         {word(" Hello", {1}, 0, 1, 0.5f), word("!", {2}, 1, 2), word("?", {3}, 2, 3)},
         {word(" Hello!?", {1, 2, 3}, 0, 1, 0.5f)}},
        {"a run of opening marks joins the word after it",
         {word(" (", {1}, 0, 1), word(" \"", {2}, 1, 2), word("Hi", {3}, 2, 3, 0.5f)},
         {word(" ( \"Hi", {1, 2, 3}, 2, 3, 0.5f)}},
        {"full-width marks",
         {word("你好", {1}, 0, 1), word("，", {2}, 1, 2)},
         {word("你好，", {1, 2}, 0, 1)}},
    };
    for (const auto& c : cases)
        expectWords(SegmentSeeker().mergePunctuations(c.words, prepended, appended), c.merged,
                    c.name);
}

TEST(SegmentSeeker, WordsMoveSegmentEdges) {
    // median 0.4 and max 0.8 throughout; words are relative to the window at 10.00 s and the
    // last speech ended at 10.00 s.
    struct Case {
        const char* name;
        std::vector<TranscriptionSegment> segments;
        std::vector<WordTiming> words;
        std::vector<std::pair<float, float>> segmentTimes;
        std::vector<std::vector<std::pair<float, float>>> wordTimes;
    };
    // The words are 10 s behind the segments, so " a" at 0 to 2 means 10.0 to 12.0. In the first
    // case that is longer than 0.8, so it starts at 12.0 - 0.8 = 11.2. With two long words the
    // boundary goes to 13.5 - 0.8 = 12.7 and the first word starts at 11.9. A word far outside its
    // segment is shortened to the median, 11.2 - 0.4 = 10.8, while one starting 0.4 s early moves
    // the segment instead. Very short words start up to 0.2 earlier, such as 11.5 - 0.2 = 11.3,
    // but not before the previous word ends.
    const Case cases[] = {
        {"a long first word starts at most max before its end; the segment follows it",
         {segmentOf({T, a, b, T + 115}, 10.0f, 12.3f)},
         {word(" a", {a}, 0, 2), word(" b", {b}, 2, 2.3f)},
         {{11.2f, 12.3f}},
         {{{11.2f, 12.0f}, {12.0f, 12.3f}}}},
        {"a long second word moves the boundary between the first two",
         {segmentOf({T, a, b, T + 175}, 10.0f, 13.5f)},
         {word(" a", {a}, 0, 2), word(" b", {b}, 2, 3.5f)},
         {{11.9f, 13.5f}},
         {{{11.9f, 12.7f}, {12.7f, 13.5f}}}},
        {"words beyond the segment's edges are pulled in",
         {segmentOf({T + 50, a, b, T + 150}, 11.0f, 13.0f)},
         {word(" a", {a}, 0, 1.2f), word(" b", {b}, 2.8f, 4.0f)},
         {{11.0f, 13.0f}},
         {{{10.8f, 11.2f}, {12.8f, 13.2f}}}},
        {"words just past the edges move the segment",
         {segmentOf({T + 50, a, b, T + 150}, 11.0f, 13.0f)},
         {word(" a", {a}, 0.6f, 1.2f), word(" b", {b}, 2.8f, 3.3f)},
         {{10.6f, 13.3f}},
         {{{10.6f, 11.2f}, {12.8f, 13.3f}}}},
        {"a short word moves back by half the median at most",
         {segmentOf({T, a, b, c, T + 76}, 10.0f, 11.52f)},
         {word(" a", {a}, 0, 0.2f), word(" b", {b}, 0.2f, 1.2f), word(" c", {c}, 1.5f, 1.52f)},
         {{10.0f, 11.52f}},
         {{{10.0f, 10.2f}, {10.2f, 11.2f}, {11.3f, 11.52f}}}},
        {"a short word moves back to the end of the word before it",
         {segmentOf({T, a, b, c, T + 76}, 10.0f, 11.52f)},
         {word(" a", {a}, 0, 0.2f), word(" b", {b}, 0.2f, 1.45f), word(" c", {c}, 1.5f, 1.52f)},
         {{10.0f, 11.52f}},
         {{{10.0f, 10.2f}, {10.2f, 11.45f}, {11.45f, 11.52f}}}},
        {"a short first word moves back to the end of the segment before it",
         {segmentOf({T, a, T + 10}, 10.0f, 10.2f), segmentOf({T + 25, b, T + 26}, 10.5f, 10.52f)},
         {word(" a", {a}, 0, 0.2f), word(" b", {b}, 0.5f, 0.52f)},
         {{10.0f, 10.2f}, {10.3f, 10.52f}},
         {{{10.0f, 10.2f}}, {{10.3f, 10.52f}}}},
        {"a segment of special tokens keeps its times; leftover words are dropped",
         {segmentOf({T + 50, E}, 11.0f, 11.0f), segmentOf({T, a, T + 50}, 10.0f, 11.0f)},
         {word(" a", {a}, 0.1f, 0.9f), word(" b", {b}, 1, 1.5f)},
         {{11.0f, 11.0f}, {10.1f, 10.9f}},
         {{}, {{10.1f, 10.9f}}}},
        {"a segment that runs out of words keeps its times",
         {segmentOf({T, a, T + 50}, 10.0f, 11.0f), segmentOf({T + 50, b, T + 75}, 11.0f, 11.5f)},
         {word(" a", {a}, 0.1f, 0.9f)},
         {{10.1f, 10.9f}, {11.0f, 11.5f}},
         {{{10.1f, 10.9f}}, {}}},
    };
    for (const auto& c : cases) {
        const auto updated = SegmentSeeker().updateSegmentsWithWordTimings(
            c.segments, c.words, seek, 10.0f, 0.4f, 0.8f, wordPerToken);
        ASSERT_EQ(updated.size(), c.segments.size()) << c.name;
        for (std::size_t s = 0; s < updated.size(); ++s) {
            EXPECT_NEAR(updated[s].start, c.segmentTimes[s].first, 1e-5) << c.name;
            EXPECT_NEAR(updated[s].end, c.segmentTimes[s].second, 1e-5) << c.name;
            // The word list must be set even where no word was assigned; such segments carry an
            // empty list.
            ASSERT_TRUE(updated[s].words) << c.name;
            ASSERT_EQ(updated[s].words->size(), c.wordTimes[s].size()) << c.name;
            for (std::size_t w = 0; w < c.wordTimes[s].size(); ++w) {
                EXPECT_NEAR((*updated[s].words)[w].start, c.wordTimes[s][w].first, 1e-5)
                    << c.name << " word " << w;
                EXPECT_NEAR((*updated[s].words)[w].end, c.wordTimes[s][w].second, 1e-5)
                    << c.name << " word " << w;
            }
            // Puts back the old times and removes the words, so that the comparison covers all
            // other fields, including text, tokens and log-probabilities.
            auto rest = updated[s];
            rest.start = c.segments[s].start;
            rest.end = c.segments[s].end;
            rest.words.reset();
            EXPECT_EQ(rest, c.segments[s]) << c.name << ": only times and words change";
        }
    }
}

TEST(SegmentSeeker, WordsAreRoundedAndHoldOnlyTextTokens) {
    // The first word arrives with a timestamp token in it. That token is dropped and the text
    // becomes " Hi", matching token 12 alone. Times are rounded to hundredths after the window's
    // 10 s are added: 10.123 becomes 10.12 and 10.456 becomes 10.46, and the probability 0.8765
    // becomes 0.88.
    const auto updated = SegmentSeeker().updateSegmentsWithWordTimings(
        {segmentOf({T, 12, 13, T + 50}, 10.0f, 11.0f)},
        {word("<|0.00|> Hi", {T, 12}, 0.123f, 0.456f, 0.8765f), word(",", {13}, 0.5f, 0.9f)}, seek,
        10.0f, 0.4f, 0.8f, wordPerToken);
    expectWords(*updated[0].words,
                {word(" Hi", {12}, 10.12f, 10.46f, 0.88f), word(",", {13}, 10.5f, 10.9f, 0.9f)},
                "rounded");
}

// The whole word-timing step.

TEST(SegmentSeeker, WordTimestampsOfAWindow) {
    const auto result = decoded({T, 10, 13, T + 25, T + 25, 14, 15, T + 50, E});
    // Takes the segments as a value, because the pair returned by the helper is gone at the end of
    // this statement.
    const auto segments = *seekAndSegments(result).second;
    ASSERT_EQ(segments.size(), 2u);
    // Rows for the eight tokens of the two segments, then one more the step leaves unused.
    const auto timed =
        wordTimestamps(segments, matrixOf(oneHotRows({0, 10, 12, 25, 26, 30, 40, 49, 5}, 50)));
    ASSERT_TRUE(timed);
    ASSERT_EQ(timed->size(), 2u);
    // Each token ends at its row's frame and the next starts there; " (Hi" and "," join, as do
    // " there" and ".", each with the timing and probability (e^-0.2, e^-0.6) of its word.
    expectWords(*(*timed)[0].words, {word(" (Hi,", {10, 13}, 10.0f, 10.2f, 0.82f)},
                "first segment");
    expectWords(*(*timed)[1].words, {word(" there.", {14, 15}, 10.52f, 10.6f, 0.55f)},
                "second segment");
    // The segments first ran from 10.0 to 10.5 and from 10.5 to 11.0 s, as their timestamp tokens
    // say. They now follow their words: the second starts at frame 26, 10 + 26 * 0.02 = 10.52.
    EXPECT_FLOAT_EQ((*timed)[0].start, 10.0f);
    EXPECT_FLOAT_EQ((*timed)[0].end, 10.2f);
    EXPECT_FLOAT_EQ((*timed)[1].start, 10.52f);
    EXPECT_FLOAT_EQ((*timed)[1].end, 10.6f);
}

TEST(SegmentSeeker, WordTimestampsOfChineseByCharacters) {
    constexpr int nihao = 26410;                      // "你好"
    // No single one of these tokens is a whole character, so the tokenizer has to group all three
    // before the comma can be recognised as punctuation.
    constexpr int fullwidthComma[] = {171, 120, 234}; // "，" in three byte tokens
    constexpr int shijie = 24486;                     // "世界"
    const std::vector<int> tokens = {
        T, nihao, fullwidthComma[0], fullwidthComma[1], fullwidthComma[2], shijie, T + 50};
    // Filled in by hand because segmentOf decodes with the small tokenizer, which has no text for
    // these ids.
    TranscriptionSegment segment;
    segment.seek = seek;
    segment.start = 10.0f;
    segment.end = 11.0f;
    segment.tokens = tokens;
    // The comma's -0.4 must not reach the merged word, whose probability stays e^-0.2 = 0.82. The
    // second word has e^-0.05 = 0.95 and starts at frame 22, where the comma's last token ends:
    // 10.44 s.
    const float logProbs[] = {-0.1f, -0.2f, -0.4f, -0.4f, -0.4f, -0.05f, -0.1f};
    for (std::size_t i = 0; i < tokens.size(); ++i)
        segment.tokenLogProbs.push_back({{tokens[i], logProbs[i]}});

    const auto timed = wordTimestamps(
        {segment}, matrixOf(oneHotRows({0, 10, 20, 21, 22, 30, 50}, 60)), multilingual());
    ASSERT_TRUE(timed);
    // One word per character group; the full-width comma joins the word before it, which keeps
    // its own timing and probability.
    expectWords(*timed->front().words,
                {word("你好，", {nihao, 171, 120, 234}, 10.0f, 10.2f, 0.82f),
                 word("世界", {shijie}, 10.44f, 10.6f, 0.95f)},
                "Chinese");
    EXPECT_FLOAT_EQ(timed->front().start, 10.0f);
    EXPECT_FLOAT_EQ(timed->front().end, 10.6f);
}

TEST(SegmentSeeker, WordTimestampsLeaveUntimeableSegmentsAlone) {
    const auto weights = matrixOf(oneHotRows({0, 1, 2}, 3));
    struct Case {
        const char* name;
        std::vector<TranscriptionSegment> segments;
    };
    // None of these gives the two words that timing needs. That is not an error: the call returns
    // the same segments in the same number.
    const Case cases[] = {
        {"no segments", {}},
        {"segments without tokens", {segmentOf({}, 10.0f, 40.0f), segmentOf({}, 12.0f, 13.0f)}},
        {"fewer than two words", {segmentOf({a}, 10.0f, 12.0f)}},
    };
    for (const auto& c : cases) {
        const auto timed = wordTimestamps(c.segments, weights);
        ASSERT_TRUE(timed) << c.name;
        ASSERT_EQ(timed->size(), c.segments.size()) << c.name;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            auto expected = c.segments[i];
            // The one permitted change is from unset words to an empty list.
            expected.words = std::vector<WordTiming>{};
            EXPECT_EQ((*timed)[i], expected) << c.name;
        }
    }
}

TEST(SegmentSeeker, BadAlignmentWeights) {
    // Four tokens, so the weights need at least four rows. More rows would be accepted, as the
    // test with one unused row shows.
    const std::vector<TranscriptionSegment> segments = {segmentOf({T, a, b, T + 50}, 10, 11)};
    struct Case {
        const char* name;
        ML::MLMultiArray weights;
        std::string message;
    };
    // The messages are compared in full. With several axes the rows are counted from the shape, so
    // [1, 3, 1, 4] still holds 3 rows, and the original shape is the one reported.
    const Case cases[] = {
        {"fewer rows than tokens", matrixOf(oneHotRows({0, 1, 2}, 4)),
         "Invalid shape in alignmentWeights: [3, 4] holds 3 rows for 4 tokens"},
        {"fewer rows over several axes",
         ML::MLMultiArray({1, 3, 1, 4}, ML::MLMultiArrayDataType::float16),
         "Invalid shape in alignmentWeights: [1, 3, 1, 4] holds 3 rows for 4 tokens"},
        {"single precision", ML::MLMultiArray({4, 4}, ML::MLMultiArrayDataType::float32),
         "Invalid element type in alignmentWeights: float32, expected float16"},
    };
    for (const auto& c : cases) {
        try {
            wordTimestamps(segments, c.weights);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.errorCase(), WhisperError::Case::segmentingFailed) << c.name;
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
}

TEST(SegmentSeeker, WeightsAreReadThroughTheirStrides) {
    const auto result = decoded({T, 10, 13, T + 25, T + 25, 14, 15, T + 50, E});
    const auto segments = *seekAndSegments(result).second;
    const auto rows = oneHotRows({0, 10, 12, 25, 26, 30, 40, 49}, 50);
    // Rows padded to 64 elements, under a leading axis of one.
    const ML::PixelBuffer buffer{50, 8, 128, ML::PixelBuffer::oneComponent16Half,
                                 ML::allocateZeroedBytes(8 * 128)};
    const ML::MLMultiArray padded(buffer, {1, 8, 50});
    // Confirms that the matrix really is padded before it is used. Row 1 starts at element 64;
    // code that assumed dense rows would look for it at element 50 and read padding.
    ASSERT_EQ(padded.strides(), (std::vector<std::int64_t>{512, 64, 1}));
    for (std::int64_t r = 0; r < 8; ++r)
        for (std::int64_t f = 0; f < 50; ++f)
            padded[{0, r, f}] = rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(f)];
    // Both matrices hold the same values and differ only in layout, so the results must be equal
    // in every field.
    EXPECT_EQ(wordTimestamps(segments, padded), wordTimestamps(segments, matrixOf(rows)));
}

TEST(SegmentSeeker, MissingLogProbabilitiesAddNothing) {
    auto segment = segmentOf({T, a, b, T + 50}, 10.0f, 11.0f);
    segment.tokenLogProbs.resize(2);         // b and the last timestamp have none
    segment.tokenLogProbs[1] = {{b, -5.0f}}; // a has an entry, but not for itself
    const auto timed = wordTimestamps({segment}, matrixOf(oneHotRows({0, 10, 20, 30}, 40)));
    ASSERT_EQ(timed->front().words->size(), 2u);
    // A token without a log-probability of its own counts as 0, and e^0 = 1. Had the entry for b
    // been used in a's place, the first word would have come out near e^-5, about 0.01.
    EXPECT_FLOAT_EQ((*timed->front().words)[0].probability, 1.0f);
    EXPECT_FLOAT_EQ((*timed->front().words)[1].probability, 1.0f);
}

TEST(SegmentSeeker, OneSeekerServesSeveralThreads) {
    // One seeker is used by all threads at once, so state kept between or during calls could make
    // their results differ.
    SegmentSeeker shared;
    const auto result = decoded({T, 10, 13, T + 25, T + 25, 14, 15, T + 50, E});
    const auto weights = matrixOf(oneHotRows({0, 10, 12, 25, 26, 30, 40, 49}, 50));
    // Captures by reference, so the seeker, result and weights must outlive the threads. They do,
    // since get() below waits for each thread.
    const auto run = [&] {
        const auto segments =
            *shared.findSeekPointAndSegments(result, {}, 0, seek, window, 16000, T, E, wordPerToken)
                 .second;
        return shared.addWordTimestamps(segments, weights, wordPerToken, seek, window,
                                        Sonalet::Constants::defaultPrependPunctuations,
                                        Sonalet::Constants::defaultAppendPunctuations, 10.0f, {},
                                        {});
    };
    // Computed before any thread starts, so the reference result comes from an undisturbed run.
    const auto expected = run();
    std::vector<std::future<std::optional<std::vector<TranscriptionSegment>>>> runs;
    // The async policy forces real threads; the default policy may postpone the work until get()
    // and run it one after another. Fifty runs per thread make overlapping calls likely, and the
    // last result of each is compared.
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            std::optional<std::vector<TranscriptionSegment>> last;
            for (int k = 0; k < 50; ++k)
                last = run();
            return last;
        }));
    for (auto& r : runs)
        EXPECT_EQ(r.get(), expected);
}
