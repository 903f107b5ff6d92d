// A one-component image in memory: the backing store of half-precision multi-arrays. Rows are
// packed (bytesPerRow is exactly the width in bytes). The bytes are shared by every copy and by
// the arrays made over the buffer; creating one is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace ML {

struct PixelBuffer {
    // Four-character code 'L00h': one half-precision float per pixel.
    static constexpr std::uint32_t oneComponent16Half = 0x4C303068;

    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytesPerRow = 0;
    std::uint32_t pixelFormatType = oneComponent16Half;
    std::shared_ptr<std::byte> baseAddress;

    // A zero-filled buffer, or none when a size is zero, the format is not one this runtime
    // stores, the size overflows or memory runs out.
    static std::optional<PixelBuffer> create(std::size_t width, std::size_t height,
                                             std::uint32_t pixelFormatType);
};

// Zero-filled memory aligned to 64 bytes, or null when memory runs out.
std::shared_ptr<std::byte> allocateZeroedBytes(std::size_t bytes);

} // namespace ML
