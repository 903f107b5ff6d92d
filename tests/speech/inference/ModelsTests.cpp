/*
 * Checks that the wrappers around model inputs and outputs hand back their arrays under the
 * expected feature names, and what they do when a feature is absent. Inputs are built from plain
 * arrays or from shaped arrays, and outputs from arrays or around an existing provider. Sharing is
 * shown by comparing data pointers, because equal values would also pass for a copy. The tests
 * keep no common state, so their order does not matter.
 */
#include "speech/inference/Models.h"

#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "speech/values/WhisperError.h"

using ML::MLMultiArray;
using ML::MLMultiArrayDataType;
using Sonalet::WhisperError;

namespace {

// Sets element 0 alone, so a test may compare that element, the shape or the data pointer but
// should not rely on the remaining elements.
MLMultiArray halfArray(std::vector<std::int64_t> shape, double first) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float16);
    array[0] = first;
    return array;
}

} // namespace

TEST(FeatureProviders, DecoderInputGivesEachOfItsSevenArraysByName) {
    std::vector<MLMultiArray> arrays;
    for (int i = 0; i < 7; ++i)
        arrays.push_back(halfArray({1}, i));
    const Sonalet::TextDecoderInput input(arrays[0], arrays[1], arrays[2], arrays[3], arrays[4],
                                          arrays[5], arrays[6]);
    // The names stand in the order of the constructor's arguments, so names[i] must lead to
    // arrays[i]. Each array has its own storage, which makes two swapped arguments show up as a
    // wrong pointer below.
    const char* names[] = {"input_ids",
                           "cache_length",
                           "key_cache",
                           "value_cache",
                           "kv_cache_update_mask",
                           "encoder_output_embeds",
                           "decoder_key_padding_mask"};
    EXPECT_EQ(input.featureNames(), std::set<std::string>(std::begin(names), std::end(names)));
    for (int i = 0; i < 7; ++i) {
        const auto value = input.featureValue(names[i]);
        // Stops the test before the next line would dereference an empty optional.
        ASSERT_TRUE(value) << names[i];
        EXPECT_EQ(value->multiArrayValue().dataPointer(), arrays[i].dataPointer()) << names[i];
    }
    // An unknown name gives an empty result and no error, and the lookup is case-sensitive.
    EXPECT_FALSE(input.featureValue("logits"));
    EXPECT_FALSE(input.featureValue("Input_ids"));
}

