// UTF-8 / UTF-16 conversion and user-perceived characters (extended grapheme clusters) over ICU.
// Pure functions: callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// Invalid sequences become U+FFFD.
std::u16string toUTF16(std::string_view utf8);
std::string toUTF8(std::u16string_view utf16);

// Code-unit offsets of every grapheme-cluster boundary, from 0 to text.size() inclusive.
std::vector<std::size_t> graphemeBoundaries(std::u16string_view text);

} // namespace Platform
