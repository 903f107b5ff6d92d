/*
 * Pins down a string type that compares, orders and hashes by raw UTF-16 units, so two spellings
 * of one visible character remain different keys. Three measures of length appear side by side:
 * units for storage and comparison, grapheme clusters for counting and iterating, and Unicode
 * scalars for slicing. Replacement is the exception to raw comparison, since it matches
 * canonically equivalent text. Positions outside the string are reported as contract errors, and
 * the last test merges dictionaries keyed by these strings.
 */
#include <unordered_map>

#include <gtest/gtest.h>

#include "core/support/ContractError.h"
#include "core/tokenizers/BinaryDistinctString.h"

using OndrelCore::BinaryDistinctCharacter;
using OndrelCore::BinaryDistinctString;
using OndrelCore::ContractError;

TEST(BinaryDistinctString, CanonicallyEquivalentSpellingsStayDistinct) {
    const BinaryDistinctString precomposed(u"\u00E9");
    const BinaryDistinctString decomposed(u"e\u0301");
    EXPECT_NE(precomposed, decomposed);
    // Each spelling is one visible character, so the counts agree while the unit sizes are 1 and
    // 2.
    EXPECT_EQ(precomposed.count(), 1);
    EXPECT_EQ(decomposed.count(), 1);
    EXPECT_EQ(precomposed.value().size(), 1u);
    EXPECT_EQ(decomposed.value().size(), 2u);
    // Two entries survive only if equality tells the spellings apart.
    std::unordered_map<BinaryDistinctString, int> map{{precomposed, 1}, {decomposed, 2}};
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(decomposed), 2);
    // The narrow constructor decodes UTF-8: bytes C3 A9 become the single unit U+00E9.
    EXPECT_EQ(BinaryDistinctString(std::string_view("caf\xC3\xA9")),
              BinaryDistinctString(u"caf\u00E9"));
}

TEST(BinaryDistinctString, OrdersByRawUnits) {
    // Capitals come first because Z is 0x5A and a is 0x61; no locale rules apply. A string that is
    // a prefix of another sorts before it.
    EXPECT_LT(BinaryDistinctString(u"Z"), BinaryDistinctString(u"a"));
    EXPECT_LT(BinaryDistinctString(u"ab"), BinaryDistinctString(u"abc"));
    EXPECT_FALSE(BinaryDistinctString(u"ab") < BinaryDistinctString(u"ab"));
    // U+E000 sorts after a character outside the BMP, whose first unit is a high surrogate.
    EXPECT_GT(BinaryDistinctString(u"\uE000"), BinaryDistinctString(u"\U0001F600"));
    EXPECT_LE(BinaryDistinctString(u"a"), BinaryDistinctString(u"a"));
}

TEST(BinaryDistinctString, CountsIteratesAndConcatenates) {
    const BinaryDistinctString empty;
    EXPECT_EQ(empty.count(), 0);
    EXPECT_EQ(empty.endIndex(), 0);
    EXPECT_TRUE(empty.characters().empty());
    EXPECT_EQ(empty.slice(0, 0), empty);

    // Three clusters in five units: a takes 1, e with its accent 2, and the emoji a surrogate pair
    // of 2.
    const BinaryDistinctString text(u"ae\u0301\U0001F600");
    EXPECT_EQ(text.count(), 3);
    const auto characters = text.characters();
    ASSERT_EQ(characters.size(), 3u);
    EXPECT_EQ(characters[1].bytes(), u"e\u0301");
    EXPECT_EQ(BinaryDistinctString(characters), text);
    EXPECT_EQ(BinaryDistinctString(u"ab") + BinaryDistinctString(u"c"),
              BinaryDistinctString(u"abc"));

    EXPECT_TRUE(text.hasPrefix(u""));
    EXPECT_TRUE(text.hasSuffix(u""));
    EXPECT_TRUE(text.hasPrefix(u"ae"));
    EXPECT_FALSE(text.hasPrefix(u"a\u00E9")); // units, not canonical equivalence
    // A suffix longer than the text is simply no match, not an error.
    EXPECT_FALSE(BinaryDistinctString(u"a").hasSuffix(u"ba"));
}

TEST(BinaryDistinctString, SlicesByScalarOffsets) {
    // Four scalars at offsets 0 to 3. The slice from 1 to 3 holds U+00E9 and the emoji, which is 1
    // + 2 = 3 units, so offsets never cut a surrogate pair.
    const BinaryDistinctString text(u"a\u00E9\U0001F600b");
    EXPECT_EQ(text.slice(1, 3).value(), u"\u00E9\U0001F600");
    EXPECT_EQ(text.slice(1, 3).value().size(), 3u);
    EXPECT_EQ(text.slice(3).value(), u"b");
    // The end offset itself is a valid start and gives an empty slice.
    EXPECT_EQ(text.slice(4).value(), u"");
    EXPECT_EQ(text.slice(2, 2).value(), u"");
}

