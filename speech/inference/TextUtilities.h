// Measures over decoded text. The compression ratio judges how repetitive a window's output is:
// repeated phrases compress well and give a high ratio. Stateless: callable from any thread.
#pragma once

#include <span>
#include <string_view>

namespace Sonalet::TextUtilities {

// The token ids' bytes (each id a little-endian 32-bit integer, 4 x n bytes) over their raw
// DEFLATE size at zlib's default level. An empty list gives 0; a failed compression is logged
// at debug level and gives +infinity.
float compressionRatio(std::span<const int> tokens);

// The same over the text's UTF-8 bytes; the empty text gives +infinity.
float compressionRatio(std::string_view text);

} // namespace Sonalet::TextUtilities
