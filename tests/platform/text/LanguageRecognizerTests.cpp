/*
 * Two table tests pin what the text layer says about language, from the text itself and from a
 * language code. The first gives texts to dominantLanguage, which names a language only where one
 * script outweighs the rest and points to it; the second gives codes to baseLanguage. The tables
 * are independent of each other, and toUTF8 serves only to print a failing text.
 */
#include "platform/text/Graphemes.h"
#include "platform/text/LanguageRecognizer.h"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

using Platform::baseLanguage;
using Platform::dominantLanguage;

TEST(LanguageRecognizerTest, DominantLanguageOfTexts) {
    struct Case {
        std::u16string text;
        std::optional<std::string> language;
    };
    // Letters decide, not spaces or digits: three Han against the six of "Python" give none, six
    // Han against the two of "Go" give "zh".
    const Case cases[] = {
        // One script each.
        {u"我们今天去公园散步。", "zh"},
        {u"我們今天去公園散步。", "zh"},
        {u"こんにちは、世界。", "ja"},
        {u"今日は天気がいいです。", "ja"}, // mostly Han, the kana make it Japanese
        {u"カタカナ", "ja"},
        {u"สวัสดีครับ ยินดีต้อนรับ", "th"},
        {u"ສະບາຍດີ", "lo"},
        {u"សួស្តី​ពិភពលោក", "km"},
        {u"မင်္ဂလာပါ", "my"},
        // Scripts of languages written with spaces, and texts without letters.
        {u"Hello, world.", std::nullopt},
        {u"Привет, мир", std::nullopt},
        {u"Γειά σου κόσμε", std::nullopt},
        {u"안녕하세요 세계", std::nullopt},
        {u"مرحبا بالعالم", std::nullopt},
        {u"", std::nullopt},
        {u"  12, 34! ...", std::nullopt},
        // Mixed scripts: the dominant one wins, a tie goes to none.
        {u"我喜欢 Python", std::nullopt},
        {u"我非常喜欢用 Go", "zh"},
        {u"Thai: ภาษาไทยง่าย", "th"},
        {u"ab中文", std::nullopt},
        {u"Emoji 😀 中文字符测试", "zh"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dominantLanguage(c.text), c.language) << Platform::toUTF8(c.text);
}

TEST(LanguageRecognizerTest, BaseLanguageDropsScriptAndRegion) {
    // Both '-' and '_' end the base, its case is lowered, and an empty code stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"zh", "zh"},    {"zh-Hant", "zh"}, {"zh-Hans-CN", "zh"},
        {"zh_TW", "zh"}, {"ja-JP", "ja"},   {"yue-Hant", "yue"},
        {"EN-us", "en"}, {"my", "my"},      {"", ""},
    };
    for (const auto& [code, base] : cases)
        EXPECT_EQ(baseLanguage(code), base) << code;
}
