// One named input or output of a prediction. The runtime's models take and give multi-arrays
// only; the value is a handle on the array (no copy). Immutable: may cross threads freely.
#pragma once

#include "platform/ml/MLMultiArray.h"

namespace ML {

class MLFeatureValue {
public:
    MLFeatureValue(MLMultiArray multiArray) : multiArray_(std::move(multiArray)) {}

    const MLMultiArray& multiArrayValue() const { return multiArray_; }

private:
    MLMultiArray multiArray_;
};

} // namespace ML
