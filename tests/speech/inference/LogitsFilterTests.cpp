/*
 * Checks how token filters mask a row of logits, by running them on hand-made rows of 30 values
 * and comparing the ids left at negative infinity with an expected ascending list. A row is built,
 * copied into a half-precision array, changed in place by one filter or by a whole list of them,
 * then read back as masked ids. The token history passed beside the row decides which rules apply,
 * so the cases differ mainly in that history and in the index where sampling begins. The later
 * tests build filter lists from decoding options, check their order and contents, and share one
 * list between threads.
 */
#include "speech/inference/LogitsFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "LogitsTestSupport.h"

using namespace Sonalet;
using namespace LogitsTestSupport;

namespace {

// A vocabulary of 30: text 0-9 (3 is the space), end 10, start of transcript 11, languages
// 12-14, translate 15, transcribe 16, previous text 17, no speech 18, no timestamps 19 and the
// timestamps 0.00 s to 0.18 s at 20-29.
constexpr int vocabulary = 30;
// The end token and the start of the special tokens are both 10, so text is exactly ids 0 to 9.
// That is why range(0, 10) stands for "all text" in the expectations, while the end token stays
// allowed when text is masked.
const SpecialTokens special{.endToken = 10,
                            .englishToken = 12,
                            .noSpeechToken = 18,
                            .noTimestampsToken = 19,
                            .specialTokenBegin = 10,
                            .startOfPreviousToken = 17,
                            .startOfTranscriptToken = 11,
                            .timeTokenBegin = 20,
                            .transcribeToken = 16,
                            .translateToken = 15,
                            .whitespaceToken = 3};

// Gives the filter factory the special tokens and the language ids; the text conversions return
// empty results, so a test that needs real encoding or decoding cannot use it.
class SmallTokenizer : public WhisperTokenizer {
public:
    std::vector<int> encode(std::string_view) const override { return {}; }
    std::string decode(std::span<const int>) const override { return {}; }
    std::optional<int> convertTokenToId(std::string_view) const override { return {}; }
    std::optional<std::string> convertIdToToken(int) const override { return {}; }
    const SpecialTokens& specialTokens() const override { return special; }
    const std::unordered_set<int>& allLanguageTokens() const override { return languages_; }
    WordTokens splitToWordTokens(std::span<const int>) const override { return {}; }

private:
    std::unordered_set<int> languages_{12, 13, 14};
};

// Text at 0, every timestamp at -5: the timestamps together stay far below the best text token.
std::vector<float> textFavoured() {
    // Ten timestamps at -5 add up to -5 + ln 10, about -2.7, which is below the text at 0. The
    // rule that forces a timestamp therefore stays quiet, and the masks seen come from the other
    // rules alone.
    std::vector<float> row(vocabulary, 0.0f);
    std::fill(row.begin() + special.timeTokenBegin, row.end(), -5.0f);
    return row;
}

// Gives the sorted union without duplicates, the same form that masked() returns, so overlapping
// ranges can be combined and compared directly.
std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
}

// Builds a fresh array on each call, so masks from an earlier call cannot add up. The ids are read
// from the array passed in, not from the result, which also shows that the caller's own storage
// was changed.
std::vector<int> filtered(LogitsFiltering& filter, const std::vector<float>& row,
                          const std::vector<int>& tokens) {
    const auto array = logits(row);
    const auto result = filter.filterLogits(array, tokens);
    EXPECT_EQ(result.dataPointer(), array.dataPointer()) << "filters work in place";
    return masked(array);
}

// Keeps order and duplicates, unlike joined, because the pairing rules depend on which tokens came
// last and on repeated timestamps.
std::vector<int> concatenated(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The English-only prompt: start of transcript, then sampling begins.
const std::vector<int> prompt{11};

} // namespace

