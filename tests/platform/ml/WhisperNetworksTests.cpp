// The three Whisper networks, converted from the tiny checkpoint with the model tools, against
// the reference outputs of its authors' implementation, and the decoder's cache protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/Safetensors.h"
#include "tests/platform/ml/RuntimeTestSupport.h"
#include "tools/lib/RandomWhisperModel.h"
#include "tools/lib/WhisperCheckpointConverter.h"

namespace {

using ML::MLMultiArray;
using ML::MLMultiArrayDataType;

const std::filesystem::path checkpoint =
    std::filesystem::path(SAYLOFT_FIXTURES_DIR) / "whisper-tiny-random";

std::vector<float> floats(const MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    ML::copyElements(array, values.data(), MLMultiArrayDataType::float32);
    return values;
}

MLMultiArray halfArray(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float16);
    auto* data = static_cast<_Float16*>(array.dataPointer());
    for (std::size_t i = 0; i < values.size(); ++i)
        data[i] = static_cast<_Float16>(values[i]);
    return array;
}

// [rows, columns] -> [columns, rows]
std::vector<float> transposed(std::span<const float> values, std::int64_t rows,
                              std::int64_t columns) {
    std::vector<float> result(values.size());
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < columns; ++c)
            result[c * rows + r] = values[r * columns + c];
    return result;
}

float maxDifference(std::span<const float> a, std::span<const float> b) {
    float worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

std::shared_ptr<ML::MLFeatureProvider> predict(const ML::MLModel& model,
                                               std::map<std::string, MLMultiArray> inputs) {
    std::map<std::string, ML::MLFeatureValue> features;
    for (auto& [name, array] : inputs)
        features.emplace(name, ML::MLFeatureValue(array));
    return model.prediction(ML::MLDictionaryFeatureProvider(std::move(features)));
}

MLMultiArray output(const std::shared_ptr<ML::MLFeatureProvider>& provider,
                    const std::string& name) {
    return provider->featureValue(name)->multiArrayValue();
}

// One decode through the external cache, step by step as the speech code drives it: the
// caller's cache arrays, the update mask on the fed position, the padding mask open up to it.
class Decode {
public:
    Decode(const ML::MLModel& model, MLMultiArray encoderOutput, float staleCacheValue = 0)
        : model_(model), encoderOutput_(std::move(encoderOutput)) {
        const auto& key =
            *model.modelDescription().inputDescriptionsByName.at("key_cache").multiArrayConstraint;
        cacheLength_ = key.shape[3];
        std::mt19937 random(7);
        std::uniform_real_distribution<float> stale(-staleCacheValue, staleCacheValue);
        std::vector<float> cache(static_cast<std::size_t>(key.shape[1] * cacheLength_));
        for (auto& value : cache)
            value = stale(random);
        keyCache_ = halfArray(key.shape, cache);
        for (auto& value : cache)
            value = stale(random);
        valueCache_ = halfArray(key.shape, cache);
        updateMask_ = MLMultiArray({1, cacheLength_}, MLMultiArrayDataType::int32);
        paddingMask_ = MLMultiArray({1, cacheLength_}, MLMultiArrayDataType::float16);
        for (std::int64_t j = 0; j < cacheLength_; ++j)
            paddingMask_[j] = j == 0 ? 0.0 : -10000.0;
        updateMask_[0] = 1;
    }

    struct Step {
        std::vector<float> logits;
        std::vector<float> alignment;
    };

    Step step(std::int32_t token) {
        MLMultiArray ids({1}, MLMultiArrayDataType::int32),
            length({1}, MLMultiArrayDataType::int32);
        ids[0] = token;
        length[0] = static_cast<double>(position_);
        const auto result = predict(model_, {{"input_ids", ids},
                                             {"cache_length", length},
                                             {"key_cache", keyCache_},
                                             {"value_cache", valueCache_},
                                             {"kv_cache_update_mask", updateMask_},
                                             {"encoder_output_embeds", encoderOutput_},
                                             {"decoder_key_padding_mask", paddingMask_}});
        const auto keys = floats(output(result, "key_cache_updates"));
        const auto values = floats(output(result, "value_cache_updates"));
        for (std::size_t row = 0; row < keys.size(); ++row) {
            keyCache_[{0, static_cast<std::int64_t>(row), 0, position_}] = keys[row];
            valueCache_[{0, static_cast<std::int64_t>(row), 0, position_}] = values[row];
        }
        paddingMask_[position_ + 1] = 0.0;
        updateMask_[position_] = 0;
        updateMask_[position_ + 1] = 1;
        ++position_;
        Step step{floats(output(result, "logits")), {}};
        if (const auto alignment = result->featureValue("alignment_heads_weights"))
            step.alignment = floats(alignment->multiArrayValue());
        return step;
    }

private:
    const ML::MLModel& model_;
    MLMultiArray encoderOutput_;
    std::int64_t cacheLength_ = 0;
    std::int64_t position_ = 0;
    MLMultiArray keyCache_{{1}, MLMultiArrayDataType::float16};
    MLMultiArray valueCache_{{1}, MLMultiArrayDataType::float16};
    MLMultiArray updateMask_{{1}, MLMultiArrayDataType::int32};
    MLMultiArray paddingMask_{{1}, MLMultiArrayDataType::float16};
};

class WhisperNetworks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new RuntimeTest::TemporaryFolder();
        ModelTools::convertWhisperCheckpoint(checkpoint, folder_->path(),
                                             std::filesystem::path(SAYLOFT_FIXTURES_DIR) /
                                                 "tokenizers" / "whisper-multilingual");
        golden_ = ML::SafetensorsFile::open(checkpoint / "golden.safetensors");
    }
    static void TearDownTestSuite() {
        delete folder_;
        golden_.reset();
    }

    static std::shared_ptr<ML::MLModel> load(const std::string& name) {
        return ML::MLModel::load(folder_->path() / (name + ".mlmodelc"));
    }
    static std::span<const float> golden(const std::string& name) {
        return golden_->tensors().at(name).values<float>();
    }
    static MLMultiArray goldenEncoderOutput() {
        return halfArray({1, 64, 1, 1500}, transposed(golden("encoder_out"), 1500, 64));
    }

    static RuntimeTest::TemporaryFolder* folder_;
    static std::shared_ptr<const ML::SafetensorsFile> golden_;
};

