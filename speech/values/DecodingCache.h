// What one decoder step leaves behind: its key and value cache updates and the alignment weights
// of the fed token. A copy refers to the same arrays; the arrays are not synchronised.
#pragma once

#include <optional>

#include "platform/ml/MLMultiArray.h"

namespace Sonalet {

struct DecodingCache {
    std::optional<ML::MLMultiArray> keyCache{};
    std::optional<ML::MLMultiArray> valueCache{};
    std::optional<ML::MLMultiArray> alignmentWeights{};
};

} // namespace Sonalet
