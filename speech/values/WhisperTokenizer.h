// The speech pipeline's view of a tokenizer: plain encoding and decoding plus the ids of the
// Whisper special and language tokens, and the grouping of decoded tokens into words that word
// timings need. The adapter is immutable once built; any number of threads may use one at once.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/tokenizers/TokenizerLoading.h"

namespace Sonalet {

// The special-token ids of a Whisper vocabulary; the defaults are those of the standard one.
struct SpecialTokens {
    int endToken = 50257;
    int englishToken = 50259;
    int noSpeechToken = 50362;
    int noTimestampsToken = 50363;
    // Every id at or above it is a special (control, language or timestamp) token; it is the
    // end token.
    int specialTokenBegin = 50257;
    int startOfPreviousToken = 50361;
    int startOfTranscriptToken = 50258;
    // The 0.00 s timestamp: ids from it on are timestamps in steps of 0.02 s.
    int timeTokenBegin = 50364;
    int transcribeToken = 50359;
    int translateToken = 50358;
    int whitespaceToken = 220;

    friend bool operator==(const SpecialTokens&, const SpecialTokens&) = default;
};

// Decoded words, each with the ids it was decoded from: the two lists have the same length.
struct WordTokens {
    std::vector<std::string> words{};
    std::vector<std::vector<int>> wordTokens{};
};

class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer() = default;

    // Texts are UTF-8. The ids include whatever the tokenizer's post-processor adds.
    virtual std::vector<int> encode(std::string_view text) const = 0;
    // Special tokens stay in the text; bytes that complete no character become U+FFFD.
    virtual std::string decode(std::span<const int> tokens) const = 0;
    // A text outside the vocabulary gives the unknown-token id, and nothing only when the
    // tokenizer has none.
    virtual std::optional<int> convertTokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> convertIdToToken(int id) const = 0;
    virtual const SpecialTokens& specialTokens() const = 0;
    // The ids of every language token of the vocabulary.
    virtual const std::unordered_set<int>& allLanguageTokens() const = 0;
    // The words of the ids, covering every id once and in order; each special or timestamp
    // token is a word of its own, and ids whose bytes never complete a character close a piece of
    // their own (shown as U+FFFD).
    virtual WordTokens splitToWordTokens(std::span<const int> tokenIds) const = 0;
};

// Whether text of the language is split into words by characters instead of spaces; a code
// with a script or region suffix ("zh-Hant") answers as its base language.
bool isWrittenWithoutSpaces(std::string_view languageCode);

class WhisperTokenizerWrapper : public WhisperTokenizer {
public:
    // Resolves the special and language tokens once. tokenizerFolder, where the tokenizer was
    // read from, is only kept.
    explicit WhisperTokenizerWrapper(
        OndrelCore::TokenizerWrapper tokenizer,
        std::optional<std::filesystem::path> tokenizerFolder = std::nullopt);

    std::vector<int> encode(std::string_view text) const override;
    std::string decode(std::span<const int> tokens) const override;
    std::optional<int> convertTokenToId(std::string_view token) const override;
    std::optional<std::string> convertIdToToken(int id) const override;
    const SpecialTokens& specialTokens() const override { return specialTokens_; }
    const std::unordered_set<int>& allLanguageTokens() const override { return allLanguageTokens_; }
    // Languages written without spaces get one word per group of tokens that completes whole
    // characters; the others get words that start at a space, a punctuation mark or a special
    // token. The language is recognized in the decoded text tokens.
    WordTokens splitToWordTokens(std::span<const int> tokenIds) const override;

    const OndrelCore::TokenizerWrapper& tokenizer() const { return tokenizer_; }
    const std::optional<std::filesystem::path>& tokenizerFolder() const { return tokenizerFolder_; }

private:
    struct Pieces {
        std::vector<std::u16string> texts;
        std::vector<std::vector<int>> tokens;
    };

    std::u16string decodeText(std::span<const int> tokens) const;
    // The id of exactly this token text, nothing when the vocabulary lacks it.
    std::optional<int> vocabularyId(const std::u16string& token) const;
    Pieces splitTokensOnUnicode(std::span<const int> tokens) const;
    Pieces splitTokensOnSpaces(std::span<const int> tokens) const;

    OndrelCore::TokenizerWrapper tokenizer_;
    std::optional<std::filesystem::path> tokenizerFolder_;
    SpecialTokens specialTokens_;
    std::unordered_set<int> allLanguageTokens_;
};

} // namespace Sonalet
