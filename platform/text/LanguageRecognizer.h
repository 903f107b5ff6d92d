// The dominant language of a text, as far as its writing system tells it, over ICU's script
// property, and the base language of a language code. Pure functions: callable from any thread.
//
// Only the languages written without spaces between words are recognized, since only they need
// a different word split: Japanese "ja", Chinese "zh", Thai "th", Lao "lo", Khmer "km" and
// Burmese "my". Any other text (Latin, Cyrillic, Greek, Arabic, Hangul, ...) and a text without
// letters give none. Each scalar of a script (not the digits, punctuation, spaces and symbols
// that all scripts share) counts once for the language of its script; the language with the most
// wins, scalars of other scripts count for none, and ties go to none, then to the earlier
// language of the list above. Han characters count for Japanese when the text holds any kana
// (Chinese is never written with kana), else for Chinese, reported as "zh" without a script: no
// word split tells simplified from traditional.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Platform {

std::optional<std::string> dominantLanguage(std::u16string_view text);

// The language subtag of a code, lower-cased: "zh" for "zh-Hant", "zh_TW" or "ZH"; the
// code itself when it has no suffix. Callers that decide by language compare this.
std::string baseLanguage(std::string_view code);

} // namespace Platform
