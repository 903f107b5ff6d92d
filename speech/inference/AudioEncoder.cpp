/*
 * Runs the encoder model on one window's features and reads two sizes from the description of its
 * output.
 */
#include "speech/inference/AudioEncoder.h"

#include "speech/inference/Models.h"
#include "speech/values/WhisperError.h"

namespace Sonalet {

std::optional<int> AudioEncoder::embedSize() const {
    return modelDimension(model(), FeatureSide::output, "encoder_output_embeds", 1);
}

std::optional<int> AudioEncoder::sequenceLength() const {
    return modelDimension(model(), FeatureSide::output, "encoder_output_embeds", 3);
}

std::optional<AudioEncoderOutputType>
AudioEncoder::encodeFeatures(const FeatureExtractorOutputType& features,
                             std::stop_token stopToken) {
    // Fetched once, so that the check and the prediction use the same model even if it is replaced
    // in between.
    const auto encoder = model();
    if (!encoder)
        throw WhisperError::modelsUnavailable();
    return predictStage(*encoder, AudioEncoderInput(features), "encoder_output_embeds",
                        "EncodeAudio", signposter_, std::move(stopToken));
}

} // namespace Sonalet
