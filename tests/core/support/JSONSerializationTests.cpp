#include "core/support/JSONSerialization.h"

#include <string>

#include <gtest/gtest.h>

using OndrelCore::bomPreservingJsonObject;
using OndrelCore::JSONParseError;

namespace {
const std::string bom = "\xEF\xBB\xBF";

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}
} // namespace

TEST(JSONSerialization, KeepsEveryMarkInsideStrings) {
    struct Case {
        std::string document;
        std::string key;
        std::string value;
    };
    const std::vector<Case> cases{
        {"{\"k\":\"" + bom + "a\"}", "k", bom + "a"},
        {"{\"" + bom + "k\":\"v\"}", bom + "k", "v"},
        {"{\"k\":\"" + bom + bom + "\"}", "k", bom + bom},
        // A mark after an escaped quote is kept once, not doubled.
        {"{\"k\":\"\\\"" + bom + "x\"}", "k", "\"" + bom + "x"},
        {"{\"k\":\"mid" + bom + "dle" + bom + "\"}", "k", "mid" + bom + "dle" + bom},
    };
    for (const auto& c : cases) {
        const auto json = bomPreservingJsonObject(c.document);
        ASSERT_TRUE(json.contains(c.key)) << c.document;
        EXPECT_EQ(json.at(c.key).get<std::string>(), c.value) << c.document;
        EXPECT_EQ(count(json.dump(), bom), count(c.document, bom));
    }
}

TEST(JSONSerialization, ArraysAndNumbers) {
    const auto json = bomPreservingJsonObject("[\"" + bom + "\", 1, 2.5, null, true]");
    EXPECT_EQ(json[0].get<std::string>(), bom);
    EXPECT_EQ(json[1].get<int>(), 1);
    EXPECT_EQ(json[2].get<double>(), 2.5);
    EXPECT_TRUE(json[3].is_null());
}

TEST(JSONSerialization, BadInputIsAClearError) {
    const std::vector<std::string> bad{
        "",
        "{",
        "{\"k\": }",
        "\"" + bom.substr(0, 2), // a mark cut off by the end
        "{\"k\":\"\xC3\x28\"}",  // not UTF-8
        "{\"k\":\"\xFF\"}",
        std::string(100000, '['), // deep nesting, unterminated
        "{\"a\":1} trailing",
    };
    for (const auto& document : bad)
        EXPECT_THROW(bomPreservingJsonObject(document), JSONParseError) << document.substr(0, 20);
}

TEST(JSONSerialization, DeepButValidNesting) {
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    EXPECT_TRUE(bomPreservingJsonObject(deep).is_array());
}
