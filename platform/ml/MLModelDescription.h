// What a loaded model takes and gives: its input and output features by name, each with its
// type and, for multi-arrays, the shape and element type it requires. Plain values, read-only
// once the model is loaded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace ML {

enum class MLFeatureType {
    invalid = 0,
    int64 = 1,
    float64 = 2,
    string = 3,
    image = 4,
    multiArray = 5
};

struct MLMultiArrayConstraint {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::invalid;
    // Present for multi-array features that fix their shape and element type.
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;
};

struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
};

} // namespace ML
