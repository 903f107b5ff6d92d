/*
 * Exercises the byte-pair tokenizer from its JSON inputs to its tokens. Merge rules are read in
 * string or array form, applied by rank to a text's characters, and the resulting symbols are then
 * kept if the vocabulary has them or spelled out as UTF-8 bytes. Further tests cover id lookup
 * with added and special tokens, and which configurations are refused, either for lacking merges
 * or a vocabulary or, under strict loading, for merges that name unknown symbols. Most cases build
 * a tokenizer from inline JSON through a small helper.
 */
#include "core/tokenizers/BPETokenizer.h"

#include <set>

#include <gtest/gtest.h>

#include "TokenizerTestSupport.h"
#include "platform/text/Graphemes.h"

using namespace OndrelCore;
using namespace OndrelCore::Testing;

namespace {

// A model over the given "model" object and tokenizer configuration.
BPETokenizer model(const char* modelJson, const char* tokenizerConfig = "{}",
                   const AddedTokenIds& added = {}) {
    // Callers pass just the inner object; the constructor expects it under a "model" key.
    const std::string data = std::string(R"({"model": )") + modelJson + "}";
    return BPETokenizer(config(tokenizerConfig), config(data.c_str()), added);
}

} // namespace

// Printable bytes such as 0x41 map to themselves. The rest take successive characters from U+0100
// in byte order: 0x00 to 0x20 get U+0100 to U+0120, then 0x7F gets U+0121, 0x80 to 0x9F follow,
// 0xA0 gets U+0142 and 0xAD gets U+0143.
TEST(ByteEncoder, MapsEveryByteToItsOwnPrintableCharacterAndBack) {
    const auto& encoder = byteEncoder();
    EXPECT_EQ(encoder[0x41], u'A');
    EXPECT_EQ(encoder[0x20], u'\u0120');
    EXPECT_EQ(encoder[0x0A], u'\u010A');
    EXPECT_EQ(encoder[0x00], u'\u0100');
    EXPECT_EQ(encoder[0x7F], u'\u0121');
    EXPECT_EQ(encoder[0xA0], u'\u0142');
    EXPECT_EQ(encoder[0xAD], u'\u0143');
    EXPECT_EQ(encoder[0xFF], u'\u00FF');
    // A set drops duplicates, so a size of 256 shows that no two bytes share a character. The
    // decoder can be an inverse only if that holds.
    const std::set<char16_t> distinct(encoder.begin(), encoder.end());
    EXPECT_EQ(distinct.size(), 256u);
    const auto& decoder = byteDecoder();
    EXPECT_EQ(decoder.size(), 256u);
    for (std::size_t byte = 0; byte < 256; ++byte)
        EXPECT_EQ(decoder.at(encoder[byte]), byte);
}

TEST(BPETokenizer, ReadsMergesInBothFileForms) {
    const auto strings = BPETokenizer::mergesFromConfig(config(R"(["a b", "ab c"])"));
    const auto arrays = BPETokenizer::mergesFromConfig(config(R"([["a", "b"], ["ab", "c"]])"));
    ASSERT_TRUE(strings);
    EXPECT_EQ(strings, arrays);
    EXPECT_EQ(*strings, (std::vector<Pieces>{{u"a", u"b"}, {u"ab", u"c"}}));

    // Splits at every space, keeping empty parts; other elements take no position.
    EXPECT_EQ(*BPETokenizer::mergesFromConfig(config(R"(["a  b", 7, ["x", 1, "y"], "p q r"])")),
              (std::vector<Pieces>{{u"a", u"", u"b"}, {u"x", u"y"}, {u"p", u"q", u"r"}}));
    // Something that is not a list gives an empty optional, which differs from a list without
    // rules. The constructor relies on this to refuse a file without merges.
    EXPECT_FALSE(BPETokenizer::mergesFromConfig(config(R"({"a": "b"})")));
    EXPECT_FALSE(BPETokenizer::mergesFromConfig(Config()));
}

