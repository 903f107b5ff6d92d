// Unicode normalization forms, canonical keys, case mapping and the character properties the
// tokenizers test, over ICU. Pure functions: callable from any thread.
//
// Texts that are canonically equivalent (U+00E9 and U+0065 U+0301) have the same canonical key,
// their NFC form; maps that compare text up to canonical equivalence are keyed by it.
#pragma once

#include <string>
#include <string_view>

namespace Platform {

enum class NormalizationForm { nfc, nfd, nfkc, nfkd };

std::u16string normalized(std::u16string_view text, NormalizationForm form);

// The NFC form: equal for exactly the canonically equivalent texts.
std::u16string canonicalKey(std::u16string_view text);

// The full lower-case mapping of each scalar on its own (no locale, no context): U+0130 gives
// U+0069 U+0307, and a capital sigma always gives U+03C3.
std::u16string lowercased(std::u16string_view text);
// Each word (a run between white space) with its first scalar in title case and the rest lower
// case: "whisper" gives "Whisper", "gpt2" gives "Gpt2".
std::u16string capitalized(std::u16string_view text);

// Character properties of one scalar.
bool isWhiteSpace(char32_t c);          // White_Space: spaces, tabs and line breaks
bool isSpaceSeparatorOrTab(char32_t c); // general category Zs, and U+0009
bool isPunctuation(char32_t c);         // general categories Pc, Pd, Ps, Pe, Pi, Pf, Po
bool isLetter(char32_t c);              // general categories L*
bool isMark(char32_t c);                // general categories M*
bool isNonspacingMark(char32_t c);      // general category Mn (accents and other diacritics)
bool isUppercaseLetter(char32_t c);     // general categories Lu and Lt

} // namespace Platform
