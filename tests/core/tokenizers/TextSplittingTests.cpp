/*
 * Checks how text is cut into pieces around separators. A SearchPattern holds a plain or
 * regular-expression separator. ranges() lists its matches, and split() turns text and pattern
 * into pieces, guided by a behaviour or by two flags. Another split() takes a compiled Regex and
 * keeps what its capture group matched as a piece.
 */
#include <gtest/gtest.h>

#include "core/tokenizers/TextSplitting.h"

using namespace OndrelCore;
using Pieces = std::vector<std::u16string>;

TEST(TextSplitting, EverySeparatorBehaviour) {
    struct Case {
        std::u16string text, separator;
        SearchOptions options;
        SplitDelimiterBehavior behavior;
        Pieces pieces;
    };
    using B = SplitDelimiterBehavior;
    const auto plain = SearchOptions::plain;
    const auto regex = SearchOptions::regularExpression;
    // The "-a--b-" rows show the edges: removing separators leaves no empty pieces, while the
    // other behaviours keep all four separators, alone or joined to a neighbour. A separator with
    // no text on its side stands alone, as the first one does in "-", "a-", "-", "b-". Empty text
    // gives no pieces, and an empty plain separator leaves the text whole.
    const std::vector<Case> cases{
        {u"a-b-c", u"-", plain, B::removed, {u"a", u"b", u"c"}},
        {u"a-b-c", u"-", plain, B::isolated, {u"a", u"-", u"b", u"-", u"c"}},
        {u"a-b-c", u"-", plain, B::mergedWithPrevious, {u"a-", u"b-", u"c"}},
        {u"a-b-c", u"-", plain, B::mergedWithNext, {u"a", u"-b", u"-c"}},
        {u"-a--b-", u"-", plain, B::removed, {u"a", u"b"}},
        {u"-a--b-", u"-", plain, B::isolated, {u"-", u"a", u"-", u"-", u"b", u"-"}},
        {u"-a--b-", u"-", plain, B::mergedWithPrevious, {u"-", u"a-", u"-", u"b-"}},
        {u"-a--b-", u"-", plain, B::mergedWithNext, {u"-a", u"-", u"-b", u"-"}},
        {u"", u"-", plain, B::isolated, {}},
        {u"abc", u"", plain, B::removed, {u"abc"}},
        {u"\u2581Hey\u2581friend",
         u"\u2581",
         regex,
         B::mergedWithNext,
         {u"\u2581Hey", u"\u2581friend"}},
        {u"a1b22c", uR"(\d+)", regex, B::isolated, {u"a", u"1", u"b", u"22", u"c"}},
        // Canonically equivalent separators match in plain search.
        {u"x\u00E9ye\u0301z", u"\u00E9", plain, B::removed, {u"x", u"y", u"z"}},
        // An expression that matches empty text ends and steps one character at a time.
        {u"ae\u0301b", u"x*", regex, B::removed, {u"a", u"e\u0301", u"b"}},
        {u"ab", u"x*", regex, B::mergedWithPrevious, {u"a", u"b"}},
        {u"ab", u"x*", regex, B::mergedWithNext, {u"a", u"b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.text, SearchPattern(c.separator, c.options), c.behavior), c.pieces)
            << static_cast<int>(c.behavior);
}

TEST(TextSplitting, SeparatorSplitFlags) {
    // The first flag keeps the separators as pieces. With the second flag false, empty pieces
    // stay: " a  b" has one before the leading space and one between the two inner spaces.
    const SearchPattern space(u" ", SearchOptions::plain);
    EXPECT_EQ(split(u"a b", space, true, true), (Pieces{u"a", u" ", u"b"}));
    EXPECT_EQ(split(u"a b", space, false, true), (Pieces{u"a", u"b"}));
    EXPECT_EQ(split(u" a  b", space, false, false), (Pieces{u"", u"a", u"", u"b"}));
}

TEST(TextSplitting, RangesStepPastEmptyMatches) {
    // Ranges are start and end, with the end excluded. In "a12" the expression matches nothing at
    // 0, then "12" as {1, 3}, then nothing again at the end. Even empty text has one such match,
    // while an empty plain pattern has none.
    const SearchPattern digits(uR"(\d*)", SearchOptions::regularExpression);
    EXPECT_EQ(ranges(u"a12", digits), (std::vector<Platform::TextRange>{{0, 0}, {1, 3}, {3, 3}}));
    EXPECT_EQ(ranges(u"", digits), (std::vector<Platform::TextRange>{{0, 0}}));
    EXPECT_TRUE(ranges(u"abc", SearchPattern(u"", SearchOptions::plain)).empty());
    // The expression is compiled by the constructor, so a bad one fails before any text is
    // searched.
    EXPECT_THROW(SearchPattern(u"[", SearchOptions::regularExpression), Platform::RegexError);
}

TEST(TextSplitting, CaptureGroupSplit) {
    struct Case {
        std::u16string pattern, text;
        Pieces pieces;
    };
    const std::vector<Case> cases{
        {u"(<x>)", u"ab<x>cd", {u"ab", u"<x>", u"cd"}},
        {u"(<x>)", u"abc", {u"abc"}},
        {u"(<x>)", u"", {u""}},
        {u"(<x>)", u"<x><x>", {u"<x>", u"<x>"}},
        // Longest alternatives first; white space swallowed around lstrip/rstrip tokens.
        {uR"((abc)|(ab))", u"xabcxabx", {u"x", u"abc", u"x", u"ab", u"x"}},
        {uR"(\s*(<mask>))", u"a <mask> b", {u"a", u"<mask>", u" b"}},
        {uR"((<s>)\s*)", u"<s>  go", {u"<s>", u"go"}},
        {u"<t>", u"a<t>b", {u"a", u"<t>", u"b"}}, // no group: the whole match
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.text, Platform::Regex(c.pattern)), c.pieces);
}
