// The standard encoder stage: runs the "AudioEncoder" model on one window's log-mel features.
// Any thread; several predictions may run at once, also while the model is being replaced.
#pragma once

#include "platform/sys/Signposts.h"
#include "speech/inference/AudioEncoding.h"
#include "speech/inference/WhisperMLModel.h"
#include "speech/values/LogCategories.h"

namespace Sonalet {

class AudioEncoder : public AudioEncoding, public WhisperMLModel {
public:
    // The signposter receives the "EncodeAudio" intervals.
    explicit AudioEncoder(
        const Platform::Signposter& signposter = LogCategories::AudioEncoding::signposter())
        : signposter_(signposter) {}

    // Entry 1 of the output "encoder_output_embeds".
    std::optional<int> embedSize() const override;
    // Embedding frames per window: entry 3 of the output "encoder_output_embeds".
    virtual std::optional<int> sequenceLength() const;
    // WhisperError "Models are unavailable" without a model; CancellationError for a stopped
    // token, before the model is reached; the model's error unchanged.
    std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType& features,
                                                         std::stop_token stopToken = {}) override;

private:
    const Platform::Signposter& signposter_;
};

} // namespace Sonalet
