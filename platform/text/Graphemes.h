// UTF-8 / UTF-16 conversion, Unicode scalars and user-perceived characters (extended grapheme
// clusters) over ICU. Pure functions: callable from any thread.
//
// Positions in text are UTF-16 code-unit offsets everywhere in this layer, as ICU reports them.
// A regular-expression match starts and ends where ICU says (always between two scalars); the
// only place where characters count is stepping: "one character further" from a position is the
// next grapheme boundary strictly after it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// A half-open range of code-unit offsets.
struct TextRange {
    std::size_t start = 0;
    std::size_t end = 0;

    std::size_t length() const { return end - start; }
    bool empty() const { return start == end; }
    friend bool operator==(const TextRange&, const TextRange&) = default;
};

// Invalid sequences become U+FFFD.
std::u16string toUTF16(std::string_view utf8);
std::string toUTF8(std::u16string_view utf16);
// The UTF-8 text as one line of plain text: invalid sequences become U+FFFD and every character
// that breaks a line, sends a command to a terminal or reorders the text around it is written
// out: the control characters (a line feed as \n, ESC as \x1b, U+0085 as \u{85}), the line and
// paragraph separators (\u{2028}, \u{2029}) and the bidirectional marks, embeddings, overrides
// and isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), so that a name read
// from disk makes no line of its own, no command, and does not turn the rest of a line around.
std::string escapedControls(std::string_view utf8);

// The Unicode scalars of UTF-16 text (an unpaired surrogate stands for itself), and back.
std::u32string toScalars(std::u16string_view utf16);
void appendScalar(std::u16string& text, char32_t scalar);
// The scalar that starts at `position`, which must lie inside the text.
char32_t scalarAt(std::u16string_view text, std::size_t position);

// Code-unit offsets of every grapheme-cluster boundary, from 0 to text.size() inclusive.
std::vector<std::size_t> graphemeBoundaries(std::u16string_view text);

// The number of grapheme clusters.
std::size_t graphemeCount(std::u16string_view text);

// The first grapheme boundary after `position` (text.size() at the end).
std::size_t nextGraphemeBoundary(std::u16string_view text, std::size_t position);

} // namespace Platform
