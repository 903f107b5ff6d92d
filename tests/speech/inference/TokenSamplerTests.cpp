/*
 * Checks how a token is chosen from a row of eight or more logits and how the choice is recorded.
 * At temperature 0 the greedy sampler takes the largest logit; above it, a number in [0, 1) picks
 * among the top candidates. Most tests pass in a fixed or seeded number source, which makes the
 * expected token computable, and compare the log probability with a separate double-precision
 * soft-max. The sampler receives the earlier tokens and log probabilities with each call and
 * returns them extended. The beam search sampler is checked for its settings and for refusing to
 * step.
 */
#include "speech/inference/TokenSampler.h"

#include <cmath>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "LogitsTestSupport.h"
#include "speech/values/WhisperError.h"

using namespace Sonalet;
using namespace LogitsTestSupport;

namespace {

// The last id of the eight-token rows used here.
constexpr int eot = 7;

// The natural-log soft-max of the row divided by the temperature (1 at temperature 0), in double.
double logSoftmax(const std::vector<float>& row, double temperature, int index) {
    const double divisor = temperature == 0 ? 1 : temperature;
    // The largest value is subtracted before exp so that large logits cannot overflow; the result
    // is unchanged because the same factor leaves both numerator and sum. Entries of -INFINITY add
    // 0, but at least one finite entry is needed.
    double best = -INFINITY;
    for (const auto x : row)
        best = std::max(best, x / divisor);
    double sum = 0;
    for (const auto x : row)
        sum += std::exp(x / divisor - best);
    return row[static_cast<std::size_t>(index)] / divisor - best - std::log(sum);
}

// The temperature is narrowed to half precision, so 0.7f becomes 0.7001953125. Leaving out random
// passes an empty function on to the sampler.
GreedyTokenSampler sampler(float temperature, int topK, UniformRandom random = {}) {
    return GreedyTokenSampler(static_cast<_Float16>(temperature), eot,
                              DecodingOptions{.topK = topK}, std::move(random));
}

UniformRandom always(float draw) {
    return [draw] { return draw; };
}

// Starts from empty lists, so the result holds just the token chosen in this call.
SamplingResult step(GreedyTokenSampler& s, const std::vector<float>& row) {
    return s.update({}, logits(row), {});
}

// Token 2 leads, then 5 and 6; the rest share what is left.
const std::vector<float> ranked{-1, -1, 2, -1, -1, 1, 0.5f, -1};

} // namespace

TEST(GreedyTokenSampler, ArgMaxAtTemperatureZero) {
    for (const auto& row : std::vector<std::vector<float>>{
             ranked, {0.25f, 3, -2, 3, 1, 0, 0, 0}, {-8, -9, -7.5f, -10, -INFINITY, -8, -8, -8}}) {
        // The high draw would favour a lower-ranked candidate if it were used, so it shows that
        // temperature 0 ignores it.
        auto greedy = sampler(0, 5, always(0.99f));
        // max_element returns the first of equal maxima: in the second row ids 1 and 3 both hold
        // 3, and id 1 is expected.
        const auto best = static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
        const auto first = step(greedy, row);
        ASSERT_EQ(first.tokens, std::vector<int>{best}) << "ties go to the lower id";
        EXPECT_NEAR(first.logProbs[0], logSoftmax(row, 0, best), 1e-6);
        EXPECT_LE(first.logProbs[0], 0.0f);
        // Repeating the step on the same sampler shows that no state carries over from one call to
        // the next.
        for (int again = 0; again < 3; ++again) {
            const auto next = step(greedy, row);
            EXPECT_EQ(next.tokens, first.tokens);
            EXPECT_EQ(next.logProbs, first.logProbs);
        }
    }
}

TEST(GreedyTokenSampler, TopOneAboveZeroTakesTheBestWithTheScaledLogProbability) {
    for (const float temperature : {0.2f, 0.7f, 1.5f}) {
        SCOPED_TRACE(temperature);
        // The expectation needs the same narrowing as the sampler. With plain 0.7f the log
        // probability would be off by more than the 1e-5 allowed.
        const auto t = static_cast<float>(static_cast<_Float16>(temperature));
        for (const float draw : {0.0f, 0.5f, 0.999f}) {
            // With one candidate the draw cannot matter, yet the log probability is still taken
            // over the whole row.
            auto s = sampler(temperature, 1, always(draw));
            const auto result = step(s, ranked);
            EXPECT_EQ(result.tokens, std::vector<int>{2});
            EXPECT_NEAR(result.logProbs[0], logSoftmax(ranked, t, 2), 1e-5);
        }
    }
}

TEST(GreedyTokenSampler, ASingleFiniteLogitIsCertain) {
    std::vector<float> row(8, -INFINITY);
    row[4] = 1.5f;
    for (const float temperature : {0.0f, 0.5f, 1.5f}) {
        // Five candidates are allowed, but four of them have probability 0, so even a draw of 0.99
        // must land on id 4.
        auto s = sampler(temperature, 5, always(0.99f));
        const auto result = step(s, row);
        EXPECT_EQ(result.tokens, std::vector<int>{4});
        EXPECT_EQ(result.logProbs, std::vector<float>{0.0f});
    }
}