RuntimeTest::TemporaryFolder* WhisperNetworks::folder_ = nullptr;
std::shared_ptr<const ML::SafetensorsFile> WhisperNetworks::golden_;

TEST_F(WhisperNetworks, ConvertedFolderHoldsTheModelsAndTokenizer) {
    for (const auto* name :
         {"MelSpectrogram.mlmodelc/model.json", "AudioEncoder.mlmodelc/model.json",
          "TextDecoder.mlmodelc/weights.safetensors", "tokenizer.json", "tokenizer_config.json"})
        EXPECT_TRUE(std::filesystem::exists(folder_->path() / name)) << name;
}

TEST_F(WhisperNetworks, MelMatchesTheReference) {
    const auto audio = golden("audio");
    MLMultiArray input({static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    std::copy(audio.begin(), audio.end(), static_cast<float*>(input.dataPointer()));
    const auto mel =
        output(predict(*load("MelSpectrogram"), {{"audio", input}}), "melspectrogram_features");
    ASSERT_EQ(mel.shape(), (std::vector<std::int64_t>{1, 80, 1, 3000}));
    EXPECT_LE(maxDifference(floats(mel), golden("mel")), 2e-3f);
}

TEST_F(WhisperNetworks, EncoderMatchesTheReference) {
    const auto mel = golden("mel");
    const auto embeds = output(
        predict(*load("AudioEncoder"), {{"melspectrogram_features",
                                         halfArray({1, 80, 1, 3000}, {mel.begin(), mel.end()})}}),
        "encoder_output_embeds");
    ASSERT_EQ(embeds.shape(), (std::vector<std::int64_t>{1, 64, 1, 1500}));
    EXPECT_LE(maxDifference(floats(embeds), transposed(golden("encoder_out"), 1500, 64)), 2e-2f);
}

TEST_F(WhisperNetworks, DecoderStepsThroughTheCacheAsTheReference) {
    const auto model = load("TextDecoder");
    const auto tokens = golden_->tensors().at("tokens").values<std::int32_t>();
    const auto logits = golden("logits");
    const auto alignment = golden("alignment");
    const std::int64_t vocabulary = 51865, frames = 1500;
    Decode decode(*model, goldenEncoderOutput());
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const auto step = decode.step(tokens[t]);
        const auto expected = logits.subspan(t * vocabulary, vocabulary);
        EXPECT_LE(maxDifference(step.logits, expected), 5e-2f) << "step " << t;
        EXPECT_EQ(std::max_element(step.logits.begin(), step.logits.end()) - step.logits.begin(),
                  std::max_element(expected.begin(), expected.end()) - expected.begin())
            << "step " << t;
        ASSERT_EQ(step.alignment.size(), static_cast<std::size_t>(frames));
        EXPECT_LE(maxDifference(step.alignment, alignment.subspan(t * frames, frames)), 2e-5f)
            << "step " << t;
    }
}

TEST_F(WhisperNetworks, StaleCacheColumnsBehindThePaddingMaskChangeNothing) {
    const auto model = load("TextDecoder");
    const auto tokens = golden_->tensors().at("tokens").values<std::int32_t>();
    Decode clean(*model, goldenEncoderOutput());
    Decode stale(*model, goldenEncoderOutput(), 4.0f);
    for (const auto token : tokens)
        EXPECT_EQ(clean.step(token).logits, stale.step(token).logits);
}

TEST_F(WhisperNetworks, InterleavedDecodesOfTwoWindowsMatchDecodesApart) {
    const auto model = load("TextDecoder");
    const auto tokens = golden_->tensors().at("tokens").values<std::int32_t>();
    auto shifted = floats(goldenEncoderOutput());
    std::rotate(shifted.begin(), shifted.begin() + 777, shifted.end());
    const MLMultiArray windows[] = {goldenEncoderOutput(), halfArray({1, 64, 1, 1500}, shifted)};

    std::vector<std::vector<float>> apart[2];
    for (int w = 0; w < 2; ++w) {
        Decode decode(*model, windows[w]);
        for (const auto token : tokens)
            apart[w].push_back(decode.step(token).logits);
    }
    ASSERT_NE(apart[0].back(), apart[1].back());

    Decode first(*model, windows[0]), second(*model, windows[1]);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        EXPECT_EQ(first.step(tokens[t]).logits, apart[0][t]) << "step " << t;
        EXPECT_EQ(second.step(tokens[t]).logits, apart[1][t]) << "step " << t;
    }

    std::vector<std::vector<float>> concurrent[2];
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            Decode decode(*model, windows[w]);
            for (const auto token : tokens)
                concurrent[w].push_back(decode.step(token).logits);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(concurrent[0], apart[0]);
    EXPECT_EQ(concurrent[1], apart[1]);
}

