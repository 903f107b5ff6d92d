/*
 * Verifies a JSON parser that must keep byte order marks inside strings, report malformed text as
 * a parse error and stop at a fixed nesting depth. Documents are built from small pieces, so the
 * expected value and the input share the same mark. The nesting test also reads a fixture from
 * disk, which it checks for size before use.
 */
#include "core/support/JSONSerialization.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestPaths.h"

using OndrelCore::bomPreservingJsonObject;
using OndrelCore::JSONNestingError;
using OndrelCore::JSONParseError;

namespace {
// The mark takes three bytes in UTF-8, which is why the cut-off case below keeps two of them.
const std::string bom = "\xEF\xBB\xBF";

// Moves on by one byte after a hit, so marks that follow each other directly are counted
// separately.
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
        // Counting marks over the whole dump also catches one that was added or lost outside the
        // value compared above, such as in the key.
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
    // The 100000 brackets go past the nesting limit, yet JSONParseError is expected for them too,
    // so a handler for that type must cover both kinds of failure. The message shows 20 bytes to
    // keep failures readable.
    for (const auto& document : bad)
        EXPECT_THROW(bomPreservingJsonObject(document), JSONParseError) << document.substr(0, 20);
}

TEST(JSONSerialization, RefusesNestingDeeperThanTheLimit) {
    // `depth` times `open`, the inner value, `depth` times `close`.
    const auto nested = [](std::size_t depth, const std::string& open, const std::string& inner,
                           const std::string& close) {
        std::string document;
        for (std::size_t i = 0; i < depth; ++i)
            document += open;
        document += inner;
        for (std::size_t i = 0; i < depth; ++i)
            document += close;
        return document;
    };
    // Arrays and objects count alike.
    const std::string arraysAndObjects = nested(256, "[{\"k\":", "1", "}]");
    // 512 levels are the deepest accepted. The mixed document gets there with 256 repeats, since
    // each opens an array and an object; wrapping it in one more array below makes 513.
    EXPECT_TRUE(bomPreservingJsonObject(nested(512, "[", "", "]")).is_array());
    EXPECT_TRUE(bomPreservingJsonObject(arraysAndObjects).is_array());

    std::ifstream file(std::string(TestPaths::fixturesFolder) +
                       "/hostile/nested-arrays-10000.json");
    const std::string tenThousand{std::istreambuf_iterator<char>(file), {}};
    // 10000 opening and 10000 closing brackets. A missing file would read as empty and fail later
    // for another reason.
    ASSERT_EQ(tenThousand.size(), 20000u);
    // 50 MB of nesting is refused as the parse reaches the limit, without reading it all.
    for (const auto& document : {nested(513, "[", "", "]"), "[" + arraysAndObjects + "]",
                                 tenThousand, std::string(50'000'000, '[')}) {
        // A try block is used because the message is checked as well as the type. An exception of
        // another type escapes and fails the test.
        try {
            bomPreservingJsonObject(document);
            ADD_FAILURE() << "accepted " << document.substr(0, 20);
        } catch (const JSONNestingError& error) {
            EXPECT_STREQ(error.what(), "arrays and objects nested more than 512 levels deep");
        }
    }
}