TEST(GreedyTokenSampler, DrawsAlongTheRunningSumOfTheTopK) {
    const double t = 1.0;
    const double p2 = std::exp(logSoftmax(ranked, t, 2));
    const double p5 = std::exp(logSoftmax(ranked, t, 5));
    const double p6 = std::exp(logSoftmax(ranked, t, 6));
    const double sum = p2 + p5 + p6;
    // The draw is compared with running shares of the three candidates: id 2 reaches about 0.629,
    // id 5 about 0.860, and id 6 takes the rest. The margin of 0.001 keeps rounding from deciding
    // the cases next to a boundary.
    for (const auto& [draw, expected] :
         std::vector<std::pair<double, int>>{{0.0, 2},
                                             {p2 / sum - 0.001, 2},
                                             {p2 / sum + 0.001, 5},
                                             {(p2 + p5) / sum - 0.001, 5},
                                             {(p2 + p5) / sum + 0.001, 6},
                                             {0.9999, 6}}) {
        SCOPED_TRACE(draw);
        auto s = sampler(1, 3, always(static_cast<float>(draw)));
        const auto result = step(s, ranked);
        ASSERT_EQ(result.tokens, std::vector<int>{expected});
        // The whole vocabulary's soft-max, not the candidates' share of it.
        EXPECT_NEAR(result.logProbs[0], logSoftmax(ranked, t, expected), 1e-5);
    }
}

TEST(GreedyTokenSampler, TopKOutsideTheVocabularyIsClamped) {
    // Zero and negative values act as 1: a draw of 0.99 would pick another id if there were more
    // candidates.
    for (const int topK : {0, -3}) {
        auto s = sampler(1, topK, always(0.99f));
        EXPECT_EQ(step(s, ranked).tokens, std::vector<int>{2});
    }
    // All eight are candidates; the last of the least likely (equal ones by id) closes the sum.
    auto wide = sampler(1, 1000, always(0.9999f));
    // Id 7 holds about 0.027 of the total, so its stretch runs from about 0.973 to 1 and contains
    // the draw.
    const auto result = step(wide, ranked);
    EXPECT_EQ(result.tokens, std::vector<int>{7});
    EXPECT_NEAR(result.logProbs[0], logSoftmax(ranked, 1, 7), 1e-5);
}

TEST(GreedyTokenSampler, SeededDrawsFollowTheTopKProbabilities) {
    // A larger vocabulary: three likely tokens, two fairly likely ones outside the top 3.
    std::vector<float> row(1000, -4);
    row[10] = 2;
    row[500] = 1.5f;
    row[999] = 1;
    row[20] = 0.5f;
    row[21] = 0.5f;
    const double temperature = 0.7;
    std::map<int, double> expected;
    double sum = 0;
    // The soft-max covers all 1000 tokens, so the three probabilities do not add up to 1 and are
    // divided by their sum below.
    for (const int id : {10, 500, 999})
        sum += expected[id] = std::exp(logSoftmax(row, temperature, id));
    for (auto& [id, p] : expected)
        p /= sum;

    // The fixed seed makes the counts the same on each run.
    std::mt19937 generator(20);
    // Dropping 8 of the 32 bits leaves 24, which a float holds exactly, so the largest draw is 1 -
    // 2^-24. Scaling all 32 bits could round up to 1.
    auto s = sampler(static_cast<float>(temperature), 3,
                     [&] { return static_cast<float>(generator() >> 8) * 0x1p-24f; });
    constexpr int draws = 10000;
    std::map<int, int> counts;
    for (int i = 0; i < draws; ++i)
        ++counts[step(s, row).tokens[0]];
    EXPECT_EQ(counts.size(), 3u) << "only the top 3 are drawn";
    // With 10000 draws the standard error of a share is at most 0.005, so 0.02 leaves four times
    // that.
    for (const auto& [id, p] : expected)
        EXPECT_NEAR(counts[id] / static_cast<double>(draws), p, 0.02) << id;
}

TEST(GreedyTokenSampler, SystemRandomSourceDrawsBelowOne) {
    // The bounds start the wrong way round so that the first draw replaces both.
    float smallest = 1;
    float largest = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto draw = systemUniformRandom();
        ASSERT_GE(draw, 0.0f);
        ASSERT_LT(draw, 1.0f);
        smallest = std::min(smallest, draw);
        largest = std::max(largest, draw);
    }
    EXPECT_LT(smallest, largest);
    // No number source is given, so the exact token is unknown and any of the top three is
    // accepted.
    auto s = sampler(1, 3);
    const auto token = step(s, ranked).tokens[0];
    EXPECT_TRUE(token == 2 || token == 5 || token == 6) << token;
}

