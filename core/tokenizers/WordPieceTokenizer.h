// The WordPiece vocabulary model of the BERT family: optional spacing around CJK ideographs, a
// basic tokenizer (accent folding, lower-casing, whitespace and punctuation cuts that keep a few
// special tokens whole) and the greedy longest-match word-piece split with the "##" continuation
// prefix. Immutable once built: any number of threads may tokenize and convert at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/tokenizers/Config.h"
#include "core/tokenizers/Tokenizer.h"

namespace OndrelCore {

// Token texts to ids, compared up to canonical equivalence (keys are canonical keys).
class WordPieceVocabulary {
public:
    void insert(std::u16string_view token, std::int64_t id);
    std::optional<std::int64_t> find(std::u16string_view token) const;
    // The same for a text already in canonical form (no normalization on the way).
    std::optional<std::int64_t> findCanonical(std::u16string_view key) const;

private:
    std::unordered_map<std::u16string, std::int64_t> ids_;
    std::size_t longestKey_ = 0;
};

// Words and punctuation: folds accents and lower-cases (with `doLowerCase`), cuts at spaces and
// tabs and around punctuation, and keeps the entries of `neverSplit` whole.
class BasicTokenizer {
public:
    explicit BasicTokenizer(bool doLowerCase) : doLowerCase_(doLowerCase) {}

    std::vector<std::u16string> tokenize(const std::u16string& text) const;

    bool doLowerCase() const { return doLowerCase_; }
    static const std::vector<std::u16string>& neverSplit();

private:
    bool doLowerCase_;
};

// One word to its longest vocabulary pieces from the left, every piece after the first with the
// prefix "##"; a word that cannot be covered, or has more than 100 characters, is "[UNK]".
class WordpieceTokenizer {
public:
    explicit WordpieceTokenizer(std::shared_ptr<const WordPieceVocabulary> vocab)
        : vocab_(std::move(vocab)) {}

    std::vector<std::u16string> tokenize(const std::u16string& word) const;

    static constexpr std::u16string_view unkToken = u"[UNK]";
    static constexpr std::size_t maxInputCharsPerWord = 100;

private:
    std::shared_ptr<const WordPieceVocabulary> vocab_;
};

class BertTokenizer : public TokenizingModel {
public:
    // `merges` is accepted and not used.
    BertTokenizer(const std::unordered_map<std::u16string, std::int64_t>& vocab,
                  const std::optional<std::vector<std::u16string>>& merges,
                  bool tokenizeChineseChars, std::optional<std::u16string> bosToken,
                  std::optional<std::u16string> eosToken, bool fuseUnknownTokens, bool doLowerCase);
    // Throws TokenizerError::missingVocab when "model" -> "vocab" of the tokenizer data is not a
    // dictionary.
    BertTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                  const AddedTokenIds& addedTokens);

    std::vector<std::u16string> tokenize(const std::u16string& text) const override;
    std::optional<std::int64_t> convertTokenToId(const std::u16string& token) const override;
    std::optional<std::u16string> convertIdToToken(std::int64_t id) const override;

    std::optional<std::u16string> bosToken() const override { return bosToken_; }
    std::optional<std::int64_t> bosTokenId() const override { return bosTokenId_; }
    std::optional<std::u16string> eosToken() const override { return eosToken_; }
    std::optional<std::int64_t> eosTokenId() const override { return eosTokenId_; }
    std::optional<std::u16string> unknownToken() const override {
        return std::u16string(WordpieceTokenizer::unkToken);
    }
    std::optional<std::int64_t> unknownTokenId() const override;
    bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

    static constexpr std::int64_t maxLen = 512;

private:
    std::shared_ptr<const WordPieceVocabulary> vocab_;
    std::unordered_map<std::int64_t, std::u16string> idsToTokens_;
    BasicTokenizer basicTokenizer_;
    WordpieceTokenizer wordpieceTokenizer_;
    bool tokenizeChineseChars_;
    std::optional<std::u16string> bosToken_;
    std::optional<std::int64_t> bosTokenId_;
    std::optional<std::u16string> eosToken_;
    std::optional<std::int64_t> eosTokenId_;
    bool fuseUnknownTokens_;
};

} // namespace OndrelCore
