// The ICU text layer: characters, canonical search, regular expressions, case and normalization.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/CanonicalSearch.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Regex.h"
#include "platform/text/Unicode.h"

using namespace Platform;

TEST(Graphemes, BoundariesCountAndStepping) {
    struct Case {
        std::u16string text;
        std::vector<std::size_t> boundaries;
    };
    const std::vector<Case> cases{
        {u"", {0}},
        {u"ab", {0, 1, 2}},
        {u"e\u0301x", {0, 2, 3}},          // base letter and combining mark
        {u"a\r\nb", {0, 1, 3, 4}},         // CR LF is one character
        {u"\U0001F600b", {0, 2, 3}},       // outside the Basic Multilingual Plane
        {u"\U0001F1EB\U0001F1F7", {0, 4}}, // a flag: two regional indicators
        {u"\u0120hello\u2581", {0, 1, 2, 3, 4, 5, 6, 7}},
        {u"\U0001F469\u200D\U0001F4BB!", {0, 5, 6}}, // emoji joined by ZWJ
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graphemeBoundaries(c.text), c.boundaries);
        EXPECT_EQ(graphemeCount(c.text), c.boundaries.size() - 1);
        for (std::size_t i = 0; i + 1 < c.boundaries.size(); ++i)
            EXPECT_EQ(nextGraphemeBoundary(c.text, c.boundaries[i]), c.boundaries[i + 1]);
    }
    // From inside a character, the next boundary is the end of that character.
    EXPECT_EQ(nextGraphemeBoundary(u"e\u0301x", 1), 2u);
    EXPECT_EQ(nextGraphemeBoundary(u"ab", 2), 2u);
}

