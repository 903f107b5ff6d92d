/*
 * Builds multi-arrays, computes and checks element positions in them, and copies tensors out into
 * vectors or new arrays. Half-precision arrays take their storage from a pixel buffer, while other
 * element types are allocated by the runtime directly. Positions are counted in elements, not
 * bytes, and come from multiplying indexes by strides. Arguments are checked before existing
 * storage is written, so a rejected call leaves the caller's array as it was. Tensor readers
 * choose the C++ element type at run time from the tensor's scalar type and throw for the types
 * they do not handle.
 */
#include "core/support/MLMultiArrayExtensions.h"

#include <limits>
#include <string>

namespace OndrelCore {

namespace {

std::string scalarTypeName(ML::MLMultiArrayDataType dataType) {
    switch (dataType) {
    case ML::MLMultiArrayDataType::float16:
        return "Float16";
    case ML::MLMultiArrayDataType::float32:
        return "Float";
    case ML::MLMultiArrayDataType::float64:
        return "Double";
    case ML::MLMultiArrayDataType::int32:
        return "Int32";
    case ML::MLMultiArrayDataType::int8:
        return "Int8";
    }
    return "Unknown";
}

// Marked noreturn so that the default branches of the readers below can end here without returning
// a value.
[[noreturn]] void unsupported(const ML::MLTensor& tensor) {
    throw ContractError("Unsupported scalar type: " + scalarTypeName(tensor.scalarType()));
}

// From must match the tensor's scalar type, which callers check first. The shaped array stays in a
// local because scalars may refer into it while the result is being copied.
template <typename To, typename From>
std::vector<To> widened(const ML::MLTensor& tensor) {
    const auto shapedArray = tensor.shapedArray<From>();
    const auto& scalars = shapedArray.scalars();
    return std::vector<To>(scalars.begin(), scalars.end());
}

} // namespace

std::optional<ML::PixelBuffer> pixelBuffer(const std::vector<std::int64_t>& shape) {
    if (shape.empty())
        return std::nullopt;
    std::int64_t height = 1;
    // Multiplies all entries but the last: [1, 80, 3000] gives height 1 * 80 = 80 and width 3000,
    // and [5] skips the loop and gives 5 by 1. Writing i + 1 < size avoids subtracting from an
    // unsigned size. An entry below 1 or a product beyond 64 bits ends with no buffer, before the
    // casts to size_t could turn a negative number into a huge one.
    for (std::size_t i = 0; i + 1 < shape.size(); ++i)
        if (shape[i] < 1 || __builtin_mul_overflow(height, shape[i], &height))
            return std::nullopt;
    if (shape.back() < 1)
        return std::nullopt;
    return ML::PixelBuffer::create(static_cast<std::size_t>(shape.back()),
                                   static_cast<std::size_t>(height),
                                   ML::PixelBuffer::oneComponent16Half);
}

ML::MLMultiArray makeMultiArray(const std::vector<std::int64_t>& shape,
                                ML::MLMultiArrayDataType dataType) {
    if (dataType != ML::MLMultiArrayDataType::float16)
        return ML::MLMultiArray(shape, dataType);
    const auto buffer = pixelBuffer(shape);
    if (!buffer)
        throw MLMultiArrayCreationError::pixelBufferFailed();
    // The buffer only knows width and height; the shape passed along restores the array's own
    // axes.
    return ML::MLMultiArray(*buffer, shape);
}

ML::MLMultiArray multiArrayFrom(const std::vector<std::int64_t>& values, int dims) {
    if (dims < 1)
        throw ContractError("multiArrayFrom: dims must be at least 1");
    // With dims 3 and four values the shape becomes [1, 1, 4]. As only the last axis is longer
    // than 1, the values can be written one after another through a moving pointer.
    std::vector<std::int64_t> shape(static_cast<std::size_t>(dims), 1);
    shape.back() = static_cast<std::int64_t>(values.size());
    ML::MLMultiArray array(shape, ML::MLMultiArrayDataType::int32);
    auto* data = static_cast<std::int32_t*>(array.dataPointer());
    for (const auto value : values) {
        // The range is tested before the cast, which would otherwise wrap: 2147483648 is refused
        // instead of being stored as -2147483648.
        if (value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max())
            throw ContractError("multiArrayFrom: " + std::to_string(value) +
                                " does not fit in 32 bits");
        *data++ = static_cast<std::int32_t>(value);
    }
    return array;
}

std::int64_t linearOffset(const ML::MLMultiArray& array, const std::vector<std::int64_t>& index,
                          const std::optional<std::vector<std::int64_t>>& strides) {
    const auto& used = strides ? *strides : array.strides();
    std::int64_t offset = 0;
    // Stops at the shorter list, so surplus entries on either side add nothing. Index [0, 2, 5]
    // with strides [32, 8, 1] gives 0 + 16 + 5 = 21. Bounds are not tested here; checkedOffsets
    // does that before it calls this.
    for (std::size_t i = 0; i < std::min(index.size(), used.size()); ++i) {
        std::int64_t term = 0;
        if (__builtin_mul_overflow(index[i], used[i], &term) ||
            __builtin_add_overflow(offset, term, &offset))
            throw ContractError("linearOffset: the offset does not fit in 64 bits");
    }
    return offset;
}

std::vector<std::int64_t> checkedOffsets(const ML::MLMultiArray& array,
                                         const std::vector<std::vector<std::int64_t>>& indexes) {
    const auto& shape = array.shape();
    std::vector<std::int64_t> offsets;
    offsets.reserve(indexes.size());
    for (const auto& index : indexes) {
        // The number of axes is compared first, and the loop runs only while inside holds, so
        // shape is never read past its end. For shape [2, 3], index [1, 2] passes, while [1, 3]
        // fails because 3 < 3 is false.
        bool inside = index.size() == shape.size();
        for (std::size_t axis = 0; inside && axis < index.size(); ++axis)
            inside = index[axis] >= 0 && index[axis] < shape[axis];
        if (!inside)
            throw ContractError("fill: index " + ML::shapeText(index) +
                                " is outside an array of shape " + ML::shapeText(shape));
        // Order and duplicates are kept. Since one bad index throws before the list is returned,
        // fill writes either at all positions or at none.
        offsets.push_back(linearOffset(array, index));
    }
    return offsets;
}

void fillLastDimension(const ML::MLMultiArray& array, std::int64_t lowerBound,
                       std::int64_t upperBound, _Float16 value) {
    const auto& shape = array.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1)
        throw ContractError("fillLastDimension needs a [1, 1, n] array, not " +
                            ML::shapeText(shape));
    if (array.dataType() != ML::MLMultiArrayDataType::float16)
        throw ContractError("fillLastDimension needs a float16 array");
    // The upper bound is exclusive and may equal the length; equal bounds are valid and write
    // nothing.
    if (lowerBound < 0 || lowerBound > upperBound || upperBound > shape[2])
        throw ContractError("fillLastDimension: the range " + std::to_string(lowerBound) + "..<" +
                            std::to_string(upperBound) + " is outside 0..<" +
                            std::to_string(shape[2]));
    array.withUnsafeMutableBufferPointer<_Float16>([&](auto storage, const auto& strides) {
        // The first two axes have length 1, so their index is 0 and only the last stride matters.
        // Range 2..<5 with stride 1 writes slots 2, 3 and 4; a larger stride spreads the writes
        // out.
        for (auto i = lowerBound; i < upperBound; ++i)
            storage[static_cast<std::size_t>(i * strides[2])] = value;
    });
}

