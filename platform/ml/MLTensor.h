// An immutable multi-dimensional array of one scalar type, made from a multi-array or a shaped
// array and read back as a shaped array. Safe to read from several threads at once.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLShapedArray.h"

namespace ML {

class MLTensor {
public:
    // A copy of the array's elements, of its element type.
    explicit MLTensor(const MLMultiArray& array);
    template <ArrayScalar T>
    explicit MLTensor(const MLShapedArray<T>& shapedArray) : scalars_(shapedArray) {}

    MLMultiArrayDataType scalarType() const { return scalars_.dataType(); }
    const std::vector<std::int64_t>& shape() const { return scalars_.shape(); }

    // The scalars; T must be the tensor's scalar type (std::invalid_argument otherwise).
    template <ArrayScalar T>
    MLShapedArray<T> shapedArray() const {
        if (MLShapedArrayScalar<T>::multiArrayDataType != scalarType())
            throw std::invalid_argument(
                "a tensor of " + std::string(dataTypeName(scalarType())) + " read as " +
                std::string(dataTypeName(MLShapedArrayScalar<T>::multiArrayDataType)));
        return MLShapedArray<T>(scalars_);
    }

private:
    MLMultiArray scalars_;
};

} // namespace ML
