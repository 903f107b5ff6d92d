// Helpers over the runtime's multi-arrays and tensors for the speech inference code: making a
// filled array, element offsets, writes at indexed positions and along the last axis, and
// reading tensors back. Each call touches only its arguments: callable from any thread on arrays
// that no other thread uses meanwhile.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/support/ContractError.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLTensor.h"
#include "platform/ml/PixelBuffer.h"

namespace OndrelCore {

class MLMultiArrayCreationError : public std::runtime_error {
public:
    enum class Case { pixelBufferFailed };

    static MLMultiArrayCreationError pixelBufferFailed() { return MLMultiArrayCreationError(); }
    Case errorCase() const { return Case::pixelBufferFailed; }

    // There is one case without payload: all values are equal.
    friend bool operator==(const MLMultiArrayCreationError&, const MLMultiArrayCreationError&) {
        return true;
    }

private:
    MLMultiArrayCreationError()
        : std::runtime_error("Failed to create IOSurface-backed pixel buffer for MLMultiArray") {}
};

// A half-precision pixel buffer for an array of this shape: as wide as the last entry, as high as
// the product of the others. None for an empty shape or when the buffer cannot be made.
std::optional<ML::PixelBuffer> pixelBuffer(const std::vector<std::int64_t>& shape);

// A new array of that shape and element type, every element 0. Half-precision arrays live in a
// pixel buffer (MLMultiArrayCreationError when none can be made); other types throw the
// runtime's error for a bad shape.
ML::MLMultiArray makeMultiArray(const std::vector<std::int64_t>& shape,
                                ML::MLMultiArrayDataType dataType);

// The same, with every element set to initialValue when its type is the array's element type
// (_Float16 for float16, float, double, std::int32_t, std::int8_t); a value of any other type
// leaves the zeros: there is no conversion between numeric types.
template <typename Value>
ML::MLMultiArray makeMultiArray(const std::vector<std::int64_t>& shape,
                                ML::MLMultiArrayDataType dataType, Value initialValue) {
    auto array = makeMultiArray(shape, dataType);
    if constexpr (ML::ArrayScalar<Value>) {
        if (ML::MLShapedArrayScalar<Value>::multiArrayDataType == dataType)
            // Arrays made here are packed: count slots from the start are every element.
            array.withUnsafeMutableBufferPointer<Value>([&](auto storage, const auto&) {
                std::fill_n(storage.begin(), array.count(), initialValue);
            });
    }
    return array;
}

// An int32 array of dims dimensions, all 1 but the last, which holds the values in order.
// ContractError when dims is below 1 or a value does not fit in 32 bits.
ML::MLMultiArray multiArrayFrom(const std::vector<std::int64_t>& values, int dims);

// The sum of index[i] * strides[i] over the positions both lists have, with the array's own
// strides unless others are given. ContractError when the sum overflows.
std::int64_t linearOffset(const ML::MLMultiArray& array, const std::vector<std::int64_t>& index,
                          const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);

// Writes value at every index (one entry per axis), straight into the storage. The value's type
// must be the element type and every index inside the array (ContractError otherwise).
template <ML::ArrayScalar Value>
void fill(const ML::MLMultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes,
          Value value);

// Writes value at positions [lowerBound, upperBound) of the last axis of a [1, 1, n]
// half-precision array. ContractError for another shape or type, or a range outside 0...n.
void fillLastDimension(const ML::MLMultiArray& array, std::int64_t lowerBound,
                       std::int64_t upperBound, _Float16 value);

// The scalars of an int32 tensor, in order, widened to 64 bits.
std::vector<std::int64_t> toIntArray(const ML::MLTensor& tensor);
// The scalars of a float32, float16 or int32 tensor, in order, as 32-bit floats. ContractError
// "Unsupported scalar type: <type>" for other tensors.
std::vector<float> toFloatArray(const ML::MLTensor& tensor);
// A new multi-array of a float32, float16 or int32 tensor; the same ContractError otherwise.
ML::MLMultiArray toMLMultiArray(const ML::MLTensor& tensor);

// Checks that every index lies inside the array and gives each one's offset in elements.
std::vector<std::int64_t> checkedOffsets(const ML::MLMultiArray& array,
                                         const std::vector<std::vector<std::int64_t>>& indexes);

template <ML::ArrayScalar Value>
void fill(const ML::MLMultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes,
          Value value) {
    if (ML::MLShapedArrayScalar<Value>::multiArrayDataType != array.dataType())
        throw ContractError("fill: the value is not of the array's element type");
    const auto offsets = checkedOffsets(array, indexes);
    auto* data = static_cast<Value*>(array.dataPointer());
    for (const auto offset : offsets)
        data[offset] = value;
}

} // namespace OndrelCore
