// Every normalizer kind built through the factory, with the factory's rejections.
#include "core/tokenizers/Normalizer.h"

#include "StageTestSupport.h"

using namespace OndrelCore;
using StageTestSupport::config;
using StageTestSupport::rejection;

// Each kind is checked through its JSON form, so a case covers both how the factory reads the
// members and how the built normalizer rewrites text. Members left out of a case show the
// defaults: plain "Bert" cleans, lowercases, strips accents and spaces out Chinese characters.
TEST(Normalizer, EachKindRewritesItsText) {
    struct Case {
        const char* config;
        std::u16string text;
        std::u16string expected;
    };
    const std::vector<Case> cases{
        {R"({"type": "Bert"})", u"H\u00e9llo\tWorld \u4e2d\u6587", u"hello world  \u4e2d  \u6587 "},
        {R"({"type": "BertNormalizer"})", u"a\r\nb", u"a b"},
        {R"({"type": "Bert"})", std::u16string(u"a\0b", 3), std::u16string(u"a\0b", 3)},
        {R"({"type": "Bert", "lowercase": false})", u"H\u00e9llo", u"H\u00e9llo"},
        {R"({"type": "Bert", "lowercase": false, "strip_accents": true})", u"H\u00e9llo", u"Hello"},
        // After stripping accents the text stays decomposed.
        {R"({"type": "Bert"})", u"\ud55c", u"\u1112\u1161\u11ab"},
        {R"({"type": "Bert", "clean_text": false, "handle_chinese_chars": false})", u"\t\u4e2d",
         u"\t\u4e2d"},
        {R"({"type": "Precompiled"})", u"a\u200bb", u"a b"},
        {R"({"type": "Precompiled"})", std::u16string(u"\u0001a\0\u007f", 4),
         std::u16string(u"a\0", 2)},
        {R"({"type": "Precompiled"})", u"\uff46\uff55\uff4c\uff4c", u"full"},
        {R"({"type": "Precompiled"})", u"a\uff5eb", u"a\uff5eb"},
        {R"({"type": "Precompiled"})", u"\uff5ea\uff5e\uff5e\uff41\uff5e", u"a\uff5ea"},
        {R"({"type": "Precompiled"})", u"\uff5e\uff5e", u""},
        {R"({"type": "StripAccents"})", u"\u00e9t\u00e9 A\u030a", u"ete A"},
        {R"({"type": "StripAccents"})", u"\ufb01", u"\ufb01"},
        {R"({"type": "Strip"})", u"  hi \n", u"hi"},
        {R"({"type": "Strip", "strip_left": false})", u"  hi \n", u"  hi"},
        {R"({"type": "Strip", "stripRight": false})", u" \u3000hi ", u"hi "},
        {R"({"type": "Strip"})", u" \t ", u""},
        {R"({"type": "Prepend", "prepend": "\u2581"})", u"hello", u"\u2581hello"},
        {R"({"type": "Prepend"})", u"hello", u"hello"},
        {R"({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})", u"a b",
         u"a\u2581b"},
        {R"({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})", u"a   b", u"a b"},
        {R"({"type": "Replace", "content": "x"})", u"a b", u"a b"},
        {R"({"type": "Lowercase"})", u"\u00c0B \u0130\u03a3", u"\u00e0b i\u0307\u03c3"},
        {R"({"type": "NFD"})", u"\u00e9", u"e\u0301"},
        {R"({"type": "NFC"})", u"e\u0301", u"\u00e9"},
        {R"({"type": "NFKD"})", u"\ufb01\u00e9", u"fie\u0301"},
        {R"({"type": "NFKC"})", u"\ufb01e\u0301", u"fi\u00e9"},
        {R"({"type": "Sequence", "normalizers": [{"prepend": "x"}, {"type": "NFKD"},
             {"type": "StripAccents"}, {"type": "Lowercase"}]})",
         u"\u00c9COLE", u"ecole"},
        {R"({"type": "Sequence", "normalizers": []})", u"A", u"A"},
    };
    for (const auto& c : cases) {
        const auto normalizer = NormalizerFactory::fromConfig(config(c.config));
        // A null normalizer must end the test here, because the next line dereferences it; a mere
        // wrong result lets the remaining cases run.
        ASSERT_TRUE(normalizer) << c.config;
        EXPECT_EQ((*normalizer)(c.text), c.expected) << c.config;
    }
}

// No configuration, no "type" and a "type" that is not a string all give a null result instead of
// an exception, which is what lets a sequence pass over such a member.
TEST(Normalizer, FactoryBuildsNothingWithoutAType) {
    EXPECT_FALSE(NormalizerFactory::fromConfig(std::nullopt));
    EXPECT_FALSE(NormalizerFactory::fromConfig(config(R"({"lowercase": true})")));
    EXPECT_FALSE(NormalizerFactory::fromConfig(config(R"({"type": 3})")));
}

TEST(Normalizer, FactoryRejectsUnknownKindsAndMissingMembers) {
    // An empty "type" is still a string, so it is rejected as unknown rather than ignored, and
    // names are case-sensitive. The bad member of a Sequence and the broken expression both fail
    // while the factory builds, before any text is seen.
    const std::vector<std::pair<const char*, std::string>> cases{
        {R"({"type": "Casefold"})", "Unsupported Normalizer type: Casefold"},
        {R"({"type": ""})", "Unsupported Normalizer type: "},
        {R"({"type": "nfc"})", "Unsupported Normalizer type: nfc"},
        {R"({"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Nope"}]})",
         "Unsupported Normalizer type: Nope"},
        {R"({"type": "Sequence"})", "No normalizers in Sequence"},
        {R"({"type": "Sequence", "normalizers": {"type": "NFC"}})", "No normalizers in Sequence"},
        {R"({"type": "Replace", "pattern": {"Regex": "("}, "content": ""})",
         "Cannot build regexp from ("},
    };
    for (const auto& [json, message] : cases)
        EXPECT_EQ(rejection([&] { NormalizerFactory::fromConfig(config(json)); }), message) << json;
}