TEST(SuppressTokensFilter, MasksListedTokensInsideTheVocabularyOnly) {
    // The list mixes a negative id, a duplicate, the first id past the row (30) and one far past
    // it. The filter has to skip what does not fit instead of writing outside the 30 values.
    SuppressTokensFilter filter({-1, 2, 5, vocabulary, 1000, 2});
    // The accessor returns the list as it was given; the range check shows only in what gets
    // masked.
    EXPECT_EQ(filter.suppressTokens(), (std::vector<int>{-1, 2, 5, vocabulary, 1000, 2}));
    const auto array = logits(std::vector<float>(vocabulary, 1.5f));
    filter.filterLogits(array, {});
    EXPECT_EQ(masked(array), (std::vector<int>{2, 5}));
    // Masking writes half-precision negative infinity, bits 0xFC00; the rest is untouched.
    std::uint16_t bits = 0;
    std::memcpy(&bits, static_cast<const _Float16*>(array.dataPointer()) + 2, sizeof bits);
    EXPECT_EQ(bits, 0xFC00);
    // 1.5 is exact in half precision, so an untouched value can be compared for equality.
    EXPECT_EQ(values(array)[4], 1.5f);
    // The same ids are masked with a history of five tokens as with an empty one, since this
    // filter does not depend on the history.
    EXPECT_EQ(filtered(filter, textFavoured(), {11, 12, 16, 4, 4}), (std::vector<int>{2, 5}));
}

TEST(SuppressBlankFilter, ActsAtExactlyOneTokenCount) {
    SuppressBlankFilter filter(special, 3);
    // The indexes have three parts because the logits have the shape [1, 1, n]; only the last part
    // selects a token.
    EXPECT_EQ(filter.suppressTokenIndexes(),
              (TokenIndexes{{0, 0, special.whitespaceToken}, {0, 0, special.endToken}}));
    const std::vector<int> spaceAndEnd{3, 10};
    // Histories of two, three and four tokens surround the sampling start of 3. Only the middle
    // one masks the space and the end token, so a transcript may still end at later steps.
    for (const auto& [tokens, expected] :
         std::vector<std::pair<std::vector<int>, std::vector<int>>>{
             {{11, 12}, {}}, {{11, 12, 16}, spaceAndEnd}, {{11, 12, 16, 5}, {}}}) {
        SCOPED_TRACE(tokens.size());
        EXPECT_EQ(filtered(filter, textFavoured(), tokens), expected);
    }
}

TEST(LanguageLogitsFilter, LeavesOnlyLanguageTokensFromSampleBegin) {
    LanguageLogitsFilter everyStep({12, 13, 14}, vocabulary, 0);
    // Ids 0 to 11 and 15 to 29 make 27 tokens to mask, leaving just 12, 13 and 14.
    const auto others = joined(range(0, 12), range(15, vocabulary));
    EXPECT_EQ(everyStep.nonLanguageTokenIndexes().size(), others.size());
    EXPECT_EQ(everyStep.nonLanguageTokenIndexes().front(), (std::vector<std::int64_t>{0, 0, 0}));
    // With a sampling start of 0 even an empty history counts as sampling.
    for (const auto& tokens : std::vector<std::vector<int>>{{}, {11}, {11, 12, 16}})
        EXPECT_EQ(filtered(everyStep, textFavoured(), tokens), others);

    // One token is still before the start of 2 and masks nothing; two tokens reach it.
    LanguageLogitsFilter later({12, 13, 14}, vocabulary, 2);
    EXPECT_EQ(filtered(later, textFavoured(), {11}), std::vector<int>{});
    EXPECT_EQ(filtered(later, textFavoured(), {11, 12}), others);

    // Built for a larger vocabulary than the logits hold: nothing is written past them.
    LanguageLogitsFilter wider({12, 13, 14}, vocabulary + 20, 0);
    EXPECT_EQ(filtered(wider, textFavoured(), {11}), others);
}

