// The manifest "model.json" of a compiled model folder: which network the folder holds, its
// dimensions and its features. Read once when a model loads; immutable afterwards.
//
// Format (a JSON object; unknown members are ignored):
//   "format_version":  1 (the only version this runtime reads)
//   "architecture":    the registered network, e.g. "whisper-encoder"
//   "hyperparameters": an object of the network's dimensions and settings, e.g. {"n_state": 384}
//   "inputs", "outputs": lists of features, in order, each
//                      {"name": "logits", "type": "multiArray", "data_type": "float16",
//                       "shape": [1, 1, 51865]}
//                      "type" is "multiArray" (the default), "image", "int64", "double" or
//                      "string"; "data_type" ("float16", "float32", "double", "int32", "int8")
//                      and "shape" (entries >= 1) together constrain a multi-array, and may be
//                      left out together
//   "alignment_heads": optional list of [layer, head] pairs of cross-attention heads
//   "weight_formats":  optional object naming the format of stored matrices by tensor name,
//                      "f16", "q8" or "q4" (see CompressedWeights.h); a tensor it does not name
//                      is half precision
// The weights lie beside it in "weights.safetensors".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ml/CompressedWeights.h"
#include "platform/ml/MLModelDescription.h"

namespace ML {

struct ModelManifest {
    static constexpr int currentFormatVersion = 1;

    int formatVersion = currentFormatVersion;
    std::string architecture;
    nlohmann::ordered_json hyperparameters = nlohmann::ordered_json::object();
    std::vector<MLFeatureDescription> inputs;
    std::vector<MLFeatureDescription> outputs;
    std::vector<std::pair<int, int>> alignmentHeads;
    std::map<std::string, WeightFormat> weightFormats;

    // Reads and checks a manifest; MLModelError (io) naming the file and the fault otherwise.
    static ModelManifest read(const std::filesystem::path& file);
    // The same from the text of a manifest; source names it in errors.
    static ModelManifest parse(std::string_view text, const std::string& source);
    std::string json() const;

    MLModelDescription modelDescription() const;

    // An integer hyperparameter within [minimum, maximum]; MLModelError (io) when it is missing,
    // not an integer or out of range.
    std::int64_t integerHyperparameter(const std::string& name, std::int64_t minimum,
                                       std::int64_t maximum) const;
    // Checks that the manifest declares this input (output) with exactly this element type and
    // shape; MLModelError (io) otherwise. Networks call these when they are built.
    void expectInput(const std::string& name, MLMultiArrayDataType dataType,
                     const std::vector<std::int64_t>& shape) const;
    void expectOutput(const std::string& name, MLMultiArrayDataType dataType,
                      const std::vector<std::int64_t>& shape) const;
};

} // namespace ML
