/*
 * Makes zero-filled, 64-byte aligned memory and wraps it as a packed image, refusing bad sizes by
 * returning none instead of throwing.
 */
#include "platform/ml/PixelBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ML {

std::optional<PixelBuffer> PixelBuffer::create(std::size_t width, std::size_t height,
                                               std::uint32_t pixelFormatType) {
    if (width == 0 || height == 0 || pixelFormatType != oneComponent16Half)
        return std::nullopt;
    std::size_t bytesPerRow = 0;
    std::size_t bytes = 0;
    // The cap of 2^48 bytes also keeps the rounding up in allocateZeroedBytes from wrapping.
    if (__builtin_mul_overflow(width, sizeof(_Float16), &bytesPerRow) ||
        __builtin_mul_overflow(bytesPerRow, height, &bytes) || bytes > (std::size_t{1} << 48))
        return std::nullopt;
    auto memory = allocateZeroedBytes(bytes);
    if (memory == nullptr)
        return std::nullopt;
    return PixelBuffer{width, height, bytesPerRow, pixelFormatType, std::move(memory)};
}

std::shared_ptr<std::byte> allocateZeroedBytes(std::size_t bytes) {
    // aligned_alloc wants a size that is a multiple of the alignment: 130 bytes become 192, and 0
    // becomes 64.
    const std::size_t alignedBytes = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    auto* memory = static_cast<std::byte*>(std::aligned_alloc(64, alignedBytes));
    if (memory == nullptr)
        return nullptr;
    std::memset(memory, 0, alignedBytes);
    return std::shared_ptr<std::byte>(memory, std::free);
}

} // namespace ML