TEST(TimestampRulesFilter, PairingRulesOnSampledTokens) {
    const int noTimestamps = special.noTimestampsToken;
    const auto allTimestamps = range(20, vocabulary);
    struct Case {
        std::string name;
        std::vector<int> sampled;
        std::vector<int> expected;
    };
    // A timestamp right after text opens a pair: after {5, 22} text is masked and so are 20 and
    // 21, but 22 stays so that it can be repeated. Two timestamps in a row, or a single one as the
    // first sample, mask all timestamps. Text after a timestamp masks those up to and including
    // the last one, so {5, 22, 7} leaves 23 onwards and time cannot run backwards.
    const std::vector<Case> cases{
        {"nothing sampled", {}, {noTimestamps}},
        {"text", {5}, {noTimestamps}},
        {"text after a timestamp", {5, 22, 7}, joined({noTimestamps}, range(20, 23))},
        {"one timestamp after text",
         {5, 22},
         joined(joined({noTimestamps}, range(0, 10)), range(20, 22))},
        {"two timestamps in a row", {5, 22, 23}, joined({noTimestamps}, allTimestamps)},
        {"a lone sampled timestamp", {22}, joined({noTimestamps}, allTimestamps)},
        {"a pair closed, then text", {21, 4, 24, 6}, joined({noTimestamps}, range(20, 25))},
        {"a second pair opened",
         {21, 4, 24, 24, 6, 26},
         joined(joined({noTimestamps}, range(0, 10)), range(20, 26))},
    };
    // The start of 1 equals the prompt length, so everything in sampled counts as sampled.
    TimestampRulesFilter filter(special, 1, std::nullopt, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filtered(filter, textFavoured(), concatenated(prompt, c.sampled)), c.expected);
    }
    // Before sampling begins nothing is touched.
    TimestampRulesFilter later(special, 4, std::nullopt, false);
    // Three tokens are fewer than the start of 4. With an earlier start this history would mask
    // text and the no-timestamps token.
    EXPECT_EQ(filtered(later, textFavoured(), {11, 5, 22}), std::vector<int>{});
}

