// The WordPiece model: basic tokenization, greedy word pieces, construction from tokenizer files.
#include "core/tokenizers/WordPieceTokenizer.h"

#include "StageTestSupport.h"

using namespace OndrelCore;
using StageTestSupport::config;
using StageTestSupport::Texts;

namespace {

// The tests run text through the basic tokenizer alone or through the whole model, which cuts text
// into words and then each word into vocabulary pieces. The vocabulary is a JSON object that
// states each id, so ids need not follow the order of entries. Most model tests share one small
// vocabulary; the test of the tokenizer files writes out its own to cover odd values.
BertTokenizer model(const char* vocab, const char* tokenizerConfig = "{}") {
    const std::string data = std::string(R"({"model": {"vocab": )") + vocab + "}}";
    return BertTokenizer(config(tokenizerConfig), config(data.c_str()), {});
}

constexpr const char* smallVocab =
    R"({"[UNK]": 0, "un": 1, "##aff": 2, "##able": 3, "a": 4, "##a": 5, "b": 6, "\u00e9t\u00e9": 7,
        "\u4e2d": 8, "x": 9, "ete": 10})";

} // namespace

TEST(WordPieceTokenizer, BasicTokenizerFoldsCutsAndKeepsSpecialTokensWhole) {
    struct Case {
        bool doLowerCase;
        std::u16string text;
        Texts expected;
    };
    // Lowercasing also drops accents, and without it both stay. A special token is recognized only
    // in its exact spelling, so "[mask]" is cut at the brackets. Tabs and wide spaces separate
    // words, but a line feed does not.
    const std::vector<Case> cases{
        {true, u"[MASK] [mask]", {u"[MASK]", u"[", u"mask", u"]"}},
        {true, u"H\u00e9llo, World!", {u"hello", u",", u"world", u"!"}},
        {false, u"H\u00e9llo, World!", {u"H\u00e9llo", u",", u"World", u"!"}},
        {true, u"  a  b\t", {u"a", u"b"}},
        {true, u"a\nb", {u"a\nb"}},
        {true, u"a\u00a0b\u3000c", {u"a", u"b", u"c"}},
        {true, u"$5+3<x^`|", {u"$", u"5", u"+", u"3", u"<", u"x", u"^", u"`", u"|"}},
        {true, u"\u00bfQu\u00e9?", {u"\u00bf", u"que", u"?"}},
        {true, u"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BasicTokenizer(c.doLowerCase).tokenize(c.text), c.expected)
            << Platform::toUTF8(c.text);
}

TEST(WordPieceTokenizer, SplitsWordsIntoLongestPieces) {
    const auto bert = model(smallVocab);
    // A word of 100 characters is still split into pieces; one more and the whole word becomes
    // "[UNK]".
    const std::u16string hundred(100, u'a');
    const std::u16string hundredAndOne(101, u'a');
    struct Case {
        std::u16string text;
        Texts expected;
    };
    // One gap loses the whole word: in "unaffxable" the pieces "un" and "##aff" match, but nothing
    // continues with "x", so they are dropped for a single "[UNK]". Ideographs are words of their
    // own, which is why the "x" after them is found without "##".
    const std::vector<Case> cases{
        {u"unaffable", {u"un", u"##aff", u"##able"}},
        {u"aaa b", {u"a", u"##a", u"##a", u"b"}},
        {u"unaffxable", {u"[UNK]"}},
        {u"UNAFFABLE ab", {u"un", u"##aff", u"##able", u"[UNK]"}},
        {hundred, Texts(100, u"")},
        {hundredAndOne, {u"[UNK]"}},
        // Accents are folded before lookup; canonically equivalent spellings find the entry.
        {u"\u00c9T\u00c9", {u"ete"}},
        {u"\u4e2d\u4e2dx", {u"\u4e2d", u"\u4e2d", u"x"}},
    };
    for (const auto& c : cases) {
        auto expected = c.expected;
        if (c.text == hundred) {
            // The row holds only a placeholder of 100 empty strings. The real expectation is "a"
            // followed by 99 times "##a", as resize fills just the new places.
            expected = {u"a"};
            expected.resize(100, u"##a");
        }
        EXPECT_EQ(bert.tokenize(c.text), expected) << Platform::toUTF8(c.text);
    }
}

TEST(WordPieceTokenizer, LooksTokensUpUpToCanonicalEquivalence) {
    const auto bert = model(smallVocab, R"({"do_lower_case": false})");
    // With lowercasing off the accents survive, so this finds entry 7 and not "ete".
    EXPECT_EQ(bert.tokenize(u"e\u0301te\u0301"), Texts{u"\u00e9t\u00e9"});
    EXPECT_EQ(bert.convertTokenToId(u"e\u0301te\u0301"), 7);
    // An ideograph keeps its combining mark: one word, not in the vocabulary.
    EXPECT_EQ(bert.tokenize(u"\u4e2d\u0301\u4e2d"), (Texts{u"[UNK]", u"\u4e2d"}));
    // A token that is not in the vocabulary gets the id of "[UNK]".
    EXPECT_EQ(bert.convertTokenToId(u"nowhere"), 0);
    EXPECT_EQ(bert.convertIdToToken(3), u"##able");
    EXPECT_EQ(bert.convertIdToToken(99), std::nullopt);
    EXPECT_EQ(bert.unknownToken(), u"[UNK]");
    EXPECT_EQ(bert.unknownTokenId(), 0);
}

TEST(WordPieceTokenizer, ReadsTheTokenizerFiles) {
    const auto bert = BertTokenizer(
        config(R"({"handle_chinese_chars": "false", "eos_token": {"content": "[SEP]"},
                   "bos_token": "[CLS]", "fuse_unk": true, "do_lower_case": 0})"),
        config(R"({"model": {"vocab": {"[CLS]": 1, "A": 2, "a": 3, "bad": "x", "\u4e2d": 4},
                             "merges": ["a b"]},
                   "added_tokens": [{"id": 5, "content": "A"}, {"content": "no id"},
                                    {"id": 6, "content": "[SEP]"}]})"),
        {{u"a", 7}});
    EXPECT_EQ(bert.bosToken(), u"[CLS]");
    EXPECT_EQ(bert.bosTokenId(), 1);
    // "[SEP]" has id 6 among the added tokens, yet eos_token given as an object yields neither
    // token nor id here, unlike the plain string of bos_token.
    EXPECT_EQ(bert.eosToken(), std::nullopt);
    EXPECT_EQ(bert.eosTokenId(), std::nullopt);
    EXPECT_TRUE(bert.fuseUnknownTokens());
    // Added tokens replace vocabulary entries: from the file, then from the caller.
    EXPECT_EQ(bert.convertTokenToId(u"A"), 5);
    EXPECT_EQ(bert.convertTokenToId(u"a"), 7);
    // An entry whose id is not a number is skipped without failing the load, and with no "[UNK]"
    // to fall back on the lookup gives nothing.
    EXPECT_EQ(bert.convertTokenToId(u"bad"), std::nullopt);
    // Without "[UNK]" in the vocabulary a word still becomes "[UNK]", which has no id.
    EXPECT_EQ(bert.unknownTokenId(), std::nullopt);
    EXPECT_EQ(bert.tokenize(u"A\u4e2dz"), Texts{u"[UNK]"});

    // A list, the form the Unigram model reads, is refused here.
    EXPECT_THROW(BertTokenizer(config("{}"), config(R"({"model": {"vocab": [["a", 1]]}})"), {}),
                 TokenizerError);
    try {
        BertTokenizer(config("{}"), config("{}"), {});
        FAIL();
    } catch (const TokenizerError& error) {
        EXPECT_EQ(error.errorCase(), TokenizerError::Case::missingVocab);
    }
}