TEST(BPETokenizer, MergesByRankEveryOccurrenceLeftmostFirst) {
    // The merges are JSON text spliced into a model, and a rule's position in that list is its
    // rank, lower ranks merging first.
    struct Case {
        const char* merges;
        std::u16string token;
        Pieces symbols;
    };
    // Three traces. "aaaaa" pairs from the left into aa aa a, then aaaa a. With "a b" listed at 0
    // and 2 its rank is 2, so "b c" at rank 1 goes first and gives a bc. For "abab" both "a b"
    // pairs merge in one round to ab ab; merging just the first would expose ab a, whose rank is
    // better, and give aba b.
    const std::vector<Case> cases{
        {R"(["a b", "ab c"])", u"abc", {u"abc"}},
        {R"(["b c"])", u"abc", {u"a", u"bc"}},
        // Parts after the second are ignored.
        {R"(["a b c"])", u"abc", {u"ab", u"c"}},
        {R"(["b c", "a b"])", u"abc", {u"a", u"bc"}},
        {R"(["a a"])", u"aaa", {u"aa", u"a"}},
        {R"(["a a", "aa aa"])", u"aaaaa", {u"aaaa", u"a"}},
        // A rule listed twice ranks at its last position.
        {R"(["a b", "b c", "a b"])", u"abc", {u"a", u"bc"}},
        // Every occurrence of the best pair merges before any pair the round creates.
        {R"(["ab a", "a b"])", u"abab", {u"ab", u"ab"}},
        // The same rules in array form: a symbol may hold a space.
        {R"([[" ", "a"], [" a", " "]])", u" a ", {u" a "}},
        // Characters are grapheme clusters, and rules match canonically equivalent text.
        {R"(["\u00e9 t"])", u"e\u0301te", {u"e\u0301t", u"e"}},
        {R"(["a b"])", u"a", {u"a"}},
        {R"(["a b"])", u"", {}},
    };
    for (const auto& c : cases) {
        // The vocabulary is empty on purpose: bpe returns the merged symbols as they are, and the
        // vocabulary comes into play in tokenize.
        const std::string modelJson = std::string(R"({"vocab": {}, "merges": )") + c.merges + "}";
        EXPECT_EQ(model(modelJson.c_str()).bpe(c.token), c.symbols) << c.merges;
    }
}

TEST(BPETokenizer, KeepsVocabularySymbolsAndEncodesOthersAsBytes) {
    const auto bpe = model(R"({"merges": ["a b", [" ", "a"]],
                               "vocab": {"a": 0, "b": 1, "ab": 2, "u": 3, " a": 4, " ": 5}})",
                           R"({"unk_token": "u"})");
    // In "abc" the merge gives ab, which is in the vocabulary, and c, which is not and becomes its
    // byte 0x63. A character outside ASCII yields one token per UTF-8 byte, so U+00E9 becomes C3
    // and A9. "u" has an id but is the unknown token, so it is spelled as byte 0x75.
    const std::vector<std::pair<std::u16string, Pieces>> cases{
        {u"abab", {u"ab", u"ab"}},
        {u"abc", {u"ab", u"<0x63>"}},
        {u"\u00e9\n", {u"<0xC3>", u"<0xA9>", u"<0x0A>"}},
        // The unknown token's own text is not a usable token.
        {u"u", {u"<0x75>"}},
        // Spaces inside symbols survive.
        {u" a", {u" a"}},
        {u" ", {u" "}},
        {u"", {}},
    };
    for (const auto& [text, tokens] : cases)
        EXPECT_EQ(bpe.tokenize(text), tokens) << Platform::toUTF8(text);
    // One UTF-16 unit, but three bytes in UTF-8, hence three pieces.
    EXPECT_EQ(BPETokenizer::hexaEncode(u"\u2581"), (Pieces{u"<0xE2>", u"<0x96>", u"<0x81>"}));
}

