// The audio-encoder stage of the speech pipeline: turns one window's log-mel features into the
// embeddings the text decoder attends to. Pipelines may bring their own implementation; every
// implementation must allow predictions from several threads at once.
#pragma once

#include <optional>
#include <stop_token>

#include "platform/ml/MLMultiArray.h"
#include "speech/inference/FeatureExtracting.h"

namespace Sonalet {

// Encoder embeddings of one window, as the encoder model gives them.
using AudioEncoderOutputType = ML::MLMultiArray;

class AudioEncoding {
public:
    virtual ~AudioEncoding() = default;

    // Width of one embedding; nothing without a model.
    virtual std::optional<int> embedSize() const = 0;
    // One prediction of the encoder model. Throws WhisperError and the model's errors; a stopped
    // token ends the call before the prediction.
    virtual std::optional<AudioEncoderOutputType>
    encodeFeatures(const FeatureExtractorOutputType& features, std::stop_token stopToken = {}) = 0;
};

} // namespace Sonalet