TEST(FeatureProviders, StageInputsHoldTheCallersArrayOrAConvertedCopy) {
    const auto audio = halfArray({4}, 0.5);
    const Sonalet::MelSpectrogramInput mel(audio);
    EXPECT_EQ(mel.featureNames(), std::set<std::string>{"audio"});
    EXPECT_EQ(mel.featureValue("audio")->multiArrayValue().dataPointer(), audio.dataPointer());
    EXPECT_FALSE(mel.featureValue("melspectrogram_features"));

    const Sonalet::AudioEncoderInput encoder(audio);
    EXPECT_EQ(encoder.featureNames(), std::set<std::string>{"melspectrogram_features"});
    EXPECT_EQ(encoder.featureValue("melspectrogram_features")->multiArrayValue().dataPointer(),
              audio.dataPointer());
    EXPECT_FALSE(encoder.featureValue("audio"));

    // A shaped array takes its scalars first and its shape second. The element type of the
    // converted array follows the scalar type, so float gives float32 here while the arrays above
    // stay float16.
    const Sonalet::MelSpectrogramInput shaped(ML::MLShapedArray<float>({1.5f, -2.0f}, {2}));
    EXPECT_EQ(shaped.audio.dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(double(shaped.audio[1]), -2.0);

    const Sonalet::TextDecoderInput decoder(
        ML::MLShapedArray<std::int32_t>({7}, {1}), ML::MLShapedArray<std::int32_t>({3}, {1}),
        ML::MLShapedArray<float>({1, 2}, {1, 2}), ML::MLShapedArray<float>({3, 4}, {1, 2}),
        ML::MLShapedArray<float>({1, 0}, {1, 2}), ML::MLShapedArray<float>({5}, {1}),
        ML::MLShapedArray<float>({0, -1}, {1, 2}));
    EXPECT_EQ(decoder.input_ids.dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(double(decoder.cache_length[0]), 3.0);
    EXPECT_EQ(decoder.value_cache.dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(double(decoder.decoder_key_padding_mask[1]), -1.0);
}

TEST(FeatureProviders, DecoderOutputKeepsThreeFeaturesAndHasNoAlignmentWeights) {
    const auto logits = halfArray({1, 1, 3}, 2.0);
    // The constructor takes a fourth array, but the output lists three names, so adding a feature
    // for it would break the comparison below.
    const Sonalet::TextDecoderOutput output(logits, halfArray({1, 2, 1, 1}, 3.0),
                                            halfArray({1, 2, 1, 1}, 4.0), halfArray({1}, 0));
    EXPECT_EQ(output.featureNames(),
              (std::set<std::string>{"logits", "key_cache_updates", "value_cache_updates"}));
    EXPECT_FALSE(output.featureValue("logits_argmax"));
    EXPECT_EQ(output.logits().dataPointer(), logits.dataPointer());
    EXPECT_EQ(output.logitsShapedArray().scalars()[0], _Float16{2});
    EXPECT_EQ(output.key_cache_updatesShapedArray().shape(),
              (std::vector<std::int64_t>{1, 2, 1, 1}));
    EXPECT_EQ(output.value_cache_updatesShapedArray().scalars()[0], _Float16{4});
    // Absent alignment weights are a normal state and give an empty optional. Absent logits, in
    // contrast, throw, as the next test shows.
    EXPECT_FALSE(output.alignment_heads_weights());
    EXPECT_FALSE(output.alignment_heads_weightsShapedArray());
}

TEST(FeatureProviders, WrappedProvidersPassEveryNameThroughAndMissingFeaturesAreErrors) {
    const auto weights = halfArray({1, 4}, 0.25);
    // One provider serves three wrappers below. It holds the alignment weights and an unrelated
    // feature, and none of the features the other accessors ask for.
    const auto provider =
        std::make_shared<ML::MLDictionaryFeatureProvider>(std::map<std::string, ML::MLFeatureValue>{
            {"alignment_heads_weights", weights}, {"extra", halfArray({1}, 1)}});
    const Sonalet::TextDecoderOutput decoder(provider);
    EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"alignment_heads_weights", "extra"}));
    EXPECT_EQ(decoder.alignment_heads_weights()->dataPointer(), weights.dataPointer());
    EXPECT_EQ(decoder.alignment_heads_weightsShapedArray()->scalars()[0], _Float16{0.25});
    EXPECT_TRUE(decoder.featureValue("extra"));
    try {
        decoder.logits();
        // Reached when logits() returns without throwing; the message check in the handler would
        // otherwise be skipped silently.
        FAIL() << "a missing feature was read";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.errorCase(), WhisperError::Case::modelsUnavailable);
        EXPECT_STREQ(error.what(), "The model output has no \"logits\" feature");
    }
    EXPECT_THROW(decoder.value_cache_updatesShapedArray(), WhisperError);

    // Wrapping a provider that lacks the feature succeeds. The error comes when the feature is
    // read, so construction stays outside the expectation.
    const Sonalet::MelSpectrogramOutput mel(provider);
    EXPECT_THROW(mel.melspectrogramFeatures(), WhisperError);
    const Sonalet::AudioEncoderOutput encoder(provider);
    EXPECT_THROW(encoder.encoder_output_embedsShapedArray(), WhisperError);

    const auto embeds = halfArray({1, 2, 1, 3}, 1.5);
    const Sonalet::AudioEncoderOutput built(embeds);
    EXPECT_EQ(built.featureNames(), std::set<std::string>{"encoder_output_embeds"});
    EXPECT_EQ(built.encoder_output_embedsShapedArray().scalars()[0], _Float16{1.5});
    const Sonalet::MelSpectrogramOutput melBuilt(embeds);
    EXPECT_EQ(melBuilt.melspectrogramFeatures().dataPointer(), embeds.dataPointer());
    EXPECT_EQ(melBuilt.melspectrogram_featuresShapedArray().shape(), embeds.shape());
}
