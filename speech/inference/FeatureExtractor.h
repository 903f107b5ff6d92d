// The standard log-mel stage: runs the "MelSpectrogram" model on one window of samples. Any
// thread; several predictions may run at once, also while the model is being replaced.
#pragma once

#include "platform/sys/Signposts.h"
#include "speech/inference/FeatureExtracting.h"
#include "speech/inference/WhisperMLModel.h"
#include "speech/values/LogCategories.h"

namespace Sonalet {

class FeatureExtractor : public FeatureExtracting, public WhisperMLModel {
public:
    // The signposter receives the "ExtractAudioFeatures" intervals.
    explicit FeatureExtractor(
        const Platform::Signposter& signposter = LogCategories::FeatureExtractor::signposter())
        : signposter_(signposter) {}

    // Entry 1 of the output "melspectrogram_features".
    std::optional<int> melCount() const override;
    // Entry 0 of the input "audio".
    std::optional<int> windowSamples() const override;
    // WhisperError "Models are unavailable" without a model; CancellationError for a stopped
    // token, before the model is reached; the model's error unchanged.
    std::optional<FeatureExtractorOutputType>
    logMelSpectrogram(const AudioProcessorOutputType& audio,
                      std::stop_token stopToken = {}) override;

private:
    const Platform::Signposter& signposter_;
};

} // namespace Sonalet