std::vector<std::int64_t> toIntArray(const ML::MLTensor& tensor) {
    if (tensor.scalarType() != ML::MLMultiArrayDataType::int32)
        throw ContractError("toIntArray needs an Int32 tensor, not " +
                            scalarTypeName(tensor.scalarType()));
    return widened<std::int64_t, std::int32_t>(tensor);
}

std::vector<float> toFloatArray(const ML::MLTensor& tensor) {
    switch (tensor.scalarType()) {
    case ML::MLMultiArrayDataType::float32:
        return tensor.shapedArray<float>().scalars();
    case ML::MLMultiArrayDataType::float16:
        return widened<float, _Float16>(tensor);
    case ML::MLMultiArrayDataType::int32:
        // Above 2^24 a float cannot hold every integer, so 16777217 arrives as 16777216. The
        // float16 case is exact.
        return widened<float, std::int32_t>(tensor);
    default:
        unsupported(tensor);
    }
}

// The element type is kept, unlike in toFloatArray. Each case names its type because the template
// argument must be fixed at compile time.
ML::MLMultiArray toMLMultiArray(const ML::MLTensor& tensor) {
    switch (tensor.scalarType()) {
    case ML::MLMultiArrayDataType::float32:
        return ML::MLMultiArray(tensor.shapedArray<float>());
    case ML::MLMultiArrayDataType::float16:
        return ML::MLMultiArray(tensor.shapedArray<_Float16>());
    case ML::MLMultiArrayDataType::int32:
        return ML::MLMultiArray(tensor.shapedArray<std::int32_t>());
    default:
        unsupported(tensor);
    }
}

} // namespace OndrelCore
