/*
 * Checks how a replacement rule read from JSON behaves: which text it replaces, which descriptions
 * give no rule, and that an expression which does not compile throws.
 */
#include "core/tokenizers/StringReplacePattern.h"

#include <gtest/gtest.h>

#include "core/tokenizers/Tokenizer.h"

using namespace OndrelCore;

namespace {
Config config(const char* json) {
    return Config::convertToBinaryDistinctKeys(nlohmann::json::parse(json));
}
} // namespace

TEST(StringReplacePattern, ReplacesPlainTextAndExpressions) {
    struct Case {
        const char* config;
        std::u16string text;
        std::u16string expected;
    };
    // In the third row "$1" stands for what the group matched, so 12 and 3 come back in angle
    // brackets. In the last row both kinds of pattern are given and "String" wins: "x" is replaced
    // and "y" stays.
    const std::vector<Case> cases{
        {R"j({"content": " ", "pattern": {"String": "\u2581"}})j", u"\u2581a\u2581b", u" a b"},
        // Plain search matches canonically equivalent text.
        {R"j({"content": "E", "pattern": {"String": "\u00e9"}})j", u"e\u0301t\u00e9", u"EtE"},
        {R"j({"content": "<$1>", "pattern": {"Regex": "(\\d+)"}})j", u"a12b3", u"a<12>b<3>"},
        {R"j({"content": "-", "pattern": {"String": "x", "Regex": "y"}})j", u"xy", u"-y"},
    };
    for (const auto& c : cases) {
        const auto pattern = StringReplacePattern::from(config(c.config));
        ASSERT_TRUE(pattern) << c.config;
        EXPECT_EQ(pattern->replace(c.text), c.expected) << c.config;
    }
}

TEST(StringReplacePattern, MissingMembersGiveNoPattern) {
    // In turn: no content, content that is not a string, no pattern, and a pattern of an unknown
    // kind. None of them throws.
    for (const char* json :
         {R"j({"pattern": {"String": "a"}})j", R"j({"content": 1, "pattern": {"String": "a"}})j",
          R"j({"content": "a"})j", R"j({"content": "a", "pattern": {"Other": "a"}})j"})
        EXPECT_FALSE(StringReplacePattern::from(config(json))) << json;
}

TEST(StringReplacePattern, ExpressionThatDoesNotCompileRejectsTheConfiguration) {
    try {
        // Empty content still counts as present, so the expression does get compiled.
        StringReplacePattern::from(config(R"j({"content": "", "pattern": {"Regex": "(a"}})j"));
        // Without this line the test would pass if nothing were thrown.
        FAIL() << "no error";
    } catch (const TokenizerConfigurationError& error) {
        EXPECT_STREQ(error.what(), "Cannot build regexp from (a");
    }
}
