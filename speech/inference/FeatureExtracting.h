// The log-mel feature stage of the speech pipeline: turns one window of 16 kHz samples into the
// features the audio encoder reads. Pipelines may bring their own implementation; every
// implementation must allow predictions from several threads at once.
#pragma once

#include <optional>
#include <stop_token>

#include "platform/ml/MLMultiArray.h"
#include "speech/audio/AudioProcessing.h"

namespace Sonalet {

// Log-mel features of one window, as the mel model gives them.
using FeatureExtractorOutputType = ML::MLMultiArray;

class FeatureExtracting {
public:
    virtual ~FeatureExtracting() = default;

    // Mel bins the model produces; nothing without a model.
    virtual std::optional<int> melCount() const = 0;
    // Samples of one window; nothing without a model (callers then use 480000).
    virtual std::optional<int> windowSamples() const = 0;
    // One prediction of the mel model. Throws WhisperError and the model's errors; a stopped
    // token ends the call before the prediction.
    virtual std::optional<FeatureExtractorOutputType>
    logMelSpectrogram(const AudioProcessorOutputType& audio, std::stop_token stopToken = {}) = 0;
};

} // namespace Sonalet
