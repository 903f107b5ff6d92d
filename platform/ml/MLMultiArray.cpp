/*
 * Makes multi-arrays, reads and writes their elements by index, and copies them out in another
 * element type. An array is a block of storage with a shape and strides counted in elements; both
 * constructors check the shape first, since the stride and offset arithmetic relies on at least
 * one dimension and no zero entry. Storage is either allocated and packed or shared with a pixel
 * buffer whose rows may be padded, so elements are reached through the strides and not by their
 * linear position. Work that depends on the element type goes through withElementType, which calls
 * its function with a scalar of the right type.
 */
#include "platform/ml/MLMultiArray.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "platform/ml/MLModelError.h"
#include "platform/ml/PixelBuffer.h"

namespace ML {

namespace {

// The largest array this runtime makes: 2^40 elements.
constexpr std::int64_t maximumElements = std::int64_t{1} << 40;

// Gives a count from 1 to 2^40 or throws. Once an entry fails, the && chain stops multiplying, so
// an overflowed count is not used further. A shape of [2^21, 2^21] does not overflow 64 bits but
// is refused for its 2^42 elements. The limit also keeps the later multiplication by the element
// size far from overflow.
std::int64_t checkedCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    bool valid = !shape.empty();
    for (const auto entry : shape)
        valid = valid && entry > 0 && !__builtin_mul_overflow(count, entry, &count) &&
                count <= maximumElements;
    if (!valid)
        throw MLModelError(MLModelError::Code::parameters,
                           "Invalid multi-array shape " + shapeText(shape) +
                               ": it needs at least one dimension, each at least 1");
    return count;
}

// Strides of a packed array, in elements: [2, 3, 4] gives [12, 4, 1]. The shape must not be empty,
// or size() - 1 would wrap around; the constructors call checkedCount first for that reason.
std::vector<std::int64_t> rowMajorStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size() - 1; i > 0; --i)
        strides[i - 1] = strides[i] * shape[i];
    return strides;
}

// Casting a floating value outside the integer's range is undefined in C++, so the ends are
// handled before the cast. For int8, 300.7 gives 127, -500 gives -128, and -3.9 is cut towards
// zero to -3. NaN, which fails both comparisons, needs its own test and gives 0.
template <typename Integer>
Integer saturated(double value) {
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(std::numeric_limits<Integer>::min()))
        return std::numeric_limits<Integer>::min();
    if (value >= static_cast<double>(std::numeric_limits<Integer>::max()))
        return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(value);
}

// Clamps only when a floating value goes to an integer type; the other pairs are plain casts.
template <typename To, typename From>
To converted(From value) {
    if constexpr (std::is_integral_v<To> && !std::is_integral_v<From>)
        return saturated<To>(static_cast<double>(value));
    else
        return static_cast<To>(value);
}

} // namespace

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::size_t elementSize(MLMultiArrayDataType dataType) {
    return withElementType(dataType, [](auto scalar) { return sizeof(scalar); });
}

std::string_view dataTypeName(MLMultiArrayDataType dataType) {
    switch (dataType) {
    case MLMultiArrayDataType::float16:
        return "float16";
    case MLMultiArrayDataType::float32:
        return "float32";
    case MLMultiArrayDataType::float64:
        return "double";
    case MLMultiArrayDataType::int32:
        return "int32";
    case MLMultiArrayDataType::int8:
        return "int8";
    }
    return "unknown";
}

// Searches through dataTypeName, so the two directions cannot disagree. The 64-bit type answers to
// "double", and "float64" finds nothing.
std::optional<MLMultiArrayDataType> dataTypeNamed(std::string_view name) {
    for (const auto dataType :
         {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
          MLMultiArrayDataType::float64, MLMultiArrayDataType::int32, MLMultiArrayDataType::int8})
        if (dataTypeName(dataType) == name)
            return dataType;
    return std::nullopt;
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
    count_ = checkedCount(shape_);
    strides_ = rowMajorStrides(shape_);
    storageElements_ = static_cast<std::size_t>(count_);
    storage_ = allocateZeroedBytes(storageElements_ * elementSize(dataType));
    if (storage_ == nullptr)
        throw std::bad_alloc();
    version_ = std::make_shared<std::atomic<std::uint64_t>>(0);
}

// Uses the pixel buffer's memory in place, without a copy. The last dimension must be the buffer's
// width and the product of the others its height: [2, 3, 100] fits a buffer 100 wide and 6 high.
// No version_ is made here, which is why assigning an element tests it for null.
MLMultiArray::MLMultiArray(const PixelBuffer& pixelBuffer, std::vector<std::int64_t> shape)
    : storage_(pixelBuffer.baseAddress), shape_(std::move(shape)),
      dataType_(MLMultiArrayDataType::float16) {
    count_ = checkedCount(shape_);
    const auto width = static_cast<std::int64_t>(pixelBuffer.width);
    // The width is compared before it divides: shape entries are at least 1, so a width of 0 fails
    // the comparison and the division is not reached.
    if (pixelBuffer.pixelFormatType != PixelBuffer::oneComponent16Half || shape_.back() != width ||
        count_ / width != static_cast<std::int64_t>(pixelBuffer.height) ||
        pixelBuffer.bytesPerRow % sizeof(_Float16) != 0)
        throw std::invalid_argument("the shape " + shapeText(shape_) +
                                    " does not fit the pixel buffer");
    strides_ = rowMajorStrides(shape_);
    // Rows start bytesPerRow apart, so the packed strides are replaced from the second last axis
    // outwards. For shape [2, 3, 100] and 256 bytes per row, that axis gets 128 and the first 3 x
    // 128 = 384, where packed strides would be 100 and 300. An array of one dimension is a single
    // row and keeps its stride of 1.
    if (shape_.size() > 1) {
        strides_[shape_.size() - 2] =
            static_cast<std::int64_t>(pixelBuffer.bytesPerRow / sizeof(_Float16));
        for (std::size_t i = shape_.size() - 2; i > 0; --i)
            strides_[i - 1] = strides_[i] * shape_[i];
    }
    // Counts the padding too: 6 rows of 256 bytes are 768 elements of storage for an array of 600.
    storageElements_ = pixelBuffer.height * pixelBuffer.bytesPerRow / sizeof(_Float16);
}

