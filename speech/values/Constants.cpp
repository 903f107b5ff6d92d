/*
 * Supplies the language tables and the built-in policy that says which device runs which models.
 * Each accessor builds its table on the first call in a function-local static, which C++
 * initialises once even when threads race, and then hands out a reference to that same object. The
 * tables build on each other: the codes are drawn from the name table, and the known models from
 * the policy, so the first call to one may also build the other.
 */
#include "speech/values/Constants.h"

#include <utility>

#include "speech/values/ModelSupportConfig.h"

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

// The built-in policy's groups, from the smallest chips to the largest.
std::vector<DeviceSupport> fallbackDeviceSupports() {
    // The four smallest models, part of every group below. The lists grow from here in steps, so a
    // name added here reaches the groups that build on it; the A12 group spells out the same four
    // by itself.
    const std::vector<std::string> tinyAndBase = {"openai_whisper-tiny", "openai_whisper-tiny.en",
                                                  "openai_whisper-base", "openai_whisper-base.en"};
    // Returns a fresh list of 6 names on each call, so a caller can append to its own without
    // changing another group's.
    const auto upToSmall = [&] {
        auto models = tinyAndBase;
        models.insert(models.end(), {"openai_whisper-small", "openai_whisper-small.en"});
        return models;
    };
    // The quantized large models that the phone and tablet chips from A15 on can run.
    const auto withCompressedLarge = [&] {
        // The 6 names up to small plus 8 compressed ones, 14 in all, used by both the A15 and the
        // A16 group. Each large name here carries a size suffix.
        auto models = upToSmall();
        models.insert(models.end(),
                      {"openai_whisper-large-v2_949MB", "openai_whisper-large-v2_turbo_955MB",
                       "openai_whisper-large-v3_947MB", "openai_whisper-large-v3_turbo_954MB",
                       "distil-whisper_distil-large-v3_594MB",
                       "distil-whisper_distil-large-v3_turbo_600MB",
                       "openai_whisper-large-v3-v20240930_626MB",
                       "openai_whisper-large-v3-v20240930_turbo_632MB"});
        return models;
    };
    // Pairs a default with its supported list and leaves the third part of ModelSupport empty. In
    // each group below the default is also in the supported list; keep it so when changing either.
    const auto models = [](std::string defaultModel, std::vector<std::string> supported) {
        return ModelSupport{std::move(defaultModel), std::move(supported), {}};
    };

    // 6 + 7 = 13 names. Unlike the later chips, this group has no turbo variant, and it has the
    // v20240930 model only in its 626MB form.
    auto m1 = upToSmall();
    m1.insert(m1.end(), {"openai_whisper-large-v2", "openai_whisper-large-v2_949MB",
                         "openai_whisper-large-v3", "openai_whisper-large-v3_947MB",
                         "distil-whisper_distil-large-v3", "distil-whisper_distil-large-v3_594MB",
                         "openai_whisper-large-v3-v20240930_626MB"});
    // 6 + 16 = 22 names, which include every name of the other groups. That matches the 22 known
    // models promised in the header, so a name added to another group but not here changes that
    // count.
    auto m2AndLater = upToSmall();
    m2AndLater.insert(
        m2AndLater.end(),
        {"openai_whisper-large-v2", "openai_whisper-large-v2_949MB",
         "openai_whisper-large-v2_turbo", "openai_whisper-large-v2_turbo_955MB",
         "openai_whisper-large-v3", "openai_whisper-large-v3_947MB",
         "openai_whisper-large-v3_turbo", "openai_whisper-large-v3_turbo_954MB",
         "distil-whisper_distil-large-v3", "distil-whisper_distil-large-v3_594MB",
         "distil-whisper_distil-large-v3_turbo", "distil-whisper_distil-large-v3_turbo_600MB",
         "openai_whisper-large-v3-v20240930", "openai_whisper-large-v3-v20240930_turbo",
         "openai_whisper-large-v3-v20240930_626MB",
         "openai_whisper-large-v3-v20240930_turbo_632MB"});

    // An identifier is either a whole one, such as "iPad13,4", or a bare family, such as "Mac14".
    // Families can be split: "iPad15,7" and "iPad16,1" belong to the A16 group, while bare
    // "iPad15" and "iPad16" stand later, under M2. As plain text, "iPad13,1" (A14) also begins
    // "iPad13,16" (M1), and "iPad14,1" (A15) begins "iPad14,10" (M2). Check such overlaps before
    // adding, shortening or reordering entries.
    return {
        {"A12, A13, S9, S10",
         {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
         models("openai_whisper-tiny", {"openai_whisper-base", "openai_whisper-base.en",
                                        "openai_whisper-tiny", "openai_whisper-tiny.en"})},
        {"A16, A17 Pro, A18",
         {"iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
         models("openai_whisper-base", withCompressedLarge())},
        {"M1",
         {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4",
          "MacBookAir10,1", "Macmini9,1",     "iMac21,1",       "iMac21,2",       "Mac13",
          "iPad13,4",       "iPad13,5",       "iPad13,6",       "iPad13,7",       "iPad13,8",
          "iPad13,9",       "iPad13,10",      "iPad13,11",      "iPad13,16",      "iPad13,17"},
         models("openai_whisper-large-v3-v20240930_626MB", std::move(m1))},
        {"M2, M3, M4",
         {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8",
          "iPad14,9", "iPad14,10", "iPad14,11", "iPad15", "iPad16"},
         models("openai_whisper-large-v3-v20240930", std::move(m2AndLater))},
        {"A14",
         {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"},
         models("openai_whisper-base", upToSmall())},
        {"A15",
         {"iPhone14", "iPad14,1", "iPad14,2"},
         models("openai_whisper-base", withCompressedLarge())},
    };
}

} // namespace

// Maps from name to code only. Several names may share a code, as "chinese" and "mandarin" both
// give "zh", so there is no single way back from a code to a name.
const std::unordered_map<std::string, std::string>& Constants::languages() {
    static const auto table = [] {
        std::unordered_map<std::string, std::string> names;
        // emplace keeps the first entry if a name is listed twice, so a repeated row further down
        // would be ignored and not override the earlier one.
        for (const auto& [name, code] : languageTable)
            names.emplace(name, code);
        return names;
    }();
    return table;
}

const std::unordered_set<std::string>& Constants::languageCodes() {
    static const auto codes = [] {
        std::unordered_set<std::string> distinct;
        // The set folds the 112 rows into 100 codes: "burmese" and "myanmar" both insert "my",
        // which is stored once. languages() must never call back into this function, since
        // re-entering a static while it is being initialised is undefined.
        for (const auto& [name, code] : languages())
            distinct.insert(code);
        return distinct;
    }();
    return codes;
}

const ModelSupportConfig& Constants::fallbackModelSupportConfig() {
    // The header only forward-declares ModelSupportConfig, so the object is built here, where the
    // full type is included. The device groups are assembled for this one construction and not
    // kept separately.
    static const ModelSupportConfig config("sonalet-coreml-fallback", "0.4",
                                           fallbackDeviceSupports(), false);
    return config;
}

const std::vector<std::string>& Constants::knownModels() {
    // A copy of the policy's list, made once. Later calls return the same vector, so references to
    // it stay valid while the program runs.
    static const std::vector<std::string> models = fallbackModelSupportConfig().knownModels;
    return models;
}

} // namespace Sonalet
