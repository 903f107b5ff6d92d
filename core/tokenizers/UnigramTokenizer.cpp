/*
 * Splits text into the vocabulary pieces whose scores add up to the highest total. The constructor
 * reads the scored pieces and fills three lookups: by exact spelling, by canonical spelling, and a
 * trie of canonical characters. tokenize() searches the trie from each character offset, enters
 * the matches into a TokenLattice and turns its best path into texts. Ids are positions in vocab_,
 * which all the lookups share.
 */
#include "core/tokenizers/UnigramTokenizer.h"

#include "core/tokenizers/TokenLattice.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"

namespace OndrelCore {
namespace {

// The text's characters (grapheme clusters), each in canonical form, so that canonically
// equivalent characters are equal elements.
std::vector<std::u16string> canonicalCharacters(std::u16string_view text) {
    // The boundaries include both ends of the text, so n characters give n + 1 of them and an
    // empty text gives no elements. "e" followed by U+0301 is one element, equal to that of the
    // single character U+00E9.
    const auto boundaries = Platform::graphemeBoundaries(text);
    std::vector<std::u16string> characters;
    characters.reserve(boundaries.size() - 1);
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i)
        characters.push_back(
            Platform::canonicalKey(text.substr(boundaries[i], boundaries[i + 1] - boundaries[i])));
    return characters;
}

template <typename Characters>
std::u16string joined(const Characters& characters) {
    std::u16string text;
    for (const auto& character : characters)
        text += character;
    return text;
}

UnigramTokenizer::SentencePieceToken piece(const Config& entry) {
    // An entry is a list with the text first and the score last: ["ab", -2.5] gives the piece "ab"
    // with score -2.5.
    const auto fields = entry.array();
    if (!fields || fields->empty())
        throw TokenizerError::malformedVocab();
    auto token = fields->front().string();
    const auto score = fields->back().floating();
    if (!token || !score)
        throw TokenizerError::malformedVocab();
    return {std::move(*token), *score};
}

std::optional<std::int64_t> find(const std::unordered_map<std::u16string, std::int64_t>& ids,
                                 const std::u16string& key) {
    const auto it = ids.find(key);
    if (it == ids.end())
        return std::nullopt;
    return it->second;
}

} // namespace

UnigramTokenizer::UnigramTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                                   const AddedTokenIds&) {
    const Config& model = tokenizerData["model"];
    const auto entries = model["vocab"].array();
    if (!entries)
        throw TokenizerError::missingVocab();
    vocab_.reserve(entries->size());
    for (const auto& entry : *entries) {
        vocab_.push_back(piece(entry));
        if (vocab_.back().score < minScore_)
            minScore_ = vocab_.back().score;
    }

    const auto unknownId = model["unkId"].integer();
    // Later code indexes vocab_ with this id without a check of its own, so an id outside the
    // vocabulary must be refused here.
    if (!unknownId || *unknownId < 0 || *unknownId >= static_cast<std::int64_t>(vocab_.size()))
        throw TokenizerError::malformedVocab();
    unknownTokenId_ = *unknownId;
    // The unknown piece scores 10 below the lowest vocabulary score, for example -22.5 when that
    // is -12.5, so a known piece is preferred to an unknown character.
    unknownPiece_ = {vocab_[static_cast<std::size_t>(*unknownId)].token, minScore_ - 10};

    tokensToIds_.reserve(vocab_.size());
    canonicalIds_.reserve(vocab_.size());
    for (std::size_t id = 0; id < vocab_.size(); ++id) {
        const auto& text = vocab_[id].token;
        // Two entries with the same exact spelling are refused, as the text could then stand for
        // only one of the ids.
        if (!tokensToIds_.try_emplace(text, static_cast<std::int64_t>(id)).second)
            throw TokenizerError::malformedVocab();
        const auto characters = canonicalCharacters(text);
        // Of canonically equivalent spellings the first piece stands for all.
        canonicalIds_.try_emplace(joined(characters), static_cast<std::int64_t>(id));
        // An empty piece would only mark the trie's root, which the prefix search never returns,
        // so each match has at least one character.
        trie_.insert(characters);
    }

    bosTokenId_ = find(tokensToIds_, u" ");
    eosToken_ = tokenizerConfig["eosToken"].string();
    if (eosToken_)
        eosTokenId_ = find(tokensToIds_, *eosToken_);
}

std::vector<std::u16string> UnigramTokenizer::tokenize(const std::u16string& text) const {
    // These ids only label the two sentence markers, which viterbi() leaves out of its path, so
    // the substitute 0 never reaches the result.
    TokenLattice lattice(text, bosTokenId_.value_or(0), eosTokenId_.value_or(0));
    // Split at the same grapheme boundaries as in the lattice, so an index here is also a lattice
    // offset.
    const auto characters = canonicalCharacters(text);
    const std::span<const std::u16string> all(characters);
    // Offsets go upward, so among the nodes ending at one place the longest was inserted first,
    // and viterbi() keeps it when totals are equal.
    for (std::size_t offset = 0; offset < characters.size(); ++offset) {
        auto matches = trie_.commonPrefixSearchIterator(all.subspan(offset));
        bool hasSingleCharacter = false;
        while (const auto match = matches.next()) {
            // Every piece the trie holds is a key of canonicalIds_, built from the same elements.
            const std::int64_t id = canonicalIds_.at(joined(*match));
            lattice.insert(static_cast<std::int64_t>(offset),
                           static_cast<std::int64_t>(match->size()),
                           vocab_[static_cast<std::size_t>(id)].score, id);
            hasSingleCharacter = hasSingleCharacter || match->size() == 1;
        }
        // Longer matches alone are not enough: the one-character node gives each offset a starting
        // node and guarantees a path. With the pieces a, b and ab, the text "abx" gets a and ab at
        // 0, b at 1 and an unknown node at 2.
        if (!hasSingleCharacter)
            lattice.insert(static_cast<std::int64_t>(offset), 1, unknownPiece_.score,
                           unknownTokenId_);
    }
    // A piece comes out as the vocabulary spells it, so that a canonically equivalent spelling
    // of the input still converts to the piece's id; an unknown character comes out as itself.
    std::vector<std::u16string> tokens;
    for (const auto& node : lattice.viterbi()) {
        auto cut = lattice.text(*node);
        const auto& piece = vocab_[static_cast<std::size_t>(node->tokenId)].token;
        // For an unknown node the piece is the unknown token's text, which normally differs from
        // the cut, so the input character is kept.
        if (cut != piece && Platform::canonicalKey(cut) == Platform::canonicalKey(piece))
            cut = piece;
        tokens.push_back(std::move(cut));
    }
    return tokens;
}

std::optional<std::int64_t> UnigramTokenizer::convertTokenToId(const std::u16string& token) const {
    // Looks up the exact spelling only, which is why tokenize() returns the vocabulary's own. A
    // text not found gives the unknown id, so the result is never empty.
    if (const auto id = find(tokensToIds_, token))
        return id;
    return unknownTokenId_;
}

std::optional<std::u16string> UnigramTokenizer::convertIdToToken(std::int64_t id) const {
    // The negative test must come before the conversion to an unsigned index, where -1 would
    // become a huge position.
    if (id < 0 || id >= static_cast<std::int64_t>(vocab_.size()))
        return std::nullopt;
    return vocab_[static_cast<std::size_t>(id)].token;
}

} // namespace OndrelCore
