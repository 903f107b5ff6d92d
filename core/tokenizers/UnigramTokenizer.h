// The Unigram vocabulary model: every piece carries a score, and a piece of text is split into
// the vocabulary pieces whose scores sum highest, found through a prefix tree of the vocabulary
// and a token lattice. Characters no piece covers become single-character unknown tokens.
// Immutable once built: any number of threads may tokenize at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tokenizers/Config.h"
#include "core/tokenizers/Tokenizer.h"
#include "core/tokenizers/Trie.h"

namespace OndrelCore {

class UnigramTokenizer : public TokenizingModel {
public:
    struct SentencePieceToken {
        std::u16string token;
        float score = 0;
    };

    // Reads "model" -> "vocab" (pairs of piece and score; a piece's id is its position) and
    // "model" -> "unk_id" of the tokenizer data, and "eos_token" of the tokenizer configuration;
    // the added tokens are not used. Throws TokenizerError::missingVocab without a vocabulary
    // list, and TokenizerError::malformedVocab for an entry that is not a piece and a score, a
    // piece listed twice, or an unknown id that is missing or names no entry.
    UnigramTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                     const AddedTokenIds& addedTokens);

    std::vector<std::u16string> tokenize(const std::u16string& text) const override;
    std::optional<std::int64_t> convertTokenToId(const std::u16string& token) const override;
    std::optional<std::u16string> convertIdToToken(std::int64_t id) const override;

    std::optional<std::u16string> bosToken() const override { return u" "; }
    std::optional<std::int64_t> bosTokenId() const override { return bosTokenId_; }
    std::optional<std::u16string> eosToken() const override { return eosToken_; }
    std::optional<std::int64_t> eosTokenId() const override { return eosTokenId_; }
    std::optional<std::u16string> unknownToken() const override { return unknownPiece_.token; }
    std::optional<std::int64_t> unknownTokenId() const override { return unknownTokenId_; }
    bool fuseUnknownTokens() const override { return true; }

    // The score of a character no piece covers: the lowest score (at most 999) minus 10.
    float unknownTokenScore() const { return unknownPiece_.score; }
    const std::vector<SentencePieceToken>& vocab() const { return vocab_; }
    float minScore() const { return minScore_; }

private:
    std::vector<SentencePieceToken> vocab_;
    float minScore_ = 999;
    std::int64_t unknownTokenId_ = 0;
    SentencePieceToken unknownPiece_;
    // Exact code units to id, for conversions.
    std::unordered_map<std::u16string, std::int64_t> tokensToIds_;
    // The canonical characters of a piece, joined, to id: how the pieces the trie finds are
    // looked up, under the trie's own equality.
    std::unordered_map<std::u16string, std::int64_t> canonicalIds_;
    std::optional<std::int64_t> bosTokenId_;
    std::optional<std::u16string> eosToken_;
    std::optional<std::int64_t> eosTokenId_;
    Trie<std::u16string> trie_;
};

// The T5 tokenizer class: the Unigram model unchanged.
class T5Tokenizer : public UnigramTokenizer {
public:
    using UnigramTokenizer::UnigramTokenizer;
};

} // namespace OndrelCore
