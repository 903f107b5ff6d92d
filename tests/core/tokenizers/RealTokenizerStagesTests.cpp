// The normalizers, post-processors and vocabulary models of real tokenizer files, built from
// their own descriptions. The pre-tokenizers are not under test here: pieces are cut at
// whitespace, and the Unigram files' "▁" word prefix is written by the test.
#include <algorithm>
#include <memory>

#include "core/tokenizers/Normalizer.h"
#include "core/tokenizers/PostProcessor.h"
#include "core/tokenizers/UnigramTokenizer.h"
#include "core/tokenizers/WordPieceTokenizer.h"
#include "platform/text/Unicode.h"

#include "StageTestSupport.h"

using namespace OndrelCore;
using StageTestSupport::fixture;
using StageTestSupport::Texts;

namespace {

// The normalizer may be null, and pieces() then takes the text as it stands. The post-processor
// has no such check in encode(), so a file loaded here must describe one. An empty wordPrefix also
// marks the WordPiece file, which the last test relies on to choose its checks.
struct Stages {
    std::shared_ptr<const Normalizer> normalizer;
    std::shared_ptr<const PostProcessor> postProcessor;
    std::shared_ptr<const TokenizingModel> model;
    std::u16string wordPrefix;
};

// The model gets an empty tokenizer configuration and no added tokens, so what the tests see comes
// from tokenizer.json alone. Model must be constructible from those three arguments.
template <typename Model>
Stages load(const std::string& folder, const std::u16string& wordPrefix = u"") {
    const Config data = fixture(folder, "tokenizer.json");
    return {NormalizerFactory::fromConfig(data["normalizer"]),
            PostProcessorFactory::fromConfig(data["post_processor"]),
            std::make_shared<const Model>(Config(), data, AddedTokenIds{}), wordPrefix};
}

// Each file is loaded once for all the tests.
const Stages& bertFile() {
    // A function-local static is built on the first call and lives until the program ends, so the
    // returned reference stays valid and the last test can keep its address.
    static const Stages stages = load<BertTokenizer>("bert-base-uncased");
    return stages;
}
const Stages& t5File() {
    static const Stages stages = load<T5Tokenizer>("t5-small", u"\u2581");
    return stages;
}
const Stages& xlnetFile() {
    static const Stages stages = load<UnigramTokenizer>("xlnet-base-cased", u"\u2581");
    return stages;
}

// The pieces of the normalized text between white space, each with the word prefix.
Texts pieces(const Stages& stages, const std::u16string& text) {
    // Normalization comes before the cut, because it can change which characters are white space.
    const auto normalized = stages.normalizer ? (*stages.normalizer)(text) : text;
    Texts pieces;
    std::u16string piece;
    // The added space closes the last piece, so nothing has to be flushed after the loop. Runs of
    // white space give no empty pieces: "a  b" gives "a" and "b". Walking scalars instead of
    // UTF-16 units keeps surrogate pairs whole.
    for (const char32_t c : Platform::toScalars(normalized + u" ")) {
        if (!Platform::isWhiteSpace(c)) {
            Platform::appendScalar(piece, c);
        } else if (!piece.empty()) {
            pieces.push_back(stages.wordPrefix + piece);
            piece.clear();
        }
    }
    return pieces;
}

// The model sees one piece at a time, so no token can span white space.
Texts tokens(const Stages& stages, const std::u16string& text) {
    Texts tokens;
    for (const auto& piece : pieces(stages, text)) {
        const auto pieceTokens = stages.model->tokenize(piece);
        tokens.insert(tokens.end(), pieceTokens.begin(), pieceTokens.end());
    }
    return tokens;
}

// A token without an id becomes -1, which keeps the result as long as the token list and lets the
// last test find it as a negative id.
std::vector<std::int64_t> ids(const Stages& stages, const Texts& tokens) {
    std::vector<std::int64_t> ids;
    for (const auto& token : tokens)
        ids.push_back(stages.model->convertTokenToId(token).value_or(-1));
    return ids;
}

// Post-processing works on token texts, before the ids are looked up, so the special tokens it
// adds must be known to the model as well. The std::nullopt says that there is no second text.
std::vector<std::int64_t> encode(const Stages& stages, const std::u16string& text,
                                 bool addSpecialTokens) {
    return ids(stages,
               (*stages.postProcessor)(tokens(stages, text), std::nullopt, addSpecialTokens));
}

const std::vector<std::u16string> textsAcrossScripts{
    u"Hello, World! The quick brown fox.",
    u"Caf\u00e9 na\u00efve fa\u00e7ade \u00c5ngstr\u00f6m e\u0301te\u0301",
    u"\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440!",
    u"\u4f60\u597d\uff0c\u4e16\u754c\uff01 \u3053\u3093\u306b\u3061\u306f",
    u"\uc548\ub155\ud558\uc138\uc694 \u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd",
    u"\u0928\u092e\u0938\u094d\u0924\u0947 \u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35",
    u"\U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1E9\U0001F1EA "
    u"\u2764\uFE0F",
    u"a\u0308\u0301\u0323 \u1100\u1161\u11a8 x\u20dd \uff26\uff55\uff4c\uff4c\u3000width",
    u"tab\tline\r\nbreak\u2028 \u200b zero\u00a0width \ufeff",
    std::u16string{u'a', 0xD800, u'b', 0xDC00, u' ', 0}, // unpaired surrogates and NUL
    u"",
};

} // namespace

