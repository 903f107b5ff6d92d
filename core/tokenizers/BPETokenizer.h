// The byte-pair-encoding vocabulary model of byte-level tokenizers such as Whisper's: splits one
// pre-tokenized piece into characters, merges them by ranked rules and converts tokens to ids.
// Also the byte-level table that maps each byte to one printable character, and its inverse.
// Immutable once built (the tables on first use): any number of threads at once.
#pragma once

#include <array>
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

namespace Utils {

// Values to keys; when several keys share a value, the one visited last wins.
template <typename Map>
auto invert(const Map& map) {
    std::unordered_map<typename Map::mapped_type, typename Map::key_type> inverted;
    inverted.reserve(map.size());
    for (const auto& [key, value] : map)
        inverted[value] = key;
    return inverted;
}

} // namespace Utils

// The byte-level alphabet: printable bytes stand for themselves, the other 68 (0x00-0x20,
// 0x7F-0xA0, 0xAD, in ascending order) for U+0100 ... U+0143. Indexed by byte.
const std::array<char16_t, 256>& byteEncoder();
// The byte of each of the 256 characters.
const std::unordered_map<char16_t, std::uint8_t>& byteDecoder();

class BPETokenizer : public TokenizingModel {
public:
    // The merge entries of a "merges" list in file order: "a b" strings split at every space, or
    // arrays of texts. Nothing when the value is not an array; other elements take no position.
    static std::optional<std::vector<std::vector<std::u16string>>>
    mergesFromConfig(const Config& merges);

    // Reads "model" -> "merges" and "vocab" of the tokenizer data and the special tokens of the
    // tokenizer configuration; added tokens replace vocabulary entries of the same text. Throws
    // TokenizerConfigurationError "BPETokenizer requires merges" and TokenizerError::missingVocab;
    // when `strict`, also TokenizerError::mismatchedConfig naming the first merge whose parts or
    // whose joined token the vocabulary (with the added tokens) lacks.
    BPETokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                 const AddedTokenIds& addedTokens, bool strict = false);
    ~BPETokenizer() override;

    // The piece's symbols after merging: characters joined by the lowest-ranked rule first, every
    // non-overlapping occurrence leftmost first, until no rule applies.
    std::vector<std::u16string> bpe(std::u16string_view token) const;
    // One "<0xXX>" token per UTF-8 byte.
    static std::vector<std::u16string> hexaEncode(std::u16string_view text);

    // The merged symbols; a symbol outside the vocabulary (or with the unknown id) becomes its
    // byte tokens.
    std::vector<std::u16string> tokenize(const std::u16string& text) const override;

    // The text's id, else the unknown id.
    std::optional<std::int64_t> convertTokenToId(const std::u16string& token) const override;
    std::optional<std::u16string> convertIdToToken(std::int64_t id) const override;

    std::optional<std::u16string> bosToken() const override { return bosToken_; }
    std::optional<std::int64_t> bosTokenId() const override { return bosTokenId_; }
    std::optional<std::u16string> eosToken() const override { return eosToken_; }
    std::optional<std::int64_t> eosTokenId() const override { return eosTokenId_; }
    std::optional<std::u16string> unknownToken() const override { return unknownToken_; }
    std::optional<std::int64_t> unknownTokenId() const override { return unknownTokenId_; }
    bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

private:
    class Merges;

    // Throws TokenizerError::mismatchedConfig for the first merge that names a token (either part
    // or their join) outside tokensToIds_.
    void
    refuseMergesOutsideVocabulary(const std::vector<std::vector<std::u16string>>& merges) const;

    std::unique_ptr<const Merges> merges_;
    std::unordered_map<std::u16string, std::int64_t> tokensToIds_;
    std::unordered_map<std::int64_t, std::u16string> idsToTokens_;
    std::optional<std::u16string> bosToken_;
    std::optional<std::int64_t> bosTokenId_;
    std::optional<std::u16string> eosToken_;
    std::optional<std::int64_t> eosTokenId_;
    std::optional<std::u16string> unknownToken_;
    std::optional<std::int64_t> unknownTokenId_;
    bool fuseUnknownTokens_ = false;
};

static_assert(PreTrainedTokenizerModel<BPETokenizer>);

} // namespace OndrelCore