TEST(Graphemes, ScalarsRoundTripAndUnpairedSurrogatesStand) {
    const std::u16string text = u"a\u00E9\U0001F600";
    EXPECT_EQ(toScalars(text), (std::u32string{U'a', U'\u00E9', U'\U0001F600'}));
    std::u16string back;
    for (const char32_t c : toScalars(text))
        appendScalar(back, c);
    EXPECT_EQ(back, text);
    EXPECT_EQ(toScalars(std::u16string(1, char16_t(0xD800))), std::u32string(1, char32_t(0xD800)));
    EXPECT_EQ(toUTF8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(CanonicalSearch, MatchesWholeCanonicallyEquivalentCharacters) {
    struct Case {
        std::u16string text, target;
        std::vector<TextRange> matches;
    };
    const std::vector<Case> cases{
        {u"caf\u00E9 cafe\u0301", u"\u00E9", {{3, 4}, {8, 10}}},
        {u"caf\u00E9 cafe\u0301", u"e\u0301", {{3, 4}, {8, 10}}},
        {u"cafe\u0301", u"e", {}},        // not inside a character
        {u"\u212B", u"\u00C5", {{0, 1}}}, // a singleton decomposition
        {u"a-b-c", u"-", {{1, 2}, {3, 4}}},
        {u"aaa", u"aa", {{0, 2}}}, // non-overlapping
        {u"abc", u"", {}},
        {u"", u"a", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonicalMatches(c.text, c.target), c.matches) << toUTF8(c.text);
    EXPECT_EQ(replacingCanonicalMatches(u"Hey friend", u" ", u"\u2581"), u"Hey\u2581friend");
    EXPECT_EQ(replacingCanonicalMatches(u"r\u00E9sum\u00E9", u"e\u0301", u"e"), u"resume");
}

TEST(Regex, UnicodeClassesLookAheadAndEscapes) {
    const Regex byteLevel(
        uR"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
    std::vector<std::u16string> pieces;
    const std::u16string text = u"a  b's \u00E9t\u00E9 42!";
    for (const auto& m : byteLevel.matches(text))
        pieces.push_back(text.substr(m.range.start, m.range.length()));
    EXPECT_EQ(pieces, (std::vector<std::u16string>{u"a", u" ", u" b", u"'s", u" \u00E9t\u00E9",
                                                   u" 42", u"!"}));
    EXPECT_TRUE(Regex(uR"(\u2581)").firstMatch(u"x\u2581"));
    EXPECT_THROW(Regex(u"(unclosed"), RegexError);
}

TEST(Regex, EmptyMatchesStepByWholeCharacters) {
    const Regex empty(u"");
    std::vector<std::size_t> starts;
    for (const auto& m : empty.matches(u"ae\u0301\U0001F600"))
        starts.push_back(m.range.start);
    EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1, 3, 5}));
    EXPECT_EQ(Regex(u"x*").matches(u"").size(), 1u);
}

TEST(Regex, GroupsAndReplacementTemplates) {
    const Regex cleanup(uR"(\s(\.|\?|\!|\,|'\s|n't|'m|'s|'ve|'re))");
    EXPECT_EQ(cleanup.replacingMatches(u"Hello , world ! I do n't", u"$1"),
              u"Hello, world! I don't");
    const Regex twoGroups(u"(a)|(b)");
    const auto match = twoGroups.firstMatch(u"xb");
    ASSERT_TRUE(match);
    EXPECT_FALSE(match->groups[1]);
    EXPECT_EQ(match->groups[2], (TextRange{1, 2}));
    struct Case {
        std::u16string replacement, result;
    };
    for (const auto& c : std::vector<Case>{{u"[$2]", u"x[b]"},
                                           {u"[$1]", u"x[]"},    // group took no part
                                           {u"[$9]", u"x[]"},    // no such group
                                           {u"[$22]", u"x[b2]"}, // one digit per group count
                                           {uR"(\$1\\)", uR"(x$1\)"},
                                           {u"$", u"x$"}})
        EXPECT_EQ(twoGroups.replacingMatches(u"xb", c.replacement), c.result)
            << toUTF8(c.replacement);
}

TEST(Regex, EscapedPatternMatchesTheLiteral) {
    for (const std::u16string literal :
         {u"<|endoftext|>", u"[CLS]", u"a.b*c+?^$\\{}()-#/", u"\u2581x"}) {
        const Regex exact(Regex::escapedPattern(literal));
        const std::u16string text = u"pre" + literal + u"post";
        const auto match = exact.firstMatch(text);
        ASSERT_TRUE(match) << toUTF8(literal);
        EXPECT_EQ(match->range, (TextRange{3, 3 + literal.size()}));
    }
}

TEST(Unicode, CaseNormalizationAndProperties) {
    EXPECT_EQ(lowercased(u"HeLLo \u00C9\u0130\u03A3"), u"hello \u00E9i\u0307\u03C3");
    EXPECT_EQ(lowercased(u"\u039F\u03A3"), u"\u03BF\u03C3"); // no final-sigma context
    EXPECT_EQ(canonicalKey(u"e\u0301"), u"\u00E9");
    EXPECT_EQ(canonicalKey(u"\u00E9"), u"\u00E9");
    EXPECT_EQ(normalized(u"\u00E9", NormalizationForm::nfd), u"e\u0301");
    EXPECT_EQ(normalized(u"\uFB01\uFF46", NormalizationForm::nfkc), u"fif");
    EXPECT_EQ(normalized(u"\uFB01", NormalizationForm::nfkd), u"fi");

    EXPECT_TRUE(isWhiteSpace(U'\n'));
    EXPECT_TRUE(isWhiteSpace(U'\u3000'));
    EXPECT_FALSE(isSpaceSeparatorOrTab(U'\n'));
    EXPECT_TRUE(isSpaceSeparatorOrTab(U'\t'));
    EXPECT_TRUE(isSpaceSeparatorOrTab(U'\u00A0'));
    EXPECT_TRUE(isPunctuation(U'\u3001'));
    EXPECT_FALSE(isPunctuation(U'$'));
    EXPECT_TRUE(isLetter(U'\u4E2D'));
    EXPECT_TRUE(isMark(U'\u0301'));
    EXPECT_TRUE(isUppercaseLetter(U'\u01C5')); // title case counts
    EXPECT_FALSE(isUppercaseLetter(U'1'));
}

// A name read from disk is one line of plain text: every character that would break the line,
// command a terminal or turn the text around it is written out, and nothing else is touched.
TEST(Graphemes, EscapedControlsKeepANameOnOneLineInItsOwnOrder) {
    struct Case {
        std::string text, written;
    };
    const Case cases[] = {
        {"one\ntwo\r\tthree \x1b[2J\x7f", "one\\ntwo\\r\\tthree \\x1b[2J\\x7f"},
        {"csi \u009b2J nel \u0085", "csi \\u{9b}2J nel \\u{85}"},
        {"line\u2028paragraph\u2029end", "line\\u{2028}paragraph\\u{2029}end"},
        // A name that would show as "Recording exe.wav" with its ending reversed.
        {"Recording \u202Evaw.exe", "Recording \\u{202e}vaw.exe"},
        {"\u202A\u202B\u202C\u202D \u2066\u2067\u2068\u2069 \u200E\u200F\u061C",
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d} \\u{2066}\\u{2067}\\u{2068}\\u{2069} "
         "\\u{200e}\\u{200f}\\u{61c}"},
        {"bad \xff byte, cut \xC3", "bad \uFFFD byte, cut \uFFFD"},
        // Right-to-left letters, joiners, spaces and emoji stay as they are.
        {"שלום مرحبا a\u00A0b\u200Dc \u2009 \U0001F3A4 Grüße",
         "שלום مرحبا a\u00A0b\u200Dc \u2009 \U0001F3A4 Grüße"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapedControls(c.text), c.written) << c.written;
}

TEST(Regex, GreedyRunsOverAMillionCharactersMatchWhole) {
    // Each character of a greedy run is a point to come back to; the search keeps them all.
    const std::u16string spaces(1'000'000, u' ');
    const Platform::Regex trailing(u"\\s+(?!\\S)|\\s+");
    const auto found = trailing.matches(spaces);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].range, (Platform::TextRange{0, spaces.size()}));
    // Before a letter the look-ahead leaves the run's last space to the second alternative.
    EXPECT_EQ(trailing.replacingMatches(u"a" + spaces + u"b", u"_"), u"a__b");
}
