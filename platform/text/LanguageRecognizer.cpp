/*
 * Tells a text's language by tallying its scalars per script and picking the highest tally.
 * countScripts does the counting and settles which language the Han characters belong to, then
 * dominantLanguage compares the tallies. baseLanguage stands apart from these and works on
 * language codes, not on texts.
 */
#include "platform/text/LanguageRecognizer.h"

#include <array>
#include <cstddef>

#include <unicode/uscript.h>
#include <unicode/utf16.h>

#include "platform/text/ICU.h"

namespace Platform {

namespace {

// The recognized languages, in the order that breaks ties.
enum Language : std::size_t { japanese, chinese, thai, lao, khmer, burmese, languageCount };

// Indexed by Language, so both lists must keep the same order.
constexpr std::array<const char*, languageCount> languageCodes{"ja", "zh", "th", "lo", "km", "my"};

struct ScriptCounts {
    std::size_t han = 0;
    std::size_t kana = 0;
    std::array<std::size_t, languageCount> byLanguage{};
    std::size_t other = 0;
};

ScriptCounts countScripts(std::u16string_view text) {
    ScriptCounts counts;
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(c, &status);
        checkICU(status, "script lookup failed");
        switch (script) {
        case USCRIPT_COMMON:
        case USCRIPT_INHERITED:
        case USCRIPT_UNKNOWN:
            break;
        case USCRIPT_HAN:
            ++counts.han;
            break;
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
        case USCRIPT_KATAKANA_OR_HIRAGANA:
            ++counts.kana;
            break;
        case USCRIPT_THAI:
            ++counts.byLanguage[thai];
            break;
        case USCRIPT_LAO:
            ++counts.byLanguage[lao];
            break;
        case USCRIPT_KHMER:
            ++counts.byLanguage[khmer];
            break;
        case USCRIPT_MYANMAR:
            ++counts.byLanguage[burmese];
            break;
        default:
            ++counts.other;
            break;
        }
    }
    // Han can be assigned only after the whole text is read, because the first kana may come last.
    // Two Han and one hiragana give Japanese 3 and Chinese 0; without the hiragana Chinese gets 2.
    if (counts.kana > 0)
        counts.byLanguage[japanese] = counts.kana + counts.han;
    else
        counts.byLanguage[chinese] = counts.han;
    return counts;
}

} // namespace

std::optional<std::string> dominantLanguage(std::u16string_view text) {
    const ScriptCounts counts = countScripts(text);
    std::optional<std::string> dominant;
    // Starting from the count of other scripts and asking for strictly more makes ties go to none:
    // two Han against two Latin letters give no language, three against two give "zh". A text of
    // digits and spaces leaves the tallies at 0 and also gives none.
    std::size_t most = counts.other;
    for (std::size_t language = 0; language < languageCount; ++language) {
        if (counts.byLanguage[language] > most) {
            most = counts.byLanguage[language];
            dominant = languageCodes[language];
        }
    }
    return dominant;
}

std::string baseLanguage(std::string_view code) {
    // Without a separator find_first_of returns npos, and substr then takes the whole code.
    std::string base(code.substr(0, code.find_first_of("-_")));
    for (char& c : base)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return base;
}

} // namespace Platform
