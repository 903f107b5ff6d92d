// Shared by the Whisper network tests and their probe program: feature helpers and one decode
// through the external key/value cache, step by step as the speech code drives it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/Safetensors.h"
#include "tests/support/TestPaths.h"

namespace WhisperTest {

using ML::MLMultiArray;
using ML::MLMultiArrayDataType;

using ML::MLMultiArray;
using ML::MLMultiArrayDataType;

inline const std::filesystem::path checkpoint =
    std::filesystem::path(TestPaths::fixturesFolder) / "whisper-tiny-random";

// Copies the elements out as float32 whatever type the array holds, so half and single precision
// outputs can be compared alike.
inline std::vector<float> floats(const MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    ML::copyElements(array, values.data(), MLMultiArrayDataType::float32);
    return values;
}

// values must not hold more elements than the shape does, since the loop writes straight to the
// array's memory.
inline MLMultiArray halfArray(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float16);
    auto* data = static_cast<_Float16*>(array.dataPointer());
    for (std::size_t i = 0; i < values.size(); ++i)
        data[i] = static_cast<_Float16>(values[i]);
    return array;
}

// [rows, columns] -> [columns, rows]
inline std::vector<float> transposed(std::span<const float> values, std::int64_t rows,
                                     std::int64_t columns) {
    std::vector<float> result(values.size());
    // With 2 rows and 3 columns, the value at row 1, column 0 moves from index 3 to index 0 * 2 +
    // 1 = 1.
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < columns; ++c)
            result[c * rows + r] = values[r * columns + c];
    return result;
}

