/*
 * Pins the language table, the trimming of special-token marks and a set of fixed defaults, so
 * that an accidental edit to a constant fails here. The table tests rely on names mapping to codes
 * many-to-one, and the trimming test looks its output up in the same set of codes.
 */
#include "speech/values/Constants.h"

#include <string>

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include "speech/values/Extensions.h"

using Sonalet::Constants;

namespace {

// Counts characters, not bytes, because the punctuation sets mix ASCII with multi-byte UTF-8.
// U8_NEXT moves the index past one whole sequence and yields a negative value for a malformed one,
// which fails the calling test.
std::size_t codePoints(std::string_view text) {
    std::size_t count = 0;
    for (int32_t i = 0; i < static_cast<int32_t>(text.size()); ++count) {
        UChar32 c;
        U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
        EXPECT_GE(c, 0);
    }
    return count;
}

} // namespace

TEST(Constants, LanguageTableHas112NamesFor100Codes) {
    const auto& languages = Constants::languages();
    const auto& codes = Constants::languageCodes();
    EXPECT_EQ(languages.size(), 112u);
    EXPECT_EQ(codes.size(), 100u);
    // Some names share a code, such as "chinese" and "mandarin" for "zh", which is why there are
    // more names than codes.
    const std::pair<const char*, const char*> names[] = {
        {"english", "en"},   {"chinese", "zh"},   {"mandarin", "zh"},       {"romanian", "ro"},
        {"moldavian", "ro"}, {"moldovan", "ro"},  {"haitian creole", "ht"}, {"haitian", "ht"},
        {"javanese", "jw"},  {"hawaiian", "haw"}, {"cantonese", "yue"},     {"burmese", "my"},
        {"myanmar", "my"},   {"castilian", "es"}, {"letzeburgesch", "lb"},  {"nynorsk", "nn"},
    };
    for (const auto& [name, code] : names)
        EXPECT_EQ(languages.at(name), code) << name;
    for (const char* code : {"jw", "haw", "yue", "en", "nn"})
        EXPECT_TRUE(codes.contains(code)) << code;
    // Javanese is listed under "jw" only.
    EXPECT_FALSE(codes.contains("jv"));
    for (const auto code : Constants::languagesWithoutSpaces)
        EXPECT_TRUE(codes.contains(std::string(code))) << code;
}

TEST(Constants, SpecialTokenCharactersFrameLanguageTokens) {
    EXPECT_EQ(Sonalet::trimmingSpecialTokenCharacters("<|en|>"), "en");
    EXPECT_TRUE(
        Constants::languageCodes().contains(Sonalet::trimmingSpecialTokenCharacters("<|en|>")));
    // Trimming leaves "transcribe", which is no code, so the lookup tells language tokens from
    // this one.
    EXPECT_FALSE(Constants::languageCodes().contains(
        Sonalet::trimmingSpecialTokenCharacters("<|transcribe|>")));
}

TEST(Constants, FixedValues) {
    EXPECT_EQ(Constants::defaultWindowSamples, 30 * 16000);
    EXPECT_EQ(Constants::maxTokenContext, 224);
    EXPECT_EQ(Constants::defaultAudioReadFrameSize, 1323000u);
    EXPECT_EQ(Constants::defaultLanguageCode, "en");
    EXPECT_EQ(Constants::defaultRemoteConfigName, "config.json");
    // The nine characters take 13 bytes, so size() would not do here.
    EXPECT_EQ(codePoints(Constants::defaultPrependPunctuations), 9u);
    EXPECT_EQ(codePoints(Constants::defaultAppendPunctuations), 17u);
    EXPECT_EQ(Constants::defaultPrependPunctuations, "\"'\xE2\x80\x9C\xC2\xA1\xC2\xBF([{-");
    EXPECT_TRUE(Constants::defaultAppendPunctuations.starts_with("\"'.\xE3\x80\x82,"));
    EXPECT_TRUE(Constants::defaultAppendPunctuations.ends_with("\xE2\x80\x9D)]}\xE3\x80\x81"));
}