TEST(TimestampRulesFilter, MultilingualSamplingBeginsAfterTheTaskToken) {
    const auto oneTimestampAfterText =
        joined(joined({special.noTimestampsToken}, range(0, 10)), range(20, 22));
    struct Case {
        std::string name;
        int sampleBegin;
        std::vector<int> tokens;
        std::vector<int> expected;
    };
    // For a multilingual model the sampled part starts after the translate or transcribe token.
    // With sampleBegin 1 and {11, 12, 16, 5, 22}, the task token at index 2 moves the start to
    // index 3, so 5 and 22 are the samples. Without a task token after the start of transcript
    // nothing is masked, not even the no-timestamps token; a 16 placed before token 11 does not
    // count.
    const std::vector<Case> cases{
        {"start, language, task", 3, {11, 12, 16, 5, 22}, oneTimestampAfterText},
        {"translation", 3, {11, 13, 15, 5, 22}, oneTimestampAfterText},
        {"the task token leads when sampleBegin is earlier",
         1,
         {11, 12, 16, 5, 22},
         oneTimestampAfterText},
        // A previous-text prompt puts the task token beyond the first three tokens.
        {"after a previous-text prompt",
         8,
         {17, 1, 2, 4, 11, 12, 16, 19, 5, 22},
         oneTimestampAfterText},
        {"no task token", 2, {11, 12, 5, 22}, {}},
        {"no task token after the start", 4, {16, 1, 11, 12, 5, 22}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimestampRulesFilter filter(special, c.sampleBegin, std::nullopt, true);
        EXPECT_EQ(filtered(filter, textFavoured(), c.tokens), c.expected);
    }
}

TEST(TimestampRulesFilter, ForcesATimestampWhenTimestampsOutweighTheBestTextToken) {
    // Text sits at -3 except id 5, which becomes the best text token. Special tokens and unlisted
    // timestamps are negative infinity, so they add nothing to either side of the comparison.
    const auto row = [](float text, std::vector<std::pair<int, float>> timestamps) {
        std::vector<float> values(vocabulary, -INFINITY);
        std::fill(values.begin(), values.begin() + 10, -3.0f);
        values[5] = text;
        for (const auto& [id, logit] : timestamps)
            values[static_cast<std::size_t>(id)] = logit;
        return values;
    };
    struct Case {
        std::string name;
        std::vector<float> logits;
        bool forced;
    };
    // The combined weight of the timestamps is compared with the single best text token. Two at
    // -0.6 give -0.6 + ln 2, about 0.09, which beats 0 although each alone would lose; one at -0.5
    // does not. An exact tie does not force a timestamp.
    const std::vector<Case> cases{
        {"ten timestamps as likely as the text",
         row(0, {{20, 0},
                 {21, 0},
                 {22, 0},
                 {23, 0},
                 {24, 0},
                 {25, 0},
                 {26, 0},
                 {27, 0},
                 {28, 0},
                 {29, 0}}),
         true},
        {"two timestamps, each below the text", row(0, {{20, -0.6f}, {21, -0.6f}}), true},
        {"one timestamp below the text", row(0, {{20, -0.5f}}), false},
        {"one timestamp equal to the text", row(0, {{20, 0}}), false},
        // Over float values the timestamps would win by e^-12; in half precision they tie.
        {"a tie in half precision", row(0, {{20, 0}, {21, -12}}), false},
        {"every timestamp masked", row(0, {}), false},
        {"no finite logit", std::vector<float>(vocabulary, -INFINITY), false},
        {"a value that is not a number",
         [] {
             // Without the NaN, ten timestamps at 0 against text at 0 would force a timestamp, so
             // this case shows that the NaN turns the rule off.
             auto values = std::vector<float>(vocabulary, 0);
             values[2] = NAN;
             return values;
         }(),
         false},
    };
    TimestampRulesFilter filter(special, 1, std::nullopt, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto array = logits(c.logits);
        // Taken before the filter runs, because the array is changed in place. The no-timestamps
        // token is added since it is masked whether or not a timestamp is forced.
        const auto before = joined(masked(array), {special.noTimestampsToken});
        filter.filterLogits(array, {11});
        // Forcing masks every id below 20, the end token and other special tokens included, on top
        // of what was masked already.
        EXPECT_EQ(masked(array), c.forced ? joined(before, range(0, 20)) : before);
    }
}

TEST(TimestampRulesFilter, VocabularyWithoutTimestampsIsNeverWrittenPast) {
    // The standard special tokens lie beyond a vocabulary of 30.
    TimestampRulesFilter filter(SpecialTokens{}, 1, std::nullopt, false);
    // Neither the no-timestamps token nor any timestamp has a place in this row, so a text history
    // leaves it unchanged.
    EXPECT_EQ(filtered(filter, textFavoured(), {50258, 5, 7}), std::vector<int>{});
    // Token 50400 counts as a timestamp after text, which masks the text ids. That range reaches
    // past the row and has to stop at 30, so the whole row is masked.
    EXPECT_EQ(filtered(filter, textFavoured(), {50258, 5, 50400}), range(0, vocabulary));
}

TEST(CreateLogitsFilters, BuildsTheListInOrder) {
    const SmallTokenizer tokenizer;
    const auto extra = std::make_shared<SuppressTokensFilter>(std::vector<int>{1});
    const std::vector<std::shared_ptr<LogitsFiltering>> extras{extra};

    // Default options add only the timestamp rules, placed after the caller's own filters.
    const auto defaults = createLogitsFilters(DecodingOptions{}, 4, tokenizer, true, extras);
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[0], extra);
    const auto* timestamps = dynamic_cast<TimestampRulesFilter*>(defaults[1].get());
    ASSERT_TRUE(timestamps);
    EXPECT_EQ(timestamps->sampleBegin(), 4);
    EXPECT_TRUE(timestamps->isModelMultilingual());
    EXPECT_EQ(timestamps->specialTokens(), special);
    EXPECT_FALSE(timestamps->maxInitialTimestampIndex());

    // Without timestamps the timestamp rules are left out. Of the listed tokens -1 is dropped as
    // negative and 10, 25 and 1000 because they are not below the first special token; 7 and 3
    // keep their order.
    const DecodingOptions all{.withoutTimestamps = true,
                              .suppressBlank = true,
                              .suppressTokens = {-1, 7, 10, 25, 3, 1000}};
    const auto list = createLogitsFilters(all, 4, tokenizer, false, extras);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], extra);
    const auto* blank = dynamic_cast<SuppressBlankFilter*>(list[1].get());
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->sampleBegin(), 4) << "blanks are suppressed at the first sampled step";
    const auto* suppress = dynamic_cast<SuppressTokensFilter*>(list[2].get());
    ASSERT_TRUE(suppress);
    EXPECT_EQ(suppress->suppressTokens(), (std::vector<int>{7, 3}));

    const DecodingOptions onlySpecial{.suppressTokens = {10, 25}};
    // A list holding only special tokens still yields a filter, but an empty one that masks
    // nothing.
    const auto specialOnly = createLogitsFilters(onlySpecial, 4, tokenizer, false);
    ASSERT_EQ(specialOnly.size(), 2u);
    ASSERT_TRUE(dynamic_cast<SuppressTokensFilter*>(specialOnly[0].get()));
    EXPECT_EQ(filtered(*specialOnly[0], textFavoured(), {11}), std::vector<int>{});
    EXPECT_TRUE(dynamic_cast<TimestampRulesFilter*>(specialOnly[1].get()));
}

