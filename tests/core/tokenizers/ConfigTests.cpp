/*
 * Exercises Config, the dynamically typed value that JSON configuration is turned into. JSON text
 * reaches it by two routes that differ: convertToBinaryDistinctKeys, wrapped by parsed(), stores
 * true and false as the integers 1 and 0, while the nlohmann get<Config>() route keeps them
 * Boolean. Typed accessors then read the value and report a wrong kind with nullopt or a null
 * pointer instead of throwing. Equality, hashing and description are tied to those kinds, so a
 * change to how one kind is stored or read tends to show in several tests at once.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "core/support/ContractError.h"
#include "core/support/JSONSerialization.h"
#include "core/tokenizers/Config.h"

using OndrelCore::Config;
using Kind = Config::Kind;
using json = nlohmann::json;

namespace {
// Takes the route that turns Booleans into integers, so expectations built on it must not look for
// Kind::boolean. Malformed text makes json::parse throw before any Config exists.
Config parsed(const char* text) {
    return Config::convertToBinaryDistinctKeys(json::parse(text));
}
} // namespace

TEST(Config, MemberLookupTriesTheNameThenItsSnakeCase) {
    // The exact name wins when it is present, so "bosToken" finds "camel" and not "snake".
    // "BOSToken" is not a key, and its snake-case form is "bostoken" because a run of capitals is
    // not split, which leads to "run".
    const Config both = parsed(R"({"bos_token": "snake", "bosToken": "camel", "bostoken": "run"})");
    EXPECT_EQ(both["bosToken"].string(), u"camel");
    EXPECT_EQ(both["BOSToken"].string(), u"run");
    const Config snakeOnly = parsed(R"({"bos_token": "snake", "nothing": null})");
    EXPECT_EQ(snakeOnly["bosToken"].string(), u"snake");
    EXPECT_TRUE(snakeOnly["eosToken"].isNull());
    EXPECT_TRUE(snakeOnly["nothing"].isNull());
    // A dictionary answers a missing member with a null Config, whereas a value that is not a
    // dictionary answers nullopt. Subscripting flattens both to null, so only member() can tell
    // the two apart.
    EXPECT_EQ(snakeOnly.member("eosToken"), Config());
    EXPECT_EQ(Config(3).member("x"), std::nullopt);
    EXPECT_TRUE(Config(3)["x"].isNull());
    EXPECT_EQ(parsed(R"({"a": {"b": [1, 2]}})")["a"]["b"].array()->size(), 2u); // on a temporary
}

TEST(Config, UncamelCase) {
    struct Case {
        std::u16string in, out;
    };
    // An underscore goes in where a capital follows a character that is not a capital. "unkTOKEN"
    // therefore gets one before the T only, "BOSToken" gets none, and the digit in "x2Y" counts as
    // a non-capital. An existing underscore does not stop the insertion, hence the double one from
    // "_Foo". Lowercasing may lengthen the text: U+0130 becomes i followed by U+0307.
    for (const auto& c : std::vector<Case>{{u"bosToken", u"bos_token"},
                                           {u"addPrefixSpace", u"add_prefix_space"},
                                           {u"Leading", u"leading"},
                                           {u"unkTOKEN", u"unk_token"},
                                           {u"BOSToken", u"bostoken"},
                                           {u"x2Y", u"x2_y"},
                                           {u"_Foo", u"__foo"},
                                           {u"caf\u00C9", u"caf_\u00E9"},
                                           {u"a\u0130", u"a_i\u0307"}})
        EXPECT_EQ(Config::uncamelCase(c.in).value(), c.out);
}

TEST(Config, ConvertsParsedJson) {
    const Config c = parsed(
        R"({"t": true, "f": false, "whole": 3.0, "exp": 1e2, "half": 0.5, "tenth": 0.1, "big": 1e300,
            "n": null, "s": "x", "neg": -7, "u": 18446744073709551615})");
    // The kind is integer even though the JSON said true; boolean() still gives true because it
    // reads the integer 1 as such.
    EXPECT_EQ(c["t"].kind(), Kind::integer);
    EXPECT_EQ(c["t"].integer(), 1);
    EXPECT_EQ(c["t"].boolean(), true);
    EXPECT_EQ(c["f"].integer(), 0);
    // Numbers are sorted by value and not by spelling: 3.0 and 1e2 have no fraction and fit a
    // signed 64-bit integer, so they become integers.
    EXPECT_EQ(c["whole"].integer(), 3);
    EXPECT_EQ(c["exp"].integer(), 100);
    EXPECT_EQ(c["neg"].integer(), -7);
    EXPECT_EQ(c["half"].floating(), 0.5f);
    EXPECT_EQ(c["tenth"].kind(), Kind::floating);
    EXPECT_EQ(c["tenth"].floating(), 0.1f);
    // 1e300 is whole but far beyond 64 bits, and 18446744073709551615 is 2^64 - 1, above the
    // signed maximum of 2^63 - 1. Both fall back to floating instead of wrapping round.
    EXPECT_EQ(c["big"].kind(), Kind::floating);
    EXPECT_EQ(c["u"].kind(), Kind::floating);
    EXPECT_EQ(c["n"].kind(), Kind::null);
    EXPECT_EQ(c["s"].string(), u"x");

    // Keys that differ only in normalization stay apart.
    const Config keys = parsed("{\"\xC3\xA9\": 1, \"e\xCC\x81\": 2}");
    EXPECT_EQ(keys.dictionary()->size(), 2u);
    EXPECT_EQ(keys[u"e\u0301"].integer(), 2);
    EXPECT_EQ(keys[u"\u00E9"].integer(), 1);
}

TEST(Config, TypedAccessors) {
    // Widening goes one way here: an integer can be read as a float, but 2.5 is not truncated to
    // 2.
    EXPECT_EQ(Config(2).floating(), 2.0f);
    EXPECT_EQ(Config(2.5).integer(), std::nullopt);
    EXPECT_EQ(Config(u"a").integer(), std::nullopt);
    EXPECT_EQ(Config(2).string(), std::nullopt);
    // These accessors return pointers, null for another kind, so callers must test the kind or the
    // pointer before dereferencing.
    EXPECT_EQ(Config(2).array(), nullptr);
    EXPECT_EQ(Config(2).dictionary(), nullptr);

    struct BooleanCase {
        Config value;
        std::optional<bool> expected;
    };
    // Among integers only 1 reads as true, so 2 is false and not an error. Strings are matched
    // without regard to case against the long, one-letter and digit forms. Other strings, floats
    // and null have no Boolean reading, which is different from false.
    for (const auto& c : std::vector<BooleanCase>{{true, true},
                                                  {1, true},
                                                  {2, false},
                                                  {0, false},
                                                  {u"TRUE", true},
                                                  {u"t", true},
                                                  {u"1", true},
                                                  {u"False", false},
                                                  {u"F", false},
                                                  {u"0", false},
                                                  {u"yes", std::nullopt},
                                                  {1.0f, std::nullopt},
                                                  {Config(), std::nullopt}})
        EXPECT_EQ(c.value.boolean(), c.expected) << c.value.description();

    // The array form holds the text first and the id second, while the resulting pair holds the id
    // first. The ids are unsigned, so -2 is refused, as are swapped elements and a third element.
    EXPECT_EQ(Config::array({u"<s>", 2}).token(),
              (std::pair<std::uint64_t, std::u16string>{2, u"<s>"}));
    EXPECT_EQ(Config::array({2, u"<s>"}).token(), std::nullopt);
    EXPECT_EQ(Config::array({u"<s>", 2, 3}).token(), std::nullopt);
    EXPECT_EQ(Config::array({u"<s>", -2}).token(), std::nullopt);
    EXPECT_EQ(Config::token(5, u"x").token(), (std::pair<std::uint64_t, std::u16string>{5, u"x"}));

    // Elements that are not strings are dropped silently. An array without strings gives an empty
    // list, and only a value that is not an array gives nullopt.
    EXPECT_EQ(Config::array({u"a", 1, u"b"}).get(), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(Config::array({1}).get(), std::vector<std::u16string>{});
    EXPECT_EQ(Config(u"a").get(), std::nullopt);
}

TEST(Config, EqualityAcrossKinds) {
    struct Case {
        Config a, b;
        bool equal;
    };
    // A Boolean is compared with what boolean() reads from the other side: false equals 2 and -1,
    // while "yes", having no reading, equals neither true nor false. Integers meet floats as
    // 32-bit floats, where 16777217 (2^24 + 1) rounds to 16777216. Strings compare by code units,
    // without normalization.
    const std::vector<Case> cases{
        {true, 1, true},
        {true, u"T", true},
        {false, 2, true},
        {false, -1, true},
        {false, 1, false},
        {true, u"yes", false},
        {false, u"yes", false},
        {true, 1.0f, false},
        {u"1", 1, false},
        {3, 3.0f, true},
        {16777217, 16777216.0f, true}, // compared as 32-bit floats
        {std::nan(""), std::nan(""), false},
        {0.0f, -0.0f, true},
        {Config(), Config(), true},
        {Config(), 0, false},
        {Config::token(1, u"a"), Config::token(1, u"a"), true},
        {Config::token(1, u"a"), Config::array({1, u"a"}), false},
        {Config::array({1, 2}), Config::array({1, 2.0f}), true},
        {Config::array({1}), Config::array({1, 2}), false},
        {Config::dictionaryLiteral({{u"a", 1}}), Config::dictionaryLiteral({{u"a", true}}), true},
        {Config::dictionaryLiteral({{u"a", 1}}), Config::dictionaryLiteral({{u"b", 1}}), false},
        {u"\u00E9", u"e\u0301", false},
    };
    // Both directions are checked because mixed kinds could be handled on one side only.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
        EXPECT_EQ(c.b == c.a, c.equal) << c.b.description() << " vs " << c.a.description();
    }
}

TEST(Config, HashingFollowsTheValue) {
    const auto h = [](const Config& c) { return c.hashValue(); };
    EXPECT_EQ(h(parsed(R"({"a": 1, "b": [2, "x"]})")), h(parsed(R"({"b": [2, "x"], "a": 1})")));
    // The keys and the set of values are the same on both sides; only the pairing differs. The
    // hash must therefore mix each key with its own value before combining entries in a way that
    // ignores order.
    EXPECT_NE(h(Config::dictionaryLiteral({{u"a", 1}, {u"b", 2}})),
              h(Config::dictionaryLiteral({{u"a", 2}, {u"b", 1}})));
    // The two zeros compare equal though their bits differ, so hashing the raw bits would split
    // them.
    EXPECT_EQ(h(0.0f), h(-0.0f));
    EXPECT_NE(h(Config(1)), h(Config(true))); // equal, but kinds hash apart: never a hash key
    EXPECT_NE(h(Config::array({1, 2})), h(Config::array({2, 1})));
}

TEST(Config, Description) {
    struct Case {
        Config value;
        std::string text;
    };
    // Floats print with the fewest digits that identify the 32-bit value, and whole ones keep ".0"
    // to stay distinct from integers. Plain notation runs from 0.0001 up to 16777216 (2^24) in
    // these cases, with exponents outside that. Quotes inside strings are not escaped, so the text
    // is for reading and cannot be parsed back.
    const std::vector<Case> cases{
        {u"a \"q\"", "\"a \"q\"\""},
        {-5, "-5"},
        {true, "true"},
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {-2.5f, "-2.5"},
        {100.0f, "100.0"},
        {16777216.0f, "16777216.0"},
        {16777218.0f, "1.6777218e+07"},
        {0.0001f, "0.0001"},
        {0.00001f, "1e-05"},
        {1.5e-7f, "1.5e-07"},
        {1e20f, "1e+20"},
        {-0.0f, "-0.0"},
        {Config(), "null"},
        {Config::token(7, u"x"), "(7, x)"},
        {Config::array({1, u"b"}), "[[1, \"b\"]]"},
        {Config::array({}), "[[]]"},
        {Config::dictionaryLiteral({{u"k", Config::array({true})}}), "{[k: [[true]]]}"},
        {Config::dictionaryLiteral({}), "{[:]}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.description(), c.text);
}

TEST(Config, LiteralsAndRepeatedKeys) {
    // The later of two equal keys wins and the size counts it once. Narrow strings are taken as
    // UTF-8, so the bytes E2 96 81 become U+2581.
    const Config c = Config::dictionaryLiteral({{u"a", 1}, {u"a", 2}, {u"b", "utf8 \xE2\x96\x81"}});
    EXPECT_EQ(c.dictionary()->size(), 2u);
    EXPECT_EQ(c["a"].integer(), 2);
    EXPECT_EQ(c["b"].string(), u"utf8 \u2581");
    EXPECT_EQ(Config(0.1).floating(), 0.1f);
    // 2^63 is one more than the largest signed 64-bit integer, so construction throws where a cast
    // would turn it negative.
    EXPECT_THROW(Config(std::uint64_t{1} << 63), OndrelCore::ContractError);
}

TEST(Config, EncodesAndDecodes) {
    const Config value = Config::dictionaryLiteral(
        {{u"tok", Config::token(3, u"x")}, {u"f", 0.1f}, {u"b", true}, {u"n", Config()}});
    // A token is written as id then text, the reverse of the array form that token() accepts. The
    // float is written as 0.1 and not as its widened double value, and nlohmann's default object
    // sorts the keys.
    const json encoded = value;
    EXPECT_EQ(encoded.dump(), R"({"b":true,"f":0.1,"n":null,"tok":[3,"x"]})");
    EXPECT_EQ(encoded.get<Config>(), value);
    EXPECT_EQ(encoded.get<Config>()["b"].kind(), Kind::boolean); // decoding keeps Booleans

    // Decoding takes a number followed by a string as a token; the swapped pair and a pair of
    // numbers stay arrays.
    EXPECT_EQ(json::parse(R"([3, "x"])").get<Config>().kind(), Kind::token);
    EXPECT_EQ(json::parse(R"(["x", 3])").get<Config>().kind(), Kind::array);
    const Config twoNumbers = json::parse("[1, 2]").get<Config>();
    EXPECT_EQ(twoNumbers.kind(), Kind::array);
    EXPECT_EQ((*twoNumbers.array())[1].kind(), Kind::integer);
    EXPECT_EQ(json::parse("{}").get<Config>(), Config::dictionaryLiteral({}));
    EXPECT_EQ(json::parse("2.5").get<Config>().kind(), Kind::floating);
}

TEST(Config, RefusesTreesNestedDeeperThanTheJsonReaderAllows) {
    // `depth` arrays, one inside the other, built without the reader.
    const auto nested = [](int depth) {
        // The innermost array is empty and counts as level one, so the loop wraps it depth - 1
        // times. json::array is spelled out to force one new level on each pass.
        json tree = json::array();
        for (int i = 1; i < depth; ++i)
            tree = json::array({std::move(tree)});
        return tree;
    };
    EXPECT_EQ(Config::convertToBinaryDistinctKeys(nested(512)).kind(), Kind::array);
    EXPECT_EQ(nested(512).get<Config>().kind(), Kind::array);
    // The object adds a level of its own: 512 arrays inside it make 513, the first depth that is
    // refused.
    const json tooDeep = {{"k", nested(512)}};
    EXPECT_THROW(Config::convertToBinaryDistinctKeys(tooDeep), OndrelCore::JSONNestingError);
    EXPECT_THROW(tooDeep.get<Config>(), OndrelCore::JSONNestingError);
}
