// Writes a Whisper model folder for the runtime: "MelSpectrogram.mlmodelc",
// "AudioEncoder.mlmodelc" and "TextDecoder.mlmodelc", each a manifest and its weights, from the
// model's dimensions and a source of its tensors (by the checkpoint's names without their
// "model." prefix), the matrices in half precision or compressed. Used by the model tools, the tests and the benchmarks; plain
// functions, callable from any thread for different folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/CompressedWeights.h"

namespace ModelTools {

// A model that cannot be written or converted; what() names the file or tensor at fault.
class ModelToolsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WhisperDimensions {
    std::int64_t mels = 80;
    std::int64_t samples = 480000; // one window of 16 kHz audio
    std::int64_t audioContext = 1500;
    std::int64_t width = 384;
    std::int64_t audioHeads = 6;
    std::int64_t audioLayers = 4;
    std::int64_t audioFeedForward = 1536;
    std::int64_t textHeads = 6;
    std::int64_t textLayers = 4;
    std::int64_t textFeedForward = 1536;
    std::int64_t vocabulary = 51865;
    std::int64_t textContext = 448;
    std::int64_t kvCacheLength = 224;
    std::vector<std::pair<int, int>> alignmentHeads; // [layer, head] of the decoder
};

struct TensorSpec {
    std::string name;
    std::vector<std::int64_t> shape;
    bool required = true;
};

// The tensors of the encoder and of the decoder; "proj_out.weight" is the one optional one.
std::vector<TensorSpec> encoderTensors(const WhisperDimensions& dimensions);
std::vector<TensorSpec> decoderTensors(const WhisperDimensions& dimensions);

// The values of a tensor in row-major order, or none for an optional tensor that is absent.
// Throws ModelToolsError naming the tensor when it cannot give a required one.
using TensorSource = std::function<std::optional<std::vector<float>>(const TensorSpec& spec)>;

// Writes the three compiled models into the folder (made when missing; models of the same
// names are replaced). In q8 or q4, the matrices of the layers, the convolutions and the token
// embedding (the output projection too) are compressed, a q4 one whose rows do not split into
// groups in q8; positions, biases and layer norms stay half precision. ModelToolsError for
// values that half precision cannot hold, or a folder that cannot be written.
void writeWhisperModels(const std::filesystem::path& folder, const WhisperDimensions& dimensions,
                        const TensorSource& source,
                        ML::WeightFormat format = ML::WeightFormat::f16);

// The format named "f16", "q8" or "q4"; ModelToolsError naming the choices otherwise.
ML::WeightFormat weightFormatNamed(const std::string& name);

} // namespace ModelTools