TEST(RealTokenizerStages, BertFileTokenizesWithWordPieces) {
    // The test cuts at white space alone, so the comma and exclamation mark must be split off by
    // the file's own stages.
    const auto& bert = bertFile();
    EXPECT_EQ(tokens(bert, u"Hello, World! unaffable"),
              (Texts{u"hello", u",", u"world", u"!", u"una", u"##ffa", u"##ble"}));
    // Case and accents are folded before the lookup, so both words are found whole: 7668 and 15743
    // stand between the special tokens 101 and 102.
    EXPECT_EQ(encode(bert, u"Caf\u00e9 NA\u00cfVE", true),
              (std::vector<std::int64_t>{101, 7668, 15743, 102}));
    EXPECT_EQ(encode(bert, u"hello world", false), (std::vector<std::int64_t>{7592, 2088}));
    // A word of 101 letters comes back as one unknown token, not as a chain of "##" pieces.
    EXPECT_EQ(tokens(bert, std::u16string(101, u'a')), Texts{u"[UNK]"});
    EXPECT_EQ(bert.model->unknownTokenId(), 100);
}

TEST(RealTokenizerStages, UnigramFilesTokenizeWithTheirNormalizers) {
    // In the first check below, the leading 3 is the word prefix as a token of its own, 6 and 55
    // are the folded comma and exclamation mark, and the four ideographs give 2 each.
    const auto& t5 = t5File();
    // Full-width punctuation is folded; characters the vocabulary lacks are unknown (id 2).
    EXPECT_EQ(ids(t5, tokens(t5, u"\u4f60\u597d\uff0c\u4e16\u754c\uff01")),
              (std::vector<std::int64_t>{3, 2, 2, 6, 2, 2, 55}));
    // T5 ends a text with one special token, id 1, while XLNet below puts two, 4 and 3, after the
    // word's 185.
    EXPECT_EQ(encode(t5, u"\u4f60", true).back(), 1);
    EXPECT_EQ(t5.model->unknownToken(), u"<unk>");

    const auto& xlnet = xlnetFile();
    // The doubled quote characters on both sides become plain double quotes. The next check shows
    // that the accent is dropped but the capital letter stays.
    EXPECT_EQ(tokens(xlnet, u"``Hello'' world"),
              (Texts{u"\u2581", u"\"", u"Hello", u"\"", u"\u2581world"}));
    EXPECT_EQ(tokens(xlnet, u"Caf\u00e9"), Texts{u"\u2581Cafe"});
    EXPECT_EQ(encode(xlnet, u"world", true), (std::vector<std::int64_t>{185, 4, 3}));
}

TEST(RealTokenizerStages, RobertaFileAddsItsSpecialTokensOnlyWhenAsked) {
    const auto data = fixture("roberta-base", "tokenizer.json");
    // A file without a normalizer gives a null pointer, the case that pieces() allows for.
    EXPECT_FALSE(NormalizerFactory::fromConfig(data["normalizer"]));
    const auto roberta = PostProcessorFactory::fromConfig(data["post_processor"]);
    ASSERT_TRUE(roberta);
    // In a pair, two "</s>" stand between the texts and one closes the second.
    EXPECT_EQ((*roberta)({u"Hello", u"\u0120world"}, Texts{u"Bye"}, true),
              (Texts{u"<s>", u"Hello", u"\u0120world", u"</s>", u"</s>", u"Bye", u"</s>"}));
    EXPECT_EQ((*roberta)({u"Hello"}, std::nullopt, false), Texts{u"Hello"});
}

TEST(RealTokenizerStages, EveryScriptTokenizesIntoKnownIds) {
    const std::vector<std::pair<std::string, const Stages*>> files{
        {"bert-base-uncased", &bertFile()},
        {"t5-small", &t5File()},
        {"xlnet-base-cased", &xlnetFile()},
    };
    for (const auto& [name, file] : files) {
        const auto& stages = *file;
        for (const auto& text : textsAcrossScripts) {
            const auto where = name + ": " + Platform::toUTF8(text);
            // The pieces are tokenized here instead of through tokens(), so that every
            // segmentation can be compared with the piece it came from.
            for (const auto& piece : pieces(stages, text)) {
                const auto pieceTokens = stages.model->tokenize(piece);
                EXPECT_FALSE(pieceTokens.empty()) << where;
                for (const auto& token : pieceTokens)
                    EXPECT_TRUE(stages.model->convertTokenToId(token)) << where;
                // A Unigram segmentation covers its piece exactly, up to canonical equivalence.
                if (!stages.wordPrefix.empty()) {
                    // WordPiece output is left out of this check, since its "##" marks and "[UNK]"
                    // would not join back into the piece.
                    std::u16string joined;
                    for (const auto& token : pieceTokens)
                        joined += token;
                    EXPECT_EQ(Platform::canonicalKey(joined), Platform::canonicalKey(piece))
                        << where;
                }
            }
            // The full path is checked too, because the loop above never sees the special tokens,
            // and for the empty text it does not run at all.
            const auto encoded = encode(stages, text, true);
            EXPECT_TRUE(std::ranges::none_of(encoded, [](auto id) { return id < 0; })) << where;
        }
    }
}
