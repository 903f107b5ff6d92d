/*
 * Turns the measures of one decoded window into a verdict on retrying it, by testing the rules in
 * a fixed order and returning at the first that fires.
 */
#include "speech/values/DecodingResult.h"

namespace Sonalet {

std::optional<DecodingFallback> DecodingFallback::make(const DecodingOptions& options,
                                                       bool isFirstTokenLogProbTooLow,
                                                       float noSpeechProb, float compressionRatio,
                                                       float avgLogProb) {
    if (isFirstTokenLogProbTooLow)
        return DecodingFallback{true, "firstTokenLogProbThreshold"};
    // Comparisons with a NaN are false, so a NaN measure or threshold fires nothing.
    if (options.noSpeechThreshold && noSpeechProb > *options.noSpeechThreshold)
        return DecodingFallback{false, "silence"};
    // Reached only when the silence rule did not fire, so a window judged silent is kept even if
    // its compression ratio or average log-probability would fail.
    if (options.compressionRatioThreshold && compressionRatio > *options.compressionRatioThreshold)
        return DecodingFallback{true, "compressionRatioThreshold"};
    if (options.logProbThreshold && avgLogProb < *options.logProbThreshold)
        return DecodingFallback{true, "logProbThreshold"};
    return std::nullopt;
}

} // namespace Sonalet
