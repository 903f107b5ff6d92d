/*
 * Serves model inputs and outputs as named features. An input provider answers a query by wrapping
 * the member array of that name and gives nothing for an unknown name. An output provider looks
 * features up in the provider it wraps, whether that came from a prediction or was built here from
 * loose arrays. The typed readers go through requiredMultiArray or optionalMultiArray, so a
 * missing feature is handled in one place. The name strings are the only link between
 * featureNames, featureValue and the readers, and must stay in step.
 */
#include "speech/inference/Models.h"

#include <map>
#include <utility>

#include "speech/values/WhisperError.h"

namespace Sonalet {

namespace {

// Takes the map by value and moves it into a shared provider, which gives the output constructors
// the same kind of base argument as a prediction's result.
std::shared_ptr<const ML::MLFeatureProvider>
dictionaryProvider(std::map<std::string, ML::MLFeatureValue> features) {
    return std::make_shared<const ML::MLDictionaryFeatureProvider>(std::move(features));
}

} // namespace

ML::MLMultiArray requiredMultiArray(const ML::MLFeatureProvider& provider,
                                    const std::string& name) {
    // The lookup is left to optionalMultiArray, so the two functions cannot disagree on when a
    // feature counts as missing.
    auto array = optionalMultiArray(provider, name);
    if (!array)
        throw WhisperError::modelsUnavailable("The model output has no \"" + name + "\" feature");
    // The optional is a local about to go, so its array is moved out; returning *array would copy
    // it.
    return std::move(*array);
}

std::optional<ML::MLMultiArray> optionalMultiArray(const ML::MLFeatureProvider& provider,
                                                   const std::string& name) {
    auto value = provider.featureValue(name);
    // This test must come before the dereference below, since reading through an empty optional is
    // undefined.
    if (!value)
        return std::nullopt;
    return value->multiArrayValue();
}

std::set<std::string> MelSpectrogramInput::featureNames() const {
    return {"audio"};
}

std::optional<ML::MLFeatureValue>
MelSpectrogramInput::featureValue(const std::string& featureName) const {
    if (featureName == "audio")
        return ML::MLFeatureValue(audio);
    return std::nullopt;
}

std::set<std::string> AudioEncoderInput::featureNames() const {
    return {"melspectrogram_features"};
}

std::optional<ML::MLFeatureValue>
AudioEncoderInput::featureValue(const std::string& featureName) const {
    if (featureName == "melspectrogram_features")
        return ML::MLFeatureValue(melspectrogram_features);
    return std::nullopt;
}

// Each parameter shares its member's name. Inside the parentheses the name means the parameter;
// code added to the body would see the moved-from parameter too, unless it wrote this->.
TextDecoderInput::TextDecoderInput(ML::MLMultiArray input_ids, ML::MLMultiArray cache_length,
                                   ML::MLMultiArray key_cache, ML::MLMultiArray value_cache,
                                   ML::MLMultiArray kv_cache_update_mask,
                                   ML::MLMultiArray encoder_output_embeds,
                                   ML::MLMultiArray decoder_key_padding_mask)
    : input_ids(std::move(input_ids)), cache_length(std::move(cache_length)),
      key_cache(std::move(key_cache)), value_cache(std::move(value_cache)),
      kv_cache_update_mask(std::move(kv_cache_update_mask)),
      encoder_output_embeds(std::move(encoder_output_embeds)),
      decoder_key_padding_mask(std::move(decoder_key_padding_mask)) {}

// Converts each shaped array and delegates, so the members are set in one constructor only.
// Argument order matters: the five float arrays share a type, and a swap would still compile.
TextDecoderInput::TextDecoderInput(const ML::MLShapedArray<std::int32_t>& input_ids,
                                   const ML::MLShapedArray<std::int32_t>& cache_length,
                                   const ML::MLShapedArray<float>& key_cache,
                                   const ML::MLShapedArray<float>& value_cache,
                                   const ML::MLShapedArray<float>& kv_cache_update_mask,
                                   const ML::MLShapedArray<float>& encoder_output_embeds,
                                   const ML::MLShapedArray<float>& decoder_key_padding_mask)
    : TextDecoderInput(
          ML::MLMultiArray(input_ids), ML::MLMultiArray(cache_length), ML::MLMultiArray(key_cache),
          ML::MLMultiArray(value_cache), ML::MLMultiArray(kv_cache_update_mask),
          ML::MLMultiArray(encoder_output_embeds), ML::MLMultiArray(decoder_key_padding_mask)) {}

// These names must match the table in featureValue; a name listed here but not there would be
// announced and then answered with nothing.
std::set<std::string> TextDecoderInput::featureNames() const {
    return {"input_ids",
            "cache_length",
            "key_cache",
            "value_cache",
            "kv_cache_update_mask",
            "encoder_output_embeds",
            "decoder_key_padding_mask"};
}

std::optional<ML::MLFeatureValue>
TextDecoderInput::featureValue(const std::string& featureName) const {
    // The table holds pointers to the members, so building it on each call copies no array. Asking
    // for "key_cache" passes over two rows and wraps the third.
    const std::pair<const char*, const ML::MLMultiArray*> fields[] = {
        {"input_ids", &input_ids},
        {"cache_length", &cache_length},
        {"key_cache", &key_cache},
        {"value_cache", &value_cache},
        {"kv_cache_update_mask", &kv_cache_update_mask},
        {"encoder_output_embeds", &encoder_output_embeds},
        {"decoder_key_padding_mask", &decoder_key_padding_mask},
    };
    // Comparing a std::string with a C string compares the characters, not the addresses.
    for (const auto& [name, array] : fields)
        if (featureName == name)
            return ML::MLFeatureValue(*array);
    return std::nullopt;
}

// The array is stored under the name that melspectrogramFeatures reads, so a hand-built output and
// a wrapped prediction answer alike.
MelSpectrogramOutput::MelSpectrogramOutput(const ML::MLMultiArray& melspectrogram_features)
    : OutputFeatureProvider(
          dictionaryProvider({{"melspectrogram_features", melspectrogram_features}})) {}

ML::MLMultiArray MelSpectrogramOutput::melspectrogramFeatures() const {
    return requiredMultiArray(*provider, "melspectrogram_features");
}

ML::MLShapedArray<_Float16> MelSpectrogramOutput::melspectrogram_featuresShapedArray() const {
    return ML::MLShapedArray<_Float16>(melspectrogramFeatures());
}

// Within this constructor encoder_output_embeds means the parameter, which hides the reader method
// of that name.
AudioEncoderOutput::AudioEncoderOutput(const ML::MLMultiArray& encoder_output_embeds)
    : OutputFeatureProvider(
          dictionaryProvider({{"encoder_output_embeds", encoder_output_embeds}})) {}

ML::MLMultiArray AudioEncoderOutput::encoder_output_embeds() const {
    return requiredMultiArray(*provider, "encoder_output_embeds");
}

ML::MLShapedArray<_Float16> AudioEncoderOutput::encoder_output_embedsShapedArray() const {
    return ML::MLShapedArray<_Float16>(encoder_output_embeds());
}

// The unnamed last argument is dropped, so alignment_heads_weights gives nothing for an output
// built this way.
TextDecoderOutput::TextDecoderOutput(const ML::MLMultiArray& logits,
                                     const ML::MLMultiArray& key_cache_updates,
                                     const ML::MLMultiArray& value_cache_updates,
                                     const ML::MLMultiArray&)
    : OutputFeatureProvider(dictionaryProvider({{"logits", logits},
                                                {"key_cache_updates", key_cache_updates},
                                                {"value_cache_updates", value_cache_updates}})) {}

ML::MLMultiArray TextDecoderOutput::logits() const {
    return requiredMultiArray(*provider, "logits");
}

ML::MLShapedArray<_Float16> TextDecoderOutput::logitsShapedArray() const {
    return ML::MLShapedArray<_Float16>(logits());
}

ML::MLMultiArray TextDecoderOutput::key_cache_updates() const {
    return requiredMultiArray(*provider, "key_cache_updates");
}

ML::MLShapedArray<_Float16> TextDecoderOutput::key_cache_updatesShapedArray() const {
    return ML::MLShapedArray<_Float16>(key_cache_updates());
}

ML::MLMultiArray TextDecoderOutput::value_cache_updates() const {
    return requiredMultiArray(*provider, "value_cache_updates");
}

ML::MLShapedArray<_Float16> TextDecoderOutput::value_cache_updatesShapedArray() const {
    return ML::MLShapedArray<_Float16>(value_cache_updates());
}

// Uses the optional lookup, so absent weights are an ordinary result that callers must test for.
std::optional<ML::MLMultiArray> TextDecoderOutput::alignment_heads_weights() const {
    return optionalMultiArray(*provider, "alignment_heads_weights");
}

std::optional<ML::MLShapedArray<_Float16>>
TextDecoderOutput::alignment_heads_weightsShapedArray() const {
    // The weights are fetched once and tested before the conversion, which needs an array to work
    // on.
    const auto weights = alignment_heads_weights();
    if (!weights)
        return std::nullopt;
    return ML::MLShapedArray<_Float16>(*weights);
}

} // namespace Sonalet
