// A multi-dimensional array of numbers: the inputs and outputs of the runtime's models. A copy of
// an array is a second handle on the same storage. Reading and writing elements is not
// synchronised: callers that share an array across threads order their accesses themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ML {

struct PixelBuffer;

enum class MLMultiArrayDataType : std::int32_t {
    float16 = 0x10010,
    float32 = 0x10020,
    float64 = 0x10040, // "double"
    int32 = 0x20020,
    int8 = 0x20008,
};

std::size_t elementSize(MLMultiArrayDataType dataType);
// "float16", "float32", "double", "int32", "int8": the names model manifests use.
std::string_view dataTypeName(MLMultiArrayDataType dataType);
std::optional<MLMultiArrayDataType> dataTypeNamed(std::string_view name);

// A shape as text for messages: "[1, 80, 3000]".
std::string shapeText(const std::vector<std::int64_t>& shape);

// The element types an array, a shaped array or a tensor can hold.
template <typename T>
struct MLShapedArrayScalar;
template <>
struct MLShapedArrayScalar<_Float16> {
    static constexpr auto multiArrayDataType = MLMultiArrayDataType::float16;
};
template <>
struct MLShapedArrayScalar<float> {
    static constexpr auto multiArrayDataType = MLMultiArrayDataType::float32;
};
template <>
struct MLShapedArrayScalar<double> {
    static constexpr auto multiArrayDataType = MLMultiArrayDataType::float64;
};
template <>
struct MLShapedArrayScalar<std::int32_t> {
    static constexpr auto multiArrayDataType = MLMultiArrayDataType::int32;
};
template <>
struct MLShapedArrayScalar<std::int8_t> {
    static constexpr auto multiArrayDataType = MLMultiArrayDataType::int8;
};

template <typename T>
concept ArrayScalar = requires {
    MLShapedArrayScalar<T>::multiArrayDataType;
};

// Calls body with a value-initialised scalar of the element type of dataType, so that the body
// can take the type from its argument.
template <typename Body>
decltype(auto) withElementType(MLMultiArrayDataType dataType, Body&& body) {
    switch (dataType) {
    case MLMultiArrayDataType::float16:
        return body(_Float16{});
    case MLMultiArrayDataType::float32:
        return body(float{});
    case MLMultiArrayDataType::float64:
        return body(double{});
    case MLMultiArrayDataType::int32:
        return body(std::int32_t{});
    case MLMultiArrayDataType::int8:
        return body(std::int8_t{});
    }
    throw std::invalid_argument("unknown multi-array data type");
}

template <ArrayScalar T>
class MLShapedArray;

class MLMultiArray {
public:
    // A zero-filled array with row-major strides. Throws MLModelError when the shape is empty,
    // has an entry below 1 or is too large, std::bad_alloc when memory runs out.
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);
    // A half-precision array over a pixel buffer: the last axis runs along a row, the other axes
    // over the rows. The shape's last entry must be the width and the others multiply to the
    // height.
    MLMultiArray(const PixelBuffer& pixelBuffer, std::vector<std::int64_t> shape);
    // A new contiguous array holding the shaped array's scalars.
    template <ArrayScalar T>
    explicit MLMultiArray(const MLShapedArray<T>& shapedArray);

    const std::vector<std::int64_t>& shape() const { return shape_; }
    // Distance between neighbours along each axis, in elements.
    const std::vector<std::int64_t>& strides() const { return strides_; }
    std::int64_t count() const { return count_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    // The first element. Every handle on the storage may write through it, so each call counts as
    // a write to the contents (see contentVersion).
    void* dataPointer() const {
        noteWrite();
        return storage_.get();
    }
    // The first element, for reading only.
    const void* readOnlyDataPointer() const { return storage_.get(); }
    // A number that changes whenever the contents may have changed through any handle on the
    // storage (dataPointer, a mutable buffer pointer, an element written); none for an array
    // over a pixel buffer, whose owner may write to it unseen. With storageLifetime, it lets a
    // cache recognise contents it has seen without reading them.
    std::optional<std::uint64_t> contentVersion() const {
        return version_ ? std::optional<std::uint64_t>(version_->load(std::memory_order_acquire))
                        : std::nullopt;
    }
    // Expires once nothing holds this storage any more (no array, no pixel buffer): lets a cache
    // keep what it derived from an array only while the array lives.
    std::weak_ptr<const void> storageLifetime() const { return storage_; }

    // Calls body(std::span<T> storage, strides) over the whole storage; T must be the element
    // type. The span covers every element the strides reach.
    template <ArrayScalar T, typename Body>
    decltype(auto) withUnsafeMutableBufferPointer(Body&& body) const {
        checkElementType(MLShapedArrayScalar<T>::multiArrayDataType);
        noteWrite();
        return std::forward<Body>(body)(
            std::span<T>(reinterpret_cast<T*>(storage_.get()), storageElements_), strides_);
    }
    template <ArrayScalar T, typename Body>
    decltype(auto) withUnsafeBufferPointer(Body&& body) const {
        checkElementType(MLShapedArrayScalar<T>::multiArrayDataType);
        return std::forward<Body>(body)(
            std::span<const T>(reinterpret_cast<const T*>(storage_.get()), storageElements_),
            strides_);
    }

    // One element as a number: reads convert to double, writes convert to the element type
    // (integers truncate toward zero and saturate).
    class Element {
    public:
        operator double() const;
        Element& operator=(double value);

    private:
        friend class MLMultiArray;
        Element(std::byte* address, MLMultiArrayDataType dataType,
                std::atomic<std::uint64_t>* version)
            : address_(address), dataType_(dataType), version_(version) {}
        std::byte* address_;
        MLMultiArrayDataType dataType_;
        std::atomic<std::uint64_t>* version_;
    };
    // By position in row-major order over the shape; std::out_of_range outside the array.
    Element operator[](std::int64_t linearIndex) const;
    // By one index per axis; std::out_of_range outside the array.
    Element operator[](const std::vector<std::int64_t>& index) const;

private:
    void checkElementType(MLMultiArrayDataType dataType) const;
    void noteWrite() const {
        if (version_)
            version_->fetch_add(1, std::memory_order_acq_rel);
    }

    std::shared_ptr<std::byte> storage_;
    std::shared_ptr<std::atomic<std::uint64_t>> version_;
    std::size_t storageElements_ = 0;
    std::vector<std::int64_t> shape_;
    std::vector<std::int64_t> strides_;
    std::int64_t count_ = 0;
    MLMultiArrayDataType dataType_;
};

// Copies every element of the array, in row-major order over its shape, into destination as
// consecutive elements of destinationType (converting when the types differ).
void copyElements(const MLMultiArray& array, void* destination,
                  MLMultiArrayDataType destinationType);

template <ArrayScalar T>
MLMultiArray::MLMultiArray(const MLShapedArray<T>& shapedArray)
    : MLMultiArray(shapedArray.shape(), MLShapedArrayScalar<T>::multiArrayDataType) {
    std::memcpy(dataPointer(), shapedArray.scalars().data(),
                sizeof(T) * shapedArray.scalars().size());
}

} // namespace ML
