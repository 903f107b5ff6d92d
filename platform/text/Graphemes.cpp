/*
 * Converts between UTF-8, UTF-16 and scalars, writes control characters out as visible escapes,
 * and finds where user-perceived characters begin and end. The conversions between encodings leave
 * the work to ICU with U+FFFD as the substitute, and the escaping runs on top of them. The
 * boundary functions first try a cheap test of code units and turn to an ICU iterator when that
 * test cannot decide. The state shared between calls is a prototype iterator, set up on first use
 * and then cloned.
 */
#include "platform/text/Graphemes.h"

#include <cstdio>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utypes.h>

#include "platform/text/ICU.h"

namespace Platform {
namespace {

using BreakIterator = std::unique_ptr<UBreakIterator, decltype(&ubrk_close)>;

// A character-break iterator over `text`, cloned from one opened once per process (opening loads
// the rules; cloning does not).
BreakIterator characterIterator(std::u16string_view text) {
    // A static local is initialized once even when several threads arrive together; if the lambda
    // throws, the next call tries again.
    static const BreakIterator prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        BreakIterator it(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
        checkICU(status, "grapheme iterator failed");
        return it;
    }();
    UErrorCode status = U_ZERO_ERROR;
    BreakIterator it(ubrk_clone(prototype.get(), &status), &ubrk_close);
    checkICU(status, "grapheme iterator failed");
    // ICU keeps a pointer to the text instead of a copy, so the text must outlive the returned
    // iterator.
    ubrk_setText(it.get(), text.data(), icuLength(text.size()), &status);
    checkICU(status, "grapheme iterator failed");
    return it;
}

// Whether the unit neither joins the unit before it nor the one after it into one character
// (a carriage return is left to the caller).
bool standsAlone(char16_t unit) {
    // Combining marks start at U+0300, so ASCII and Latin-1 text is settled without a property
    // lookup.
    if (unit < 0x300)
        return true;
    // Half of a surrogate pair says nothing about its scalar, so the iterator has to look at the
    // whole pair.
    if (U16_IS_SURROGATE(unit))
        return false;
    const auto kind = u_getIntPropertyValue(unit, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_OTHER || kind == U_GCB_CONTROL || kind == U_GCB_LF;
}

// Whether every code unit is a character of its own (true for most tokenizer text), so that
// boundaries need no iterator.
bool everyUnitIsACharacter(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // CR LF is one character in two units: "a\r\n" has three units but two characters.
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            return false;
        if (!standsAlone(text[i]))
            return false;
    }
    return true;
}

} // namespace

std::u16string toUTF16(std::string_view utf8) {
    if (utf8.empty())
        return {};
    // No UTF-8 sequence needs more UTF-16 units than it has bytes (four bytes give two units, a
    // stray byte gives one U+FFFD), so this size suffices. When the result fills it exactly, ICU
    // reports the missing terminator as a warning, which checkICU lets pass.
    std::u16string out(utf8.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), icuLength(out.size()), &length, utf8.data(),
                         icuLength(utf8.size()), 0xFFFD, nullptr, &status);
    checkICU(status, "UTF-8 conversion failed");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string toUTF8(std::u16string_view utf16) {
    if (utf16.empty())
        return {};
    // One unit takes at most three bytes, and a surrogate pair takes four for its two units. The
    // product goes through icuLength, so a text whose tripled length passes ICU's limit throws
    // here.
    std::string out(static_cast<std::size_t>(icuLength(utf16.size() * 3)), '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf16.data(),
                       icuLength(utf16.size()), 0xFFFD, nullptr, &status);
    checkICU(status, "UTF-16 conversion failed");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

namespace {

// Whether the scalar breaks a line or reorders the text around it: a control character (C0, DEL,
// C1 with NEL), the line and paragraph separators, and the marks, embeddings, overrides and
// isolates of the bidirectional algorithm.
bool isWrittenOut(UChar32 scalar) {
    const auto type = static_cast<UCharCategory>(u_charType(scalar));
    return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
           u_hasBinaryProperty(scalar, UCHAR_BIDI_CONTROL);
}

} // namespace

std::string escapedControls(std::string_view utf8) {
    const std::u16string text = toUTF16(utf8);
    std::u16string kept;
    std::string escaped;
    escaped.reserve(utf8.size());
    // Ordinary text is gathered in UTF-16 and converted in runs; the run has to be written before
    // each escape is appended, or the output would change order.
    const auto flush = [&] {
        escaped += toUTF8(kept);
        kept.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        UChar32 scalar;
        U16_NEXT(text.data(), i, text.size(), scalar);
        if (!isWrittenOut(scalar)) {
            kept.append(text, start, i - start);
            continue;
        }
        flush();
        char written[16];
        if (scalar == '\n')
            std::snprintf(written, sizeof written, "\\n");
        else if (scalar == '\r')
            std::snprintf(written, sizeof written, "\\r");
        else if (scalar == '\t')
            std::snprintf(written, sizeof written, "\\t");
        else if (scalar < 0x80)
            std::snprintf(written, sizeof written, "\\x%02x", static_cast<unsigned>(scalar));
        else
            std::snprintf(written, sizeof written, "\\u{%x}", static_cast<unsigned>(scalar));
        escaped += written;
    }
    flush();
    return escaped;
}

std::u32string toScalars(std::u16string_view utf16) {
    std::u32string scalars;
    scalars.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size();) {
        UChar32 c;
        U16_NEXT(utf16.data(), i, utf16.size(), c);
        scalars.push_back(static_cast<char32_t>(c));
    }
    return scalars;
}

void appendScalar(std::u16string& text, char32_t scalar) {
    if (scalar < 0x10000) {
        text.push_back(static_cast<char16_t>(scalar));
    } else {
        // Scalars above U+FFFF need a surrogate pair: U+1F600 is stored as 0xD83D 0xDE00.
        text.push_back(static_cast<char16_t>(U16_LEAD(scalar)));
        text.push_back(static_cast<char16_t>(U16_TRAIL(scalar)));
    }
}

char32_t scalarAt(std::u16string_view text, std::size_t position) {
    UChar32 c;
    // The macro advances position, which is this function's own copy, and reads two units when a
    // surrogate pair starts there.
    U16_NEXT(text.data(), position, text.size(), c);
    return static_cast<char32_t>(c);
}

std::vector<std::size_t> graphemeBoundaries(std::u16string_view text) {
    std::vector<std::size_t> boundaries;
    boundaries.reserve(text.size() + 1);
    boundaries.push_back(0);
    if (text.empty())
        return boundaries;
    if (everyUnitIsACharacter(text)) {
        for (std::size_t i = 1; i <= text.size(); ++i)
            boundaries.push_back(i);
        return boundaries;
    }
    const auto it = characterIterator(text);
    // The iterator starts at offset 0, which is already in the list, and its last boundary is the
    // end of the text. For "e", U+0301, "x" the result is 0, 2, 3.
    for (int32_t b = ubrk_next(it.get()); b != UBRK_DONE; b = ubrk_next(it.get()))
        boundaries.push_back(static_cast<std::size_t>(b));
    return boundaries;
}

std::size_t graphemeCount(std::u16string_view text) {
    if (everyUnitIsACharacter(text))
        return text.size();
    // The list holds 0 as well as the end of each cluster, so it is one longer than the count.
    return graphemeBoundaries(text).size() - 1;
}

std::size_t nextGraphemeBoundary(std::u16string_view text, std::size_t position) {
    if (position >= text.size())
        return text.size();
    const char16_t unit = text[position];
    const bool followedByLineFeed = position + 1 < text.size() && text[position + 1] == u'\n';
    if (unit == u'\r' && followedByLineFeed)
        return position + 2;
    // Between two units that both stand alone a boundary is certain, so looking one unit ahead
    // spares the iterator. In "e" U+0301 the next unit is a combining mark, so from 0 the iterator
    // decides and gives 2.
    if (standsAlone(unit) && (position + 1 == text.size() || standsAlone(text[position + 1])))
        return position + 1;
    const auto it = characterIterator(text);
    const int32_t next = ubrk_following(it.get(), static_cast<int32_t>(position));
    return next == UBRK_DONE ? text.size() : static_cast<std::size_t>(next);
}

} // namespace Platform
