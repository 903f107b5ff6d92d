// The Unigram model with its trie and token lattice.
#include "core/tokenizers/UnigramTokenizer.h"

#include "core/tokenizers/TokenLattice.h"
#include "core/tokenizers/Trie.h"

#include "StageTestSupport.h"

using namespace OndrelCore;
using StageTestSupport::config;
using StageTestSupport::Texts;

namespace {

// Each tokenizer test builds its model from a JSON literal and then compares tokens, ids and
// scores with values worked out by hand. The vocabulary is a list of text and score pairs in which
// the position is the id, so the unknown id has to be a valid position in it. Malformed models go
// through a second helper that takes the whole JSON, and the lattice and trie are also tested on
// their own, without a tokenizer.
UnigramTokenizer model(const std::string& vocab, int unknownId = 0,
                       const char* tokenizerConfig = "{}") {
    const std::string data =
        R"({"model": {"unk_id": )" + std::to_string(unknownId) + R"(, "vocab": )" + vocab + "}}";
    return UnigramTokenizer(config(tokenizerConfig), config(data.c_str()), {});
}

// Gives the error case that loading this JSON ends in. A model that loads is reported as a failure
// and yields missingConfig, which no row of the table expects, so the caller's comparison fails
// too.
TokenizerError::Case failure(const std::string& model) {
    try {
        UnigramTokenizer(config("{}"), config(model.c_str()), {});
    } catch (const TokenizerError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << model;
    return TokenizerError::Case::missingConfig;
}

} // namespace

TEST(UnigramTokenizer, TakesTheBestScoringPathAndTheLongestOfEqualOnes) {
    struct Case {
        const char* abScore;
        Texts expected;
    };
    // Scores add up along a path, so "a" and "b" give -2 together. "ab" at -1.5 beats that, at
    // -2.5 it loses, and at -2 the tie goes to the longer piece.
    for (const auto& c :
         std::vector<Case>{{"-1.5", {u"ab"}}, {"-2.5", {u"a", u"b"}}, {"-2", {u"ab"}}}) {
        const auto unigram = model(std::string(R"([["<unk>", 0], ["a", -1], ["b", -1], ["ab", )") +
                                   c.abScore + "]]");
        EXPECT_EQ(unigram.tokenize(u"ab"), c.expected) << c.abScore;
    }
}

TEST(UnigramTokenizer, CharactersNoPieceCoversBecomeUnknownTokens) {
    const auto unigram = model(R"([["<unk>", 0], ["\u2581", -2], ["ab", -1], ["abc", -1]])");
    EXPECT_EQ(unigram.tokenize(u""), Texts{});
    EXPECT_EQ(unigram.tokenize(u"\u2581xyab"), (Texts{u"\u2581", u"x", u"y", u"ab"}));
    EXPECT_EQ(unigram.convertTokenToId(u"x"), 0);
    // Only longer pieces begin at "a": an unknown node there keeps the path complete.
    EXPECT_EQ(unigram.tokenize(u"abd"), (Texts{u"ab", u"d"}));
    // No piece matches anywhere in this text, so both tokens come from unknown nodes. They keep
    // their own characters instead of turning into "<unk>".
    EXPECT_EQ(unigram.tokenize(u"ad"), (Texts{u"a", u"d"}));
    // Characters are grapheme clusters: emoji sequences and combining marks stay whole.
    EXPECT_EQ(unigram.tokenize(u"\U0001F44D\U0001F3FDe\u0301"),
              (Texts{u"\U0001F44D\U0001F3FD", u"e\u0301"}));
    // The lowest score in the vocabulary is -2, and an unknown token scores 10 below it.
    EXPECT_FLOAT_EQ(unigram.unknownTokenScore(), -12.0f);
    // The flag is only reported: "x" and "y" above came out of tokenize() as two tokens.
    EXPECT_TRUE(unigram.fuseUnknownTokens());
}

TEST(UnigramTokenizer, MatchesCanonicallyEquivalentTextAndGivesThePiece) {
    const auto unigram = model(R"([["<unk>", 0], ["caf\u00e9", -1], ["e\u0301t\u00e9", -1]])");
    // Each accented letter is spelled the opposite way from the piece it has to match, composed
    // against decomposed. The expected tokens carry the vocabulary's spelling, so slices of the
    // input would not compare equal.
    const auto tokens = unigram.tokenize(u"cafe\u0301\u00e9te\u0301");
    EXPECT_EQ(tokens, (Texts{u"caf\u00e9", u"e\u0301t\u00e9"}));
    EXPECT_EQ(unigram.convertTokensToIds(tokens), (std::vector<std::optional<std::int64_t>>{1, 2}));
}

TEST(UnigramTokenizer, ReadsTheTokenizerFiles) {
    const auto unigram = model(R"([["<unk>", 0], [" ", 5], ["</s>", 1000, "extra", 1001]])", 0,
                               R"({"eos_token": "</s>"})");
    // The entry has four elements; its score is the last one, 1001, and not the 1000 after the
    // text.
    EXPECT_EQ(unigram.vocab()[2].score, 1001.0f);
    EXPECT_FLOAT_EQ(unigram.minScore(), 0.0f);
    // No bos_token is configured: the piece " " serves as one, and the second model below, which
    // lacks that piece, has none.
    EXPECT_EQ(unigram.bosToken(), u" ");
    EXPECT_EQ(unigram.bosTokenId(), 1);
    EXPECT_EQ(unigram.eosToken(), u"</s>");
    EXPECT_EQ(unigram.eosTokenId(), 2);
    EXPECT_EQ(unigram.unknownToken(), u"<unk>");
    EXPECT_EQ(unigram.unknownTokenId(), 0);
    EXPECT_EQ(unigram.convertIdToToken(1), u" ");
    EXPECT_EQ(unigram.convertIdToToken(3), std::nullopt);
    EXPECT_EQ(unigram.convertIdToToken(-1), std::nullopt);

    const auto high =
        model(R"([["a", 1500], ["b", 2000.5]])", 1, R"({"eos_token": {"content": "</s>"}})");
    // The lowest score here is 1500, yet the result is not 1490: the minimum counts as 999 at
    // most, and 999 - 10 = 989.
    EXPECT_FLOAT_EQ(high.unknownTokenScore(), 989.0f);
    EXPECT_EQ(high.bosTokenId(), std::nullopt);
    EXPECT_EQ(high.eosToken(), std::nullopt);
}

TEST(UnigramTokenizer, RejectsMalformedVocabulariesAtLoad) {
    using Case = TokenizerError::Case;
    // A vocabulary that is an object instead of a list counts as missing. The unknown id must be
    // an integer within the list, so 1 is already too high for one entry. In the last row "a"
    // would have both id 0 and id 2.
    const std::vector<std::pair<std::string, Case>> cases{
        {R"({})", Case::missingVocab},
        {R"({"model": {"unk_id": 0, "vocab": {"a": 1}}})", Case::missingVocab},
        {R"({"model": {"unk_id": 0, "vocab": [["a", "high"]]}})", Case::malformedVocab},
        {R"({"model": {"unk_id": 0, "vocab": [[1, 0.5]]}})", Case::malformedVocab},
        {R"({"model": {"unk_id": 0, "vocab": ["a"]}})", Case::malformedVocab},
        {R"({"model": {"unk_id": 0, "vocab": [[]]}})", Case::malformedVocab},
        {R"({"model": {"vocab": [["a", 0]]}})", Case::malformedVocab},
        {R"({"model": {"unk_id": "0", "vocab": [["a", 0]]}})", Case::malformedVocab},
        {R"({"model": {"unk_id": 1, "vocab": [["a", 0]]}})", Case::malformedVocab},
        {R"({"model": {"unk_id": -1, "vocab": [["a", 0]]}})", Case::malformedVocab},
        {R"({"model": {"unk_id": 0, "vocab": [["a", 0], ["b", 0], ["a", -1]]}})",
         Case::malformedVocab},
    };
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(failure(json), expected) << json;
}

TEST(TokenLattice, KeepsNodesAtTheirOffsetsAndDescribesThem) {
    TokenLattice lattice(u"ab", 7, 8);
    // Two code units have three offsets, since the end counts as well. The begin node (7) ends at
    // offset 0 and the end node (8) starts at offset 2.
    ASSERT_EQ(lattice.nodesStartingAt().size(), 3u);
    EXPECT_EQ(lattice.nodesEndingAt()[0].front()->tokenId, 7);
    EXPECT_EQ(lattice.nodesStartingAt()[2].front()->tokenId, 8);
    lattice.insert(0, 2, -1.5f, 3);
    // The node just inserted already spans the whole text, but an offset without a starting node
    // is enough to leave the result empty.
    EXPECT_TRUE(lattice.viterbi().empty()); // no node starts at 1
    lattice.insert(0, 1, -1, 1);
    lattice.insert(1, 1, -1, 2);
    // Three inserted nodes plus the begin and end nodes.
    EXPECT_EQ(lattice.allNodes().size(), 5u);
    EXPECT_THROW(lattice.insert(1, 2, 0, 1), ContractError);
    // The search can run again after more insertions. The single node at -1.5 now beats the two at
    // -2 together, and the begin and end nodes are left out of the path.
    const auto path = lattice.viterbi();
    ASSERT_EQ(path.size(), 1u);
    EXPECT_EQ(path[0]->description(), "TokenLatticeNode(tokenId: 3, startOffset: 0, length: 2, "
                                      "score: -1.5, prev: true, backtraceScore: -1.5)");
    EXPECT_EQ(lattice.tokens(), Texts{u"ab"});
}

TEST(TokenLattice, ReleasesLongChainsWithoutRecursion) {
    // The best path links 200,000 nodes one behind the other. Releasing them by nested destructor
    // calls could exhaust the stack.
    const std::u16string sentence(200000, u'a');
    auto lattice = std::make_unique<TokenLattice>(sentence, 0, 0);
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(sentence.size()); ++i)
        lattice->insert(i, 1, -1, 1);
    EXPECT_EQ(lattice->viterbi().size(), sentence.size());
    lattice.reset();
}

TEST(Trie, FindsTheEntriesThatArePrefixesShortestFirst) {
    Trie<char> trie;
    // The entries are added out of order, so finding the shortest first has to come from walking
    // down the trie.
    trie.append(std::vector<std::string>{"abc", "a", "ab", "b", "abcd"});
    const std::string text = "abcx";
    auto iterator = trie.commonPrefixSearchIterator(text);
    std::vector<std::string> found;
    while (const auto prefix = iterator.next())
        found.emplace_back(prefix->begin(), prefix->end());
    EXPECT_EQ(found, (std::vector<std::string>{"a", "ab", "abc"}));
    EXPECT_FALSE(iterator.next());
    EXPECT_FALSE(trie.root->isLeaf);
    trie.insert(std::string());
    EXPECT_TRUE(trie.root->isLeaf);
    // The search is anchored at the first character, so the "a" further on is not found, and the
    // empty entry added above is not reported as a prefix either.
    EXPECT_FALSE(trie.commonPrefixSearchIterator(std::string("xa")).next());
}
