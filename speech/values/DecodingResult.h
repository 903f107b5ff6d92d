// The outcome of one decoding of one window, and the verdict on whether the window is decoded
// again at the next temperature. Plain values; copies may be used from any thread (the cache's
// arrays are shared between copies).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speech/values/DecodingCache.h"
#include "speech/values/DecodingOptions.h"
#include "speech/values/TranscriptionTimings.h"

namespace Sonalet {

struct DecodingFallback {
    // True when the window is decoded again at the next temperature.
    bool needsFallback = false;
    // The test that fired: "firstTokenLogProbThreshold", "silence", "compressionRatioThreshold"
    // or "logProbThreshold".
    std::string fallbackReason{};

    // The quality test of a decoded window; the first rule that fires wins:
    //   the first token was too unlikely (judged by the caller): retry,
    //                                                     "firstTokenLogProbThreshold"
    //   noSpeechProb above noSpeechThreshold:             keep,  "silence"
    //   compressionRatio above compressionRatioThreshold: retry, "compressionRatioThreshold"
    //   avgLogProb below logProbThreshold:                retry, "logProbThreshold"
    // Nothing when no rule fires. Comparisons are strict, an absent threshold switches its rule
    // off, and a measure or threshold that is not a number never fires.
    static std::optional<DecodingFallback> make(const DecodingOptions& options,
                                                bool isFirstTokenLogProbTooLow, float noSpeechProb,
                                                float compressionRatio, float avgLogProb);
};

struct DecodingResult {
    std::string language{};
    std::map<std::string, float> languageProbs{};
    std::vector<int> tokens{};
    // One map per token, from token id to its log-probability.
    std::vector<std::map<int, float>> tokenLogProbs{};
    std::string text{};
    float avgLogProb = 0;
    float noSpeechProb = 0;
    float temperature = 0;
    float compressionRatio = 0;
    std::optional<DecodingCache> cache{};
    // The decoder's own counters for this decoding.
    std::optional<TranscriptionTimings> timings{};
    // Absent when no test of the fallback rule fired.
    std::optional<DecodingFallback> fallback{};

    // A fresh result with empty texts and lists, zero measures and nothing optional.
    static DecodingResult emptyResults() { return {}; }
};

} // namespace Sonalet