TEST_F(WhisperNetworks, DecoderRejectsTokensAndPositionsOutsideItsRange) {
    const auto model = load("TextDecoder");
    struct Case {
        std::int32_t token;
        std::int32_t position;
        const char* message;
    };
    const Case cases[] = {{51865, 0, "outside the vocabulary of 51865"},
                          {-1, 0, "outside the vocabulary"},
                          {50258, 224, "outside the cache of 224 positions"}};
    for (const auto& c : cases) {
        MLMultiArray ids({1}, MLMultiArrayDataType::int32),
            length({1}, MLMultiArrayDataType::int32);
        ids[0] = c.token;
        length[0] = c.position;
        const MLMultiArray cache({1, 128, 1, 224}, MLMultiArrayDataType::float16);
        try {
            predict(*model,
                    {{"input_ids", ids},
                     {"cache_length", length},
                     {"key_cache", cache},
                     {"value_cache", cache},
                     {"kv_cache_update_mask", MLMultiArray({1, 224}, MLMultiArrayDataType::int32)},
                     {"encoder_output_embeds", goldenEncoderOutput()},
                     {"decoder_key_padding_mask",
                      MLMultiArray({1, 224}, MLMultiArrayDataType::float16)}});
            ADD_FAILURE() << c.message;
        } catch (const ML::MLModelError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
