/*
 * Offers the language table in two shapes: a map from language name to code, and the set of
 * distinct codes drawn from that map. Both are built on first use and then returned by reference
 * for the rest of the program. The code set reads the map, so asking for the codes first builds
 * the map as well.
 */
#include "speech/Constants.h"

#include <utility>

namespace Sonalet {
namespace {

// Name and code in the order of their definition: one distinct code for each of the first 100
// rows, then further names for codes already listed.
constexpr std::pair<std::string_view, std::string_view> languageTable[] = {
    {"english", "en"},        {"chinese", "zh"},     {"german", "de"},        {"spanish", "es"},
    {"russian", "ru"},        {"korean", "ko"},      {"french", "fr"},        {"japanese", "ja"},
    {"portuguese", "pt"},     {"turkish", "tr"},     {"polish", "pl"},        {"catalan", "ca"},
    {"dutch", "nl"},          {"arabic", "ar"},      {"swedish", "sv"},       {"italian", "it"},
    {"indonesian", "id"},     {"hindi", "hi"},       {"finnish", "fi"},       {"vietnamese", "vi"},
    {"hebrew", "he"},         {"ukrainian", "uk"},   {"greek", "el"},         {"malay", "ms"},
    {"czech", "cs"},          {"romanian", "ro"},    {"danish", "da"},        {"hungarian", "hu"},
    {"tamil", "ta"},          {"norwegian", "no"},   {"thai", "th"},          {"urdu", "ur"},
    {"croatian", "hr"},       {"bulgarian", "bg"},   {"lithuanian", "lt"},    {"latin", "la"},
    {"maori", "mi"},          {"malayalam", "ml"},   {"welsh", "cy"},         {"slovak", "sk"},
    {"telugu", "te"},         {"persian", "fa"},     {"latvian", "lv"},       {"bengali", "bn"},
    {"serbian", "sr"},        {"azerbaijani", "az"}, {"slovenian", "sl"},     {"kannada", "kn"},
    {"estonian", "et"},       {"macedonian", "mk"},  {"breton", "br"},        {"basque", "eu"},
    {"icelandic", "is"},      {"armenian", "hy"},    {"nepali", "ne"},        {"mongolian", "mn"},
    {"bosnian", "bs"},        {"kazakh", "kk"},      {"albanian", "sq"},      {"swahili", "sw"},
    {"galician", "gl"},       {"marathi", "mr"},     {"punjabi", "pa"},       {"sinhala", "si"},
    {"khmer", "km"},          {"shona", "sn"},       {"yoruba", "yo"},        {"somali", "so"},
    {"afrikaans", "af"},      {"occitan", "oc"},     {"georgian", "ka"},      {"belarusian", "be"},
    {"tajik", "tg"},          {"sindhi", "sd"},      {"gujarati", "gu"},      {"amharic", "am"},
    {"yiddish", "yi"},        {"lao", "lo"},         {"uzbek", "uz"},         {"faroese", "fo"},
    {"haitian creole", "ht"}, {"pashto", "ps"},      {"turkmen", "tk"},       {"nynorsk", "nn"},
    {"maltese", "mt"},        {"sanskrit", "sa"},    {"luxembourgish", "lb"}, {"myanmar", "my"},
    {"tibetan", "bo"},        {"tagalog", "tl"},     {"malagasy", "mg"},      {"assamese", "as"},
    {"tatar", "tt"},          {"hawaiian", "haw"},   {"lingala", "ln"},       {"hausa", "ha"},
    {"bashkir", "ba"},        {"javanese", "jw"},    {"sundanese", "su"},     {"cantonese", "yue"},
    {"burmese", "my"},        {"valencian", "ca"},   {"flemish", "nl"},       {"haitian", "ht"},
    {"letzeburgesch", "lb"},  {"pushto", "ps"},      {"panjabi", "pa"},       {"moldavian", "ro"},
    {"moldovan", "ro"},       {"sinhalese", "si"},   {"castilian", "es"},     {"mandarin", "zh"},
};

} // namespace

// Several names may share a code: both "spanish" and "castilian" give "es". The map therefore
// answers from name to code, and a code does not lead back to one name.
const std::unordered_map<std::string, std::string>& Constants::languages() {
    // A function-local static is initialized once even when several threads arrive together, and
    // later calls reuse the finished map.
    static const auto table = [] {
        std::unordered_map<std::string, std::string> names;
        // The table holds string views; emplace builds the owning strings in place, which a plain
        // insert of the pair would not convert implicitly.
        for (const auto& [name, code] : languageTable)
            names.emplace(name, code);
        return names;
    }();
    return table;
}

// Smaller than the map, because further names for a listed code add nothing: "burmese" and
// "myanmar" together leave a single "my".
const std::unordered_set<std::string>& Constants::languageCodes() {
    static const auto codes = [] {
        std::unordered_set<std::string> distinct;
        // Building from languages() keeps one source for both lookups. languages() must not call
        // back here, as that would re-enter a static still being initialized.
        for (const auto& [name, code] : languages())
            distinct.insert(code);
        return distinct;
    }();
    return codes;
}

} // namespace Sonalet