void MLMultiArray::checkElementType(MLMultiArrayDataType dataType) const {
    if (dataType != dataType_)
        throw std::invalid_argument("a " + std::string(dataTypeName(dataType_)) +
                                    " array was accessed as " +
                                    std::string(dataTypeName(dataType)));
}

MLMultiArray::Element::operator double() const {
    return withElementType(dataType_, [&](auto scalar) {
        // The scalar passed in only supplies the type; its value is overwritten by the element's
        // bytes.
        std::memcpy(&scalar, address_, sizeof scalar);
        return static_cast<double>(scalar);
    });
}

MLMultiArray::Element& MLMultiArray::Element::operator=(double value) {
    withElementType(dataType_, [&](auto scalar) {
        scalar = converted<decltype(scalar)>(value);
        std::memcpy(address_, &scalar, sizeof scalar);
    });
    // Raised after the bytes are written, so a thread that reads the new number with acquire
    // ordering also sees the element that caused it.
    if (version_)
        version_->fetch_add(1, std::memory_order_acq_rel);
    return *this;
}

// The index counts elements in row-major order, whatever the strides. The loop peels off one axis
// at a time from the last: in shape [2, 3], element 5 is column 5 % 3 = 2 of row 5 / 3 = 1, at
// offset 2 with a row stride of 128 added, 130. The Element given back holds plain pointers, so
// the storage must outlive it.
MLMultiArray::Element MLMultiArray::operator[](std::int64_t linearIndex) const {
    if (linearIndex < 0 || linearIndex >= count_)
        throw std::out_of_range("element " + std::to_string(linearIndex) +
                                " is outside an array of " + std::to_string(count_));
    std::int64_t offset = 0;
    for (std::size_t axis = shape_.size(); axis-- > 0;) {
        offset += linearIndex % shape_[axis] * strides_[axis];
        linearIndex /= shape_[axis];
    }
    return Element(storage_.get() + offset * elementSize(dataType_), dataType_, version_.get());
}

MLMultiArray::Element MLMultiArray::operator[](const std::vector<std::int64_t>& index) const {
    if (index.size() != shape_.size())
        throw std::out_of_range("an index of " + std::to_string(index.size()) +
                                " entries for an array of " + std::to_string(shape_.size()) +
                                " dimensions");
    std::int64_t offset = 0;
    for (std::size_t axis = 0; axis < index.size(); ++axis) {
        // Checked per axis, because an entry too large on one axis could still land inside the
        // storage, on another element.
        if (index[axis] < 0 || index[axis] >= shape_[axis])
            throw std::out_of_range("index " + shapeText(index) + " is outside shape " +
                                    shapeText(shape_));
        offset += index[axis] * strides_[axis];
    }
    return Element(storage_.get() + offset * elementSize(dataType_), dataType_, version_.get());
}

// Writes count() elements, packed in row-major order whatever the array's strides, so the
// destination needs room for that many of its own type.
void copyElements(const MLMultiArray& array, void* destination,
                  MLMultiArrayDataType destinationType) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const auto innerCount = shape.back();
    const auto innerStride = strides.back();
    withElementType(array.dataType(), [&](auto sourceScalar) {
        using Source = decltype(sourceScalar);
        withElementType(destinationType, [&](auto destinationScalar) {
            using Destination = decltype(destinationScalar);
            const auto* source = static_cast<const Source*>(array.readOnlyDataPointer());
            auto* target = static_cast<Destination*>(destination);
            // Walk the outer axes as an odometer; the last axis is the inner loop.
            std::vector<std::int64_t> index(shape.size(), 0);
            const auto rows = array.count() / innerCount;
            for (std::int64_t row = 0; row < rows; ++row) {
                std::int64_t offset = 0;
                for (std::size_t axis = 0; axis + 1 < shape.size(); ++axis)
                    offset += index[axis] * strides[axis];
                if constexpr (std::is_same_v<Source, Destination>) {
                    // A whole row is copied at once only when the types match and its elements are
                    // adjacent. Rows still go one by one, as there may be padding between them.
                    if (innerStride == 1) {
                        std::memcpy(target, source + offset, innerCount * sizeof(Source));
                        target += innerCount;
                    } else {
                        for (std::int64_t i = 0; i < innerCount; ++i)
                            *target++ = source[offset + i * innerStride];
                    }
                } else {
                    for (std::int64_t i = 0; i < innerCount; ++i)
                        *target++ = converted<Destination>(source[offset + i * innerStride]);
                }
                // Steps to the next row: the axis before the last moves fastest, and one that
                // reaches its end returns to 0 and carries outwards. For shape [2, 3, 4] the index
                // runs (0,0), (0,1), (0,2), (1,0) and so on. With one dimension there is a single
                // row and this loop does nothing.
                for (std::size_t axis = shape.size() - 1; axis-- > 0;) {
                    if (++index[axis] < shape[axis])
                        break;
                    index[axis] = 0;
                }
            }
        });
    });
}

} // namespace ML
