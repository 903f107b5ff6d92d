#include "speech/inference/TextDecoder.h"

#include "core/support/CancellationError.h"
#include "core/support/MLModelExtensions.h"
#include "speech/inference/Models.h"

namespace Sonalet {

bool TextDecoder::supportsWordTimestamps() const {
    return modelDimension(model(), FeatureSide::output, "alignment_heads_weights", 0).has_value();
}

std::optional<int> TextDecoder::logitsSize() const {
    return modelDimension(model(), FeatureSide::output, "logits", 2);
}

std::optional<int> TextDecoder::kvCacheEmbedDim() const {
    return modelDimension(model(), FeatureSide::input, "key_cache", 1);
}

std::optional<int> TextDecoder::kvCacheMaxSequenceLength() const {
    return modelDimension(model(), FeatureSide::input, "key_cache", 3);
}

std::optional<int> TextDecoder::windowSize() const {
    return modelDimension(model(), FeatureSide::input, "encoder_output_embeds", 3);
}

std::optional<int> TextDecoder::embedSize() const {
    return modelDimension(model(), FeatureSide::input, "encoder_output_embeds", 1);
}

std::optional<TextDecoderMLMultiArrayOutputType>
TextDecoder::predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                           std::stop_token stopToken) {
    const auto decoder = model();
    if (!decoder)
        return TextDecoderMLMultiArrayOutputType{};
    const TextDecoderInput input(inputs.inputIds, inputs.cacheLength, inputs.keyCache,
                                 inputs.valueCache, inputs.kvCacheUpdateMask,
                                 inputs.encoderOutputEmbeds, inputs.decoderKeyPaddingMask);
    OndrelCore::checkCancellation(stopToken);
    const auto output = OndrelCore::asyncPrediction(*decoder, input, ML::MLPredictionOptions{});
    return TextDecoderMLMultiArrayOutputType{
        optionalMultiArray(*output, "logits"),
        DecodingCache{optionalMultiArray(*output, "key_cache_updates"),
                      optionalMultiArray(*output, "value_cache_updates"),
                      optionalMultiArray(*output, "alignment_heads_weights")}};
}

} // namespace Sonalet