TEST(BPETokenizer, ConvertsTokensAndReadsSpecialTokens) {
    const auto bpe = model(R"({"merges": [], "vocab": {"a": 0, "b": 1, "ab": 2, "<unk>": 3,
                                                         "odd": "4"}})",
                           R"({"unk_token": {"content": "<unk>"}, "eos_token": {"content": "b"},
                               "bos_token": "<s>", "fuse_unk": "true"})",
                           {{u"ab", 10}, {u"<s>", 11}});
    // The added id 10 replaces the vocabulary's 2 for "ab". The old id must then lead nowhere, or
    // two ids would decode to the same token.
    EXPECT_EQ(bpe.convertTokenToId(u"ab"), 10);
    EXPECT_EQ(bpe.convertIdToToken(10), u"ab");
    EXPECT_EQ(bpe.convertIdToToken(2), std::nullopt);
    // The id of "odd" is a string, not a number, so the entry is not used and the lookup ends at
    // the unknown id, just as for "zzz".
    EXPECT_EQ(bpe.convertTokenToId(u"odd"), 3);
    EXPECT_EQ(bpe.convertTokenToId(u"zzz"), 3);
    EXPECT_EQ(bpe.unknownToken(), u"<unk>");
    EXPECT_EQ(bpe.unknownTokenId(), 3);
    EXPECT_EQ(bpe.eosToken(), u"b");
    EXPECT_EQ(bpe.eosTokenId(), 1);
    EXPECT_EQ(bpe.bosToken(), u"<s>");
    // "<s>" is absent from the vocabulary; its id comes from the added tokens. Special tokens may
    // be given as plain text or as an object with "content", and fuse_unk is accepted as the
    // string "true".
    EXPECT_EQ(bpe.bosTokenId(), 11);
    EXPECT_TRUE(bpe.fuseUnknownTokens());

    // Without an unknown token there is no fallback id, so a failed lookup is empty. The end token
    // keeps its text even though it has no id.
    const auto plain = model(R"({"merges": [], "vocab": {"a": 0}})", R"({"eos_token": "z"})");
    EXPECT_EQ(plain.convertTokenToId(u"zzz"), std::nullopt);
    EXPECT_EQ(plain.unknownTokenId(), std::nullopt);
    EXPECT_EQ(plain.eosToken(), u"z");
    EXPECT_EQ(plain.eosTokenId(), std::nullopt);
    EXPECT_FALSE(plain.fuseUnknownTokens());
}

TEST(BPETokenizer, RejectsFilesWithoutMergesOrVocabulary) {
    // Merges given as one string instead of a list count as missing. The error type here differs
    // from the one for a missing vocabulary below.
    for (const char* modelJson :
         {R"({"vocab": {"a": 0}})", R"({"vocab": {"a": 0}, "merges": "a b"})"})
        EXPECT_EQ(rejection<TokenizerConfigurationError>([&] { model(modelJson); }),
                  "BPETokenizer requires merges")
            << modelJson;
    // A vocabulary must map tokens to ids, so a list is refused like an absent one.
    for (const char* modelJson : {R"({"merges": []})", R"({"merges": [], "vocab": ["a"]})"})
        EXPECT_EQ(rejection<TokenizerError>([&] { model(modelJson); }),
                  TokenizerError::missingVocab().what())
            << modelJson;
}

TEST(BPETokenizer, StrictLoadingRefusesTheFirstMergeOutsideTheVocabulary) {
    // Same wrapping as the model helper, but it passes the strict flag through.
    const auto build = [](const char* modelJson, bool strict, const AddedTokenIds& added = {}) {
        const std::string data = std::string(R"({"model": )") + modelJson + "}";
        return BPETokenizer(config("{}"), config(data.c_str()), added, strict);
    };
    struct Case {
        const char* model;
        const char* refusal; // the merge named, or "" when the merges are sound
    };
    // Strict loading wants both parts and their joined result in the vocabulary. In the third case
    // "a x" at rank 1 is reported and the later "y z" is not, while the last case has both parts
    // but lacks "ab". The lone "x" in the second case forms no pair and is let through.
    const Case cases[] = {
        {R"({"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]})", ""},
        {R"({"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": [["a", "b"], "x"]})", ""},
        {R"({"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b", "a x", "y z"]})",
         R"(the merge "a x" (rank 1) names "x")"},
        {R"({"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": [["q", "b"]]})",
         R"(the merge "q b" (rank 0) names "q")"},
        {R"({"vocab": {"a": 0, "b": 1}, "merges": ["a b"]})",
         R"(the merge "a b" (rank 0) names "ab")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // Tests the first character, so an empty refusal selects "no error", the text rejection
        // gives when nothing was thrown.
        const std::string expected = *c.refusal
                                         ? std::string("Tokenizer configuration mismatch: ") +
                                               c.refusal + ", which is not in the vocabulary"
                                         : "no error";
        EXPECT_EQ(rejection<TokenizerError>([&] { build(c.model, true); }), expected);
        // Lenient loading keeps such merges: a merged symbol outside the vocabulary becomes bytes.
        EXPECT_EQ(build(c.model, false).tokenize(u"ab").empty(), false);
    }
    // Added tokens count as vocabulary.
    EXPECT_EQ(rejection<TokenizerError>([&] {
                  // Here "ab" is supplied by the added tokens alone, which is enough for the merge
                  // that failed above.
                  build(R"({"vocab": {"a": 0, "b": 1}, "merges": ["a b"]})", true, {{u"ab", 7}});
              }),
              "no error");
}