TEST(CreateLogitsFilters, MaxInitialTimestampBecomesAnIndexOnlyWhenItFits) {
    const SmallTokenizer tokenizer;
    // Timestamps are 0.02 s apart, so 1.0 s becomes index 50, and 0.03 s, one and a half steps,
    // becomes 1. Negative times keep their sign. A value that is not finite or whose index does
    // not fit an int gives no limit.
    for (const auto& [seconds, expected] :
         std::vector<std::pair<float, std::optional<int>>>{{1.0f, 50},
                                                           {0.03f, 1},
                                                           {-1.0f, -50},
                                                           {NAN, std::nullopt},
                                                           {INFINITY, std::nullopt},
                                                           {1e30f, std::nullopt},
                                                           {-1e30f, std::nullopt}}) {
        SCOPED_TRACE(seconds);
        const auto list =
            createLogitsFilters({.maxInitialTimestamp = seconds}, 3, tokenizer, false);
        const auto* timestamps = dynamic_cast<TimestampRulesFilter*>(list.back().get());
        ASSERT_TRUE(timestamps);
        EXPECT_EQ(timestamps->maxInitialTimestampIndex(), expected);
    }
}

TEST(CreateLogitsFilters, AppliedInOrderAtTheFirstSampledStep) {
    const SmallTokenizer tokenizer;
    const DecodingOptions options{.suppressBlank = true, .suppressTokens = {7}};
    const std::vector<int> forced{11, 12, 16};
    const auto list = createLogitsFilters(options, 3, tokenizer, true);
    // All filters work on one array in list order, so the masks add up as they do in a decoding
    // step.
    const auto apply = [&](const std::vector<int>& tokens) {
        const auto array = logits(textFavoured());
        for (const auto& filter : list)
            filter->filterLogits(array, tokens);
        return masked(array);
    };
    // At the first sampled step the blank filter adds 3 and 10, the token list adds 7 and the
    // timestamp rules add 19.
    EXPECT_EQ(apply(forced), (std::vector<int>{3, 7, 10, 19}));
    // One token later the blank filter no longer acts, and the lone timestamp 22 masks all
    // timestamps.
    EXPECT_EQ(apply({11, 12, 16, 22}), joined({7, 19}, range(20, vocabulary)));
}

TEST(LogitsFilters, OneListServesConcurrentDecodes) {
    const SmallTokenizer tokenizer;
    const auto list =
        createLogitsFilters({.suppressBlank = true, .suppressTokens = {7}}, 3, tokenizer, true);
    // The histories take different branches: the blank step, plain text, an open timestamp pair
    // and a finished one. State kept in a filter between calls could then show up as a mask from
    // another thread's history.
    const std::vector<std::vector<int>> decodes{
        {11, 12, 16}, {11, 12, 16, 5}, {11, 12, 16, 5, 22}, {11, 12, 16, 22, 23}};
    // Each call has its own array, so the threads share only the filters and the tokenizer.
    const auto apply = [&](const std::vector<int>& tokens) {
        const auto array = logits(textFavoured());
        for (const auto& filter : list)
            filter->filterLogits(array, tokens);
        return masked(array);
    };
    std::vector<std::vector<int>> alone;
    for (const auto& tokens : decodes)
        alone.push_back(apply(tokens));

    // The elements are int because vector<bool> packs its flags into shared words, and threads
    // writing neighbouring flags would race.
    std::vector<int> same(decodes.size(), 1);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while the threads run; each
    // thread writes only its own element.
    for (std::size_t d = 0; d < decodes.size(); ++d)
        threads.emplace_back([&, d] {
            for (int step = 0; step < 200; ++step)
                if (apply(decodes[d]) != alone[d])
                    same[d] = 0;
        });
    // Joining comes before the flags are read, which makes the threads' writes visible here.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(same, std::vector<int>(decodes.size(), 1));
}
