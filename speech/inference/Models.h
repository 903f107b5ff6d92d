// The feature providers of the three models' predictions: the inputs the pipeline hands to the
// mel, encoder and decoder models, and typed readers over their results. Input providers hold
// handles on the caller's arrays (no copy); a provider is used by one prediction at a time,
// output providers may be read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLShapedArray.h"

namespace Sonalet {

// The multi-array of the provider's feature of that name; WhisperError (modelsUnavailable)
// naming the feature when the provider has none.
ML::MLMultiArray requiredMultiArray(const ML::MLFeatureProvider& provider, const std::string& name);
// The same, none when the provider has no such feature.
std::optional<ML::MLMultiArray> optionalMultiArray(const ML::MLFeatureProvider& provider,
                                                   const std::string& name);

// Input of the mel model: one window of samples ("audio").
class MelSpectrogramInput : public ML::MLFeatureProvider {
public:
    explicit MelSpectrogramInput(ML::MLMultiArray audio) : audio(std::move(audio)) {}
    explicit MelSpectrogramInput(const ML::MLShapedArray<float>& audio)
        : audio(ML::MLMultiArray(audio)) {}

    std::set<std::string> featureNames() const override;
    std::optional<ML::MLFeatureValue> featureValue(const std::string& featureName) const override;

    ML::MLMultiArray audio;
};

// Input of the encoder model: the mel model's features ("melspectrogram_features").
class AudioEncoderInput : public ML::MLFeatureProvider {
public:
    explicit AudioEncoderInput(ML::MLMultiArray melspectrogram_features)
        : melspectrogram_features(std::move(melspectrogram_features)) {}
    explicit AudioEncoderInput(const ML::MLShapedArray<float>& melspectrogram_features)
        : melspectrogram_features(ML::MLMultiArray(melspectrogram_features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<ML::MLFeatureValue> featureValue(const std::string& featureName) const override;

    ML::MLMultiArray melspectrogram_features;
};

// The seven inputs of one decoder step, under the decoder model's feature names.
class TextDecoderInput : public ML::MLFeatureProvider {
public:
    TextDecoderInput(ML::MLMultiArray input_ids, ML::MLMultiArray cache_length,
                     ML::MLMultiArray key_cache, ML::MLMultiArray value_cache,
                     ML::MLMultiArray kv_cache_update_mask, ML::MLMultiArray encoder_output_embeds,
                     ML::MLMultiArray decoder_key_padding_mask);
    TextDecoderInput(const ML::MLShapedArray<std::int32_t>& input_ids,
                     const ML::MLShapedArray<std::int32_t>& cache_length,
                     const ML::MLShapedArray<float>& key_cache,
                     const ML::MLShapedArray<float>& value_cache,
                     const ML::MLShapedArray<float>& kv_cache_update_mask,
                     const ML::MLShapedArray<float>& encoder_output_embeds,
                     const ML::MLShapedArray<float>& decoder_key_padding_mask);

    std::set<std::string> featureNames() const override;
    std::optional<ML::MLFeatureValue> featureValue(const std::string& featureName) const override;

    ML::MLMultiArray input_ids;
    ML::MLMultiArray cache_length;
    ML::MLMultiArray key_cache;
    ML::MLMultiArray value_cache;
    ML::MLMultiArray kv_cache_update_mask;
    ML::MLMultiArray encoder_output_embeds;
    ML::MLMultiArray decoder_key_padding_mask;
};

// The output providers: each passes the wrapped provider's features (normally a prediction's
// result) through, and adds typed readers that throw WhisperError when their feature is missing,
// except the optional alignment weights.
class OutputFeatureProvider : public ML::MLFeatureProvider {
public:
    explicit OutputFeatureProvider(std::shared_ptr<const ML::MLFeatureProvider> features)
        : provider(std::move(features)) {}

    std::set<std::string> featureNames() const override { return provider->featureNames(); }
    std::optional<ML::MLFeatureValue> featureValue(const std::string& featureName) const override {
        return provider->featureValue(featureName);
    }

    const std::shared_ptr<const ML::MLFeatureProvider> provider;
};

class MelSpectrogramOutput : public OutputFeatureProvider {
public:
    using OutputFeatureProvider::OutputFeatureProvider;
    explicit MelSpectrogramOutput(const ML::MLMultiArray& melspectrogram_features);

    ML::MLMultiArray melspectrogramFeatures() const;
    ML::MLShapedArray<_Float16> melspectrogram_featuresShapedArray() const;
};

class AudioEncoderOutput : public OutputFeatureProvider {
public:
    using OutputFeatureProvider::OutputFeatureProvider;
    explicit AudioEncoderOutput(const ML::MLMultiArray& encoder_output_embeds);

    ML::MLMultiArray encoder_output_embeds() const;
    ML::MLShapedArray<_Float16> encoder_output_embedsShapedArray() const;
};

class TextDecoderOutput : public OutputFeatureProvider {
public:
    using OutputFeatureProvider::OutputFeatureProvider;
    // logits_argmax is accepted and not kept: the provider has exactly the other three.
    TextDecoderOutput(const ML::MLMultiArray& logits, const ML::MLMultiArray& key_cache_updates,
                      const ML::MLMultiArray& value_cache_updates,
                      const ML::MLMultiArray& logits_argmax);

    ML::MLMultiArray logits() const;
    ML::MLShapedArray<_Float16> logitsShapedArray() const;
    ML::MLMultiArray key_cache_updates() const;
    ML::MLShapedArray<_Float16> key_cache_updatesShapedArray() const;
    ML::MLMultiArray value_cache_updates() const;
    ML::MLShapedArray<_Float16> value_cache_updatesShapedArray() const;
    std::optional<ML::MLMultiArray> alignment_heads_weights() const;
    std::optional<ML::MLShapedArray<_Float16>> alignment_heads_weightsShapedArray() const;
};

} // namespace Sonalet