// b must be at least as long as a, whose length sets the loop. Empty input gives 0.
inline float maxDifference(std::span<const float> a, std::span<const float> b) {
    float worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

inline std::shared_ptr<ML::MLFeatureProvider> predict(const ML::MLModel& model,
                                                      std::map<std::string, MLMultiArray> inputs) {
    std::map<std::string, ML::MLFeatureValue> features;
    for (auto& [name, array] : inputs)
        features.emplace(name, ML::MLFeatureValue(array));
    return model.prediction(ML::MLDictionaryFeatureProvider(std::move(features)));
}

// The name must be one the model gives; for an output that may be absent, test featureValue first,
// as Decode::step does.
inline MLMultiArray output(const std::shared_ptr<ML::MLFeatureProvider>& provider,
                           const std::string& name) {
    return provider->featureValue(name)->multiArrayValue();
}

// One decode through the external cache, step by step as the speech code drives it: the
// caller's cache arrays, the update mask on the fed position, the padding mask open up to it.
class Decode {
public:
    // Keeps a reference to the model, which must outlive this object. A staleCacheValue other than
    // 0 fills the caches with noise up to that size, so a model that reads positions not yet
    // written gives different results.
    Decode(const ML::MLModel& model, MLMultiArray encoderOutput, float staleCacheValue = 0)
        : model_(model), encoderOutput_(std::move(encoderOutput)) {
        // The cache shape is read as [1, rows, 1, length]. Taking it from the model lets the same
        // code drive decoders of other sizes.
        const auto& key =
            *model.modelDescription().inputDescriptionsByName.at("key_cache").multiArrayConstraint;
        cacheLength_ = key.shape[3];
        // A fixed seed repeats the same noise in every run, while keys and values get different
        // numbers because they draw from it in turn.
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
        // The padding mask is added to as a penalty: 0 leaves a position open and -10000, which
        // half precision can hold, closes it. At the start only position 0 is open, the one the
        // first token fills.
        for (std::int64_t j = 0; j < cacheLength_; ++j)
            paddingMask_[j] = j == 0 ? 0.0 : -10000.0;
        updateMask_[0] = 1;
    }

    // What one token gave. alignment stays empty when the model has no such output.
    struct Step {
        std::vector<float> logits;
        std::vector<float> alignment;
    };

    // Feeds one token at position_ and then moves on, so tokens must come in order. The masks are
    // also set for the next position, so position_ + 1 must still lie inside the cache.
    Step step(std::int32_t token) {
        MLMultiArray ids({1}, MLMultiArrayDataType::int32),
            length({1}, MLMultiArrayDataType::int32);
        ids[0] = token;
        // The number of positions already filled, 0 for the first token.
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
        // The model returns keys and values for the fed position alone, one per row, and the
        // caller puts them into its own cache at that column. Without this the next step would not
        // see this token.
        for (std::size_t row = 0; row < keys.size(); ++row) {
            keyCache_[{0, static_cast<std::int64_t>(row), 0, position_}] = keys[row];
            valueCache_[{0, static_cast<std::int64_t>(row), 0, position_}] = values[row];
        }
        // Prepares the next step. After the first token, the padding mask is open at 0 and 1, and
        // the update mask has moved its single 1 from 0 to 1.
        paddingMask_[position_ + 1] = 0.0;
        updateMask_[position_] = 0;
        updateMask_[position_ + 1] = 1;
        ++position_;
        // Read from result, which belongs to the prediction already made, so the changed masks and
        // position have no effect on it.
        Step step{floats(output(result, "logits")), {}};
        if (const auto alignment = result->featureValue("alignment_heads_weights"))
            step.alignment = floats(alignment->multiArrayValue());
        return step;
    }

    // Writes the caches again with what they hold, as a caller refilling them in place would.
    void rewriteCaches() {
        for (auto* cache : {&keyCache_, &valueCache_}) {
            auto* data = static_cast<_Float16*>(cache->dataPointer());
            // Goes through a separate copy because memcpy needs source and destination that don't
            // overlap. The bytes end up unchanged, so later steps should give the same results as
            // without the call.
            const std::vector<_Float16> held(data, data + cache->count());
            std::memcpy(data, held.data(), held.size() * sizeof(_Float16));
        }
    }

private:
    const ML::MLModel& model_;
    MLMultiArray encoderOutput_;
    std::int64_t cacheLength_ = 0;
    // The column the next token fills, and equally the number of tokens fed so far.
    std::int64_t position_ = 0;
    // These one-element arrays only give the members a value until the constructor replaces them
    // with arrays of the model's sizes.
    MLMultiArray keyCache_{{1}, MLMultiArrayDataType::float16};
    MLMultiArray valueCache_{{1}, MLMultiArrayDataType::float16};
    MLMultiArray updateMask_{{1}, MLMultiArrayDataType::int32};
    MLMultiArray paddingMask_{{1}, MLMultiArrayDataType::float16};
};

// The networks' outputs on the reference inputs: the mel of the reference audio, the encoding
// of the reference mel, and the logits and alignment weights of every step of a decode of the
// reference tokens over the reference encoding (steps one after another).
struct ReferenceRun {
    std::vector<float> mel;
    std::vector<float> encoder;
    std::vector<float> logits;
    std::vector<float> alignment;
};

// The span views the file's tensor, so the file must stay open while it is used. The tensor must
// be stored as F32.
inline std::span<const float> golden(const ML::SafetensorsFile& file, const std::string& name) {
    return file.tensors().at(name).values<float>();
}

// Each network gets the stored reference as input, not the output of the network before it, so a
// difference in one doesn't carry over into the next.
inline ReferenceRun runOnReferenceInputs(const std::filesystem::path& models,
                                         const ML::MLModelConfiguration& configuration) {
    const auto file = ML::SafetensorsFile::open(checkpoint / "golden.safetensors");
    ReferenceRun run;
    const auto audio = golden(*file, "audio");
    MLMultiArray samples({static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    std::copy(audio.begin(), audio.end(), static_cast<float*>(samples.dataPointer()));
    // Each network is loaded by its folder name, and all with the same configuration, so two runs
    // can differ in that alone.
    const auto load = [&](const std::string& name) {
        return ML::MLModel::load(models / (name + ".mlmodelc"), configuration);
    };
    run.mel = floats(
        output(predict(*load("MelSpectrogram"), {{"audio", samples}}), "melspectrogram_features"));
    const auto mel = golden(*file, "mel");
    run.encoder = floats(output(
        predict(*load("AudioEncoder"), {{"melspectrogram_features",
                                         halfArray({1, 80, 1, 3000}, {mel.begin(), mel.end()})}}),
        "encoder_output_embeds"));
    // Kept in a variable, unlike the two networks above, because Decode refers to it through every
    // step.
    const auto decoder = load("TextDecoder");
    // The reference encoding is stored as 1500 positions of 64 values, while the decoder takes the
    // 64 channels first, so it is transposed.
    Decode decode(*decoder,
                  halfArray({1, 64, 1, 1500}, transposed(golden(*file, "encoder_out"), 1500, 64)));
    for (const auto token : file->tensors().at("tokens").values<std::int32_t>()) {
        const auto step = decode.step(token);
        run.logits.insert(run.logits.end(), step.logits.begin(), step.logits.end());
        // Adds nothing for a decoder without alignment output, which leaves run.alignment empty.
        run.alignment.insert(run.alignment.end(), step.alignment.begin(), step.alignment.end());
    }
    return run;
}

// Writes each part as a 64-bit count followed by its floats, in the machine's own byte order; a
// part of 3 floats takes 8 + 12 = 20 bytes. readRun relies on the same order of parts.
inline void writeRun(const ReferenceRun& run, const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    for (const auto* part : {&run.mel, &run.encoder, &run.logits, &run.alignment}) {
        const auto count = static_cast<std::int64_t>(part->size());
        out.write(reinterpret_cast<const char*>(&count), sizeof count);
        out.write(reinterpret_cast<const char*>(part->data()),
                  static_cast<std::streamsize>(count * sizeof(float)));
    }
}

inline ReferenceRun readRun(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    ReferenceRun run;
    for (auto* part : {&run.mel, &run.encoder, &run.logits, &run.alignment}) {
        std::int64_t count = 0;
        in.read(reinterpret_cast<char*>(&count), sizeof count);
        // A count that could not be read is taken as 0, so a missing file gives a run with four
        // empty parts.
        part->resize(static_cast<std::size_t>(in ? count : 0));
        in.read(reinterpret_cast<char*>(part->data()),
                static_cast<std::streamsize>(part->size() * sizeof(float)));
    }
    return run;
}

} // namespace WhisperTest
