/*
 * Measures how far decoded output shrinks under zlib's DEFLATE. Both overloads reduce their input
 * to a byte span and share one compression pass, the token list being serialised first. A zlib
 * error comes back as +infinity instead of an exception.
 */
#include "speech/inference/TextUtilities.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/support/Logging.h"

namespace Sonalet::TextUtilities {

namespace {

float compressionFailed(const std::string& description) {
    OndrelCore::Logging::debug("Compression error: " + description);
    return INFINITY;
}

// The input's byte count over its raw DEFLATE size, both as floats.
float ratio(std::span<const unsigned char> input) {
    // avail_in is a uInt, so a larger size would be cut short.
    if (input.size() > UINT_MAX)
        return compressionFailed("the input is too large");
    z_stream stream{};
    auto status =
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK)
        return compressionFailed(zError(status));
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    // Only the size of the output counts: it passes through one small buffer.
    unsigned char chunk[4096];
    std::size_t compressed = 0;
    // With Z_FINISH, deflate returns Z_OK while output is still pending. 10000 compressed bytes
    // take three passes: 4096 + 4096 + 1808.
    do {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        status = deflate(&stream, Z_FINISH);
        compressed += sizeof chunk - stream.avail_out;
    } while (status == Z_OK);
    const std::string message = stream.msg ? stream.msg : zError(status);
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return compressionFailed(message);
    // Even empty input compresses to a non-empty end block, so the divisor is not zero.
    return static_cast<float>(input.size()) / static_cast<float>(compressed);
}

} // namespace

float compressionRatio(std::span<const int> tokens) {
    std::vector<unsigned char> bytes;
    bytes.reserve(tokens.size() * 4);
    for (const auto token : tokens) {
        // Shifting fixes the byte order on any host: 258 becomes 2, 1, 0, 0.
        const auto value = static_cast<std::uint32_t>(token);
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
    return ratio(bytes);
}

float compressionRatio(std::string_view text) {
    if (text.empty())
        return INFINITY;
    return ratio({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

} // namespace Sonalet::TextUtilities
