/*
 * Feeds one table of measurements through DecodingFallback::make and checks which rule answers, if
 * one does. A row carries the options, the first-token flag and three measures, and the verdict
 * helper reduces the returned object to a flag and a reason, so rows compare by value. Together
 * the rows fix the order of the rules: first token, silence, compression ratio, then average log
 * probability.
 */
#include "speech/values/DecodingResult.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using Sonalet::DecodingFallback;
using Sonalet::DecodingOptions;

namespace {

struct Verdict {
    bool needsFallback;
    std::string reason;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// An empty result means that no rule fired. That differs from silence, which does return a verdict
// but with needsFallback false, so the two cases must not be merged.
std::optional<Verdict> verdict(const DecodingOptions& options, bool firstTokenTooLow,
                               float noSpeech, float ratio, float avgLogProb) {
    const auto fallback =
        DecodingFallback::make(options, firstTokenTooLow, noSpeech, ratio, avgLogProb);
    if (!fallback)
        return std::nullopt;
    return Verdict{fallback->needsFallback, fallback->fallbackReason};
}

} // namespace

TEST(DecodingFallback, RulesInOrderWithStrictComparisons) {
    // Every ordered comparison with NaN is false, so a NaN measure or threshold can never count as
    // exceeded.
    const float nan = std::nanf("");
    const DecodingOptions defaults; // no-speech 0.6, ratio 2.4, average -1.0
    const DecodingOptions unset{.compressionRatioThreshold = std::nullopt,
                                .logProbThreshold = std::nullopt,
                                .noSpeechThreshold = std::nullopt};
    const DecodingOptions nanThresholds{
        .compressionRatioThreshold = nan, .logProbThreshold = nan, .noSpeechThreshold = nan};
    const std::optional<Verdict> none;
    const Verdict silence{false, "silence"};
    const Verdict ratio{true, "compressionRatioThreshold"};
    const Verdict logProb{true, "logProbThreshold"};
    const Verdict firstToken{true, "firstTokenLogProbThreshold"};
    struct Case {
        // A reference, so the options objects have to outlive the table; they are locals declared
        // above it.
        const DecodingOptions& options;
        bool firstTokenTooLow;
        float noSpeech, ratio, avgLogProb;
        std::optional<Verdict> expected;
    };
    // In the second row 0.5 is not above 0.6, so silence passes, and 3.0 is above 2.4, so the
    // ratio rule answers.
    const std::vector<Case> cases = {
        {defaults, false, 0.7f, 3.0f, -0.5f, silence},
        {defaults, false, 0.5f, 3.0f, -0.5f, ratio},
        {defaults, false, 0.5f, 2.0f, -1.2f, logProb},
        {defaults, false, 0.5f, 2.0f, -0.5f, none},
        // Measures exactly on their thresholds fire nothing.
        {defaults, false, 0.6f, 2.4f, -1.0f, none},
        // A too unlikely first token wins over everything, silence included.
        {defaults, true, 0.9f, 9.0f, -9.0f, firstToken},
        {unset, true, 0.0f, 0.0f, 0.0f, firstToken},
        // Silence is never retried for its quality.
        {defaults, false, 0.9f, 9.0f, -9.0f, silence},
        // Absent thresholds switch their tests off.
        {unset, false, 0.9f, 9.0f, -9.0f, none},
        // A measure or threshold that is not a number fires nothing; the later tests still run.
        {defaults, false, nan, 3.0f, -0.5f, ratio},
        {defaults, false, 0.5f, nan, -1.2f, logProb},
        {defaults, false, 0.5f, 2.0f, nan, none},
        {nanThresholds, false, 0.9f, 9.0f, -9.0f, none},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(verdict(c.options, c.firstTokenTooLow, c.noSpeech, c.ratio, c.avgLogProb),
                  c.expected)
            << "case " << i;
    }
}
