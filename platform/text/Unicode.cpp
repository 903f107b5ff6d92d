/*
 * Normalizes text, maps its case and answers questions about the category of a scalar, with ICU's
 * data behind each answer. Normalization works on the whole text in one call, while case mapping
 * walks it scalar by scalar, so that neighbours cannot influence the result. capitalized relies on
 * isWhiteSpace to find word starts and on lowercased for the rest of each word.
 */
#include "platform/text/Unicode.h"

#include <algorithm>
#include <climits>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "platform/text/ICU.h"

namespace Platform {
namespace {

// The instances are singletons owned by ICU, so callers must not close them.
const UNormalizer2* instance(NormalizationForm form) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = nullptr;
    switch (form) {
    case NormalizationForm::nfc:
        normalizer = unorm2_getNFCInstance(&status);
        break;
    case NormalizationForm::nfd:
        normalizer = unorm2_getNFDInstance(&status);
        break;
    case NormalizationForm::nfkc:
        normalizer = unorm2_getNFKCInstance(&status);
        break;
    case NormalizationForm::nfkd:
        normalizer = unorm2_getNFKDInstance(&status);
        break;
    }
    checkICU(status, "normalizer unavailable");
    return normalizer;
}

// Gives a single bit for the scalar's general category, so that a whole set of categories is
// tested with one AND.
uint32_t mask(char32_t c) {
    return U_GET_GC_MASK(static_cast<UChar32>(c));
}

} // namespace

std::u16string normalized(std::u16string_view text, NormalizationForm form) {
    const UNormalizer2* normalizer = instance(form);
    const int32_t length = icuLength(text.size());
    UErrorCode status = U_ZERO_ERROR;
    const int32_t normalPrefix = unorm2_spanQuickCheckYes(normalizer, text.data(), length, &status);
    checkICU(status, "normalization failed");
    // A text already in the wanted form is copied without a normalizing pass; otherwise the whole
    // text is normalized from its start, not just the rest after the prefix.
    if (normalPrefix == length)
        return std::u16string(text);
    // Twice the length plus 8 is a first guess, capped so that the size still fits ICU's int32_t.
    std::u16string out(std::min<std::size_t>(text.size() * 2 + 8, INT32_MAX), u'\0');
    int32_t written = unorm2_normalize(normalizer, text.data(), length, out.data(),
                                       static_cast<int32_t>(out.size()), &status);
    // On overflow, written holds the length needed: U+FDFA in NFKD is one unit that becomes 18,
    // more than the 10 reserved. The status must be cleared first, since ICU returns at once when
    // it is handed a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.resize(static_cast<std::size_t>(written));
        written = unorm2_normalize(normalizer, text.data(), length, out.data(), written, &status);
    }
    checkICU(status, "normalization failed");
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::u16string canonicalKey(std::u16string_view text) {
    return normalized(text, NormalizationForm::nfc);
}

std::u16string lowercased(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        if (c < 0x80) {
            out.push_back(static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + 0x20 : c));
            continue;
        }
        // Mapping one scalar at a time leaves no context for conditional mappings.
        UChar mapped[8];
        UErrorCode status = U_ZERO_ERROR;
        // The empty locale name selects ICU's root rules, so the process's locale has no effect on
        // the result.
        const int32_t length = u_strToLower(mapped, 8, text.data() + start,
                                            static_cast<int32_t>(i - start), "", &status);
        checkICU(status, "lower-casing failed");
        out.append(reinterpret_cast<const char16_t*>(mapped), static_cast<std::size_t>(length));
    }
    return out;
}

std::u16string capitalized(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    bool wordStart = true;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        const auto scalar = text.substr(start, i - start);
        if (isWhiteSpace(static_cast<char32_t>(c))) {
            out += scalar;
            wordStart = true;
        } else if (wordStart) {
            // Title case can differ from upper case and can grow: U+01C6 gives U+01C5, and U+00DF
            // gives "Ss".
            UChar mapped[8];
            UErrorCode status = U_ZERO_ERROR;
            const int32_t length =
                u_strToTitle(mapped, 8, scalar.data(), static_cast<int32_t>(scalar.size()), nullptr,
                             "", &status);
            checkICU(status, "title-casing failed");
            out.append(reinterpret_cast<const char16_t*>(mapped), static_cast<std::size_t>(length));
            // The first scalar uses up the word start even when it has no case, so "2ND" gives
            // "2nd".
            wordStart = false;
        } else {
            out += lowercased(scalar);
        }
    }
    return out;
}

bool isWhiteSpace(char32_t c) {
    // The property is asked instead of a category because tabs and line feeds are control
    // characters (Cc), not separators.
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool isSpaceSeparatorOrTab(char32_t c) {
    // A tab has category Cc, so the mask alone would miss it.
    return c == U'\t' || (mask(c) & U_GC_ZS_MASK) != 0;
}

bool isPunctuation(char32_t c) {
    // Symbols such as + and $ belong to the S categories and give false.
    return (mask(c) & U_GC_P_MASK) != 0;
}

bool isLetter(char32_t c) {
    return (mask(c) & U_GC_L_MASK) != 0;
}

bool isMark(char32_t c) {
    return (mask(c) & U_GC_M_MASK) != 0;
}

bool isNonspacingMark(char32_t c) {
    // Spacing marks (Mc) such as U+0903 pass isMark but not this test.
    return (mask(c) & U_GC_MN_MASK) != 0;
}

bool isUppercaseLetter(char32_t c) {
    // Lt holds digraphs such as U+01C5, a capital joined to a small letter.
    return (mask(c) & (U_GC_LU_MASK | U_GC_LT_MASK)) != 0;
}

} // namespace Platform
