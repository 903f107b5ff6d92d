// A multi-dimensional array held as a value: its scalars in row-major order and its shape.
// Copies are independent. Safe to read from several threads at once.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace ML {

template <ArrayScalar T>
class MLShapedArray {
public:
    // The scalars must number the product of the shape's entries.
    MLShapedArray(std::vector<T> scalars, std::vector<std::int64_t> shape)
        : scalars_(std::move(scalars)), shape_(std::move(shape)) {
        std::int64_t count = 1;
        for (const auto entry : shape_)
            count = entry > 0 ? count * entry : -1;
        if (shape_.empty() || count != static_cast<std::int64_t>(scalars_.size()))
            throw std::invalid_argument("the scalars do not fill the shape");
    }

    // The array's elements, converted to T.
    explicit MLShapedArray(const MLMultiArray& array)
        : scalars_(static_cast<std::size_t>(array.count())), shape_(array.shape()) {
        copyElements(array, scalars_.data(), MLShapedArrayScalar<T>::multiArrayDataType);
    }

    const std::vector<T>& scalars() const { return scalars_; }
    const std::vector<std::int64_t>& shape() const { return shape_; }

private:
    std::vector<T> scalars_;
    std::vector<std::int64_t> shape_;
};

} // namespace ML