TEST(GreedyTokenSampler, UpdateAppendsAndCompletesOnTheEndTokenOnly) {
    auto s = sampler(0, 5);
    std::vector<float> towardsEnd(8, 0);
    towardsEnd[eot] = 3;
    // The earlier lists come from the caller; the chosen token and its log probability are added
    // at their ends.
    const auto ended = s.update({1, 2}, logits(towardsEnd), {0, -0.5f});
    EXPECT_EQ(ended.tokens, (std::vector<int>{1, 2, eot}));
    ASSERT_EQ(ended.logProbs.size(), 3u);
    EXPECT_EQ(ended.logProbs[1], -0.5f);
    EXPECT_TRUE(ended.completed);

    // The same sampler is used again after an end token: completed describes the current step and
    // does not stay set.
    const auto going = s.update({1, 2}, logits(ranked), {0, -0.5f});
    EXPECT_EQ(going.tokens, (std::vector<int>{1, 2, 2}));
    EXPECT_FALSE(going.completed);
}

TEST(GreedyTokenSampler, FinalizeEndsWithOneEndToken) {
    auto s = sampler(0, 5);
    struct Case {
        std::vector<int> tokens;
        std::vector<float> logProbs;
        std::vector<int> expectedTokens;
        std::vector<float> expectedLogProbs;
    };
    // A missing end token is added with log probability 0. One that is already last is neither
    // repeated nor given a new log probability, so -0.25 stays.
    for (const auto& c : std::vector<Case>{
             {{}, {}, {eot}, {0}},
             {{1, 2}, {0, -0.5f}, {1, 2, eot}, {0, -0.5f, 0}},
             {{1, eot}, {0, -0.25f}, {1, eot}, {0, -0.25f}},
         }) {
        const auto result = s.finalize(c.tokens, c.logProbs);
        EXPECT_EQ(result.tokens, c.expectedTokens);
        EXPECT_EQ(result.logProbs, c.expectedLogProbs);
        EXPECT_TRUE(result.completed);
    }
}

TEST(GreedyTokenSampler, RowsAndTemperaturesWithoutAnAnswerFailTheStep) {
    std::vector<float> nan = ranked;
    nan[3] = NAN;
    std::vector<float> infinite = ranked;
    infinite[3] = INFINITY;
    struct Case {
        std::string name;
        float temperature;
        ML::MLMultiArray logits;
    };
    // The last case has eight elements like a valid row but the shape {1, 2, 4}, so checking the
    // element count would not be enough.
    const std::vector<Case> cases{
        {"every logit masked", 0, logits(std::vector<float>(8, -INFINITY))},
        {"every logit masked, sampling", 1, logits(std::vector<float>(8, -INFINITY))},
        {"not a number", 0, logits(nan)},
        {"positive infinity", 1, logits(infinite)},
        {"negative temperature", -0.5f, logits(ranked)},
        {"infinite temperature", INFINITY, logits(ranked)},
        {"temperature not a number", NAN, logits(ranked)},
        {"single precision", 0, ML::MLMultiArray({1, 1, 8}, ML::MLMultiArrayDataType::float32)},
        {"two rows", 0, ML::MLMultiArray({1, 2, 4}, ML::MLMultiArrayDataType::float16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = sampler(c.temperature, 5, always(0.5f));
        try {
            s.update({1}, c.logits, {0});
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "a token was chosen";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.errorCase(), WhisperError::Case::decodingFailed);
            // Searching backwards from position 0 can match just at the start, so a result of 0
            // means the message begins with this prefix.
            EXPECT_EQ(error.message().rfind("Sampling error: ", 0), 0u) << error.message();
        }
    }
}

TEST(BeamSearchTokenSampler, KeepsItsSettingsAndRefusesToStep) {
    BeamSearchTokenSampler beams(5, eot, 1.0f);
    EXPECT_EQ(beams.maxCandidates(), 5);
    EXPECT_TRUE(beams.finishedSequences().empty());
    beams.setFinishedSequences({1.5f});
    beams.reset();
    EXPECT_TRUE(beams.finishedSequences().empty());
    // The candidate count is beam size times patience, rounded down: 5 * 1.5 = 7.5 gives 7.
    EXPECT_EQ(BeamSearchTokenSampler(5, eot, 1.5f).maxCandidates(), 7);

    // Refused products are those below 1 once rounded down, such as 5 * 0.1 = 0.5, those that are
    // not a number, and those too large for a 64-bit integer, such as 5e30.
    for (const auto& [beamSize, patience, message] :
         std::vector<std::tuple<std::int64_t, float, std::string>>{
             {0, 1.0f, "Invalid beam size 0 or patience 1.0"},
             {5, 0.1f, "Invalid beam size 5 or patience 0.1"},
             {-2, 2.0f, "Invalid beam size -2 or patience 2.0"},
             {5, NAN, "Invalid beam size 5 or patience nan"},
             {5, 1e30f, "Invalid beam size 5 or patience 1e+30"}}) {
        try {
            BeamSearchTokenSampler refused(beamSize, eot, patience);
            ADD_FAILURE() << message;
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }

    // The calls go through the base interface, as from a caller that does not know which sampler
    // it holds.
    TokenSampling& sampling = beams;
    try {
        sampling.update({1}, logits(ranked), {0});
        ADD_FAILURE();
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.message(), "Not implemented: update(tokens:logits:logProbs:)");
    }
    try {
        sampling.finalize({1}, {0});
        ADD_FAILURE();
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.message(), "Not implemented: finalize(tokens:logProbs:)");
    }
}