TEST(BinaryDistinctString, IndicesOutOfBoundsAreErrors) {
    const BinaryDistinctString text(u"abc");
    EXPECT_EQ(text.index(0, 3), 3);
    EXPECT_EQ(text.index(3, -3), 0);
    // Arguments are start, distance and an optional limit. Going 5 from 1 would pass the limit 2,
    // so the result is empty rather than an error.
    EXPECT_EQ(text.index(1, 5, 2), std::nullopt);
    EXPECT_EQ(text.index(5, -9, 0), std::nullopt); // a limit binds going backwards too
    EXPECT_EQ(text.index(1, 1, 3), 2);
    // True only for a ContractError with this exact message; a call that returns normally gives
    // false.
    const auto outOfBounds = [](const auto& call) {
        try {
            call();
        } catch (const ContractError& error) {
            return std::string(error.what()) == "Index out of bounds";
        }
        return false;
    };
    EXPECT_TRUE(outOfBounds([&] { text.index(0, 4); }));
    EXPECT_TRUE(outOfBounds([&] { text.index(0, -1); }));
    // The sum does not fit in 64 bits, and this must surface as out of bounds, not as a wrapped
    // index.
    EXPECT_TRUE(outOfBounds([&] { text.index(INT64_MAX, 1); }));
    // The target 7 stays within the limit 9, so the limit does not stop the move and the string's
    // own end at 3 does.
    EXPECT_TRUE(outOfBounds([&] { text.index(2, 5, 9); }));
    EXPECT_TRUE(outOfBounds([&] { text.slice(0, 4); }));
    EXPECT_TRUE(outOfBounds([&] { text.slice(-1, 1); }));
    // Both offsets exist, but the start lies after the end.
    EXPECT_TRUE(outOfBounds([&] { text.slice(2, 1); }));
    EXPECT_TRUE(outOfBounds([&] { text.slice(4); }));
}

TEST(BinaryDistinctString, LowercasingAndCanonicalReplacement) {
    EXPECT_EQ(BinaryDistinctString(u"\u00C9T\u00C9").lowercased(),
              BinaryDistinctString(u"\u00E9t\u00E9"));
    // Both spellings in the text are replaced by a search for the precomposed one, unlike
    // hasPrefix, which compares units.
    EXPECT_EQ(BinaryDistinctString(u"cafe\u0301 caf\u00E9").replacingOccurrences(u"\u00E9", u"E"),
              BinaryDistinctString(u"cafE cafE"));
}

TEST(BinaryDistinctString, HashesFeedCountThenUnits) {
    const BinaryDistinctString a(u"ab");
    EXPECT_EQ(a.hashValue(), BinaryDistinctString(u"ab").hashValue());
    EXPECT_NE(a.hashValue(), BinaryDistinctString(u"ba").hashValue());
    // A character and a string with the same units hash alike, while swapping the units above
    // changes the hash.
    EXPECT_EQ(std::hash<BinaryDistinctCharacter>()(BinaryDistinctCharacter(u"ab")), a.hashValue());
}

// Units are shown in hex with at least two digits, so a newline is 0x0A, but longer values are not
// padded: 0x301 stays three digits. The quoted text is UTF-8 and control characters appear
// unescaped.
TEST(BinaryDistinctCharacter, DescriptionShowsEveryUnit) {
    EXPECT_EQ(BinaryDistinctCharacter(u"\u2581").description(),
              "BinaryDistinctCharacter('\xE2\x96\x81', bytes: [\"0x2581\"])");
    EXPECT_EQ(BinaryDistinctCharacter(u"\n").description(),
              "BinaryDistinctCharacter('\n', bytes: [\"0x0A\"])");
    EXPECT_EQ(BinaryDistinctCharacter(u"e\u0301").description(),
              "BinaryDistinctCharacter('e\xCC\x81', bytes: [\"0x65\", \"0x301\"])");
}

TEST(BinaryDistinctString, MergesDictionaries) {
    std::unordered_map<BinaryDistinctString, int> mine{{u"a", 1}, {u"b", 2}};
    const std::unordered_map<std::u16string, int> theirs{{u"b", 20}, {u"c", 30}};
    // The callback runs for keys found in both maps and gets the receiver's value first. For "b"
    // that is 2 and 20, and this one keeps 2.
    const auto keepMine = [](int m, int) { return m; };
    const auto merged = OndrelCore::merging(mine, theirs, keepMine);
    EXPECT_EQ(merged.at(u"b"), 2);
    EXPECT_EQ(merged.at(u"c"), 30);
    EXPECT_EQ(mine.size(), 2u); // merging leaves the receiver alone
    // Unlike merging, merge changes its first argument in place; taking the second value turns "b"
    // into 20.
    OndrelCore::merge(mine, theirs, [](int, int t) { return t; });
    EXPECT_EQ(mine.at(u"b"), 20);
}
