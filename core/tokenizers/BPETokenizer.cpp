/*
 * Splits a piece of text into graphemes, joins them by ranked merge rules and maps the resulting
 * symbols to ids and back. The constructor fills the lookup tables, which no method changes
 * afterwards. tokenize() calls bpe(), which hands the piece to Merges::apply(); merging works on
 * integer symbol ids and ranges, and the final texts are cut from the input. Symbols without a
 * usable id then go through hexaEncode(). The byte tables stand apart from this path: the
 * tokenizer does not apply them to its input.
 */
#include "core/tokenizers/BPETokenizer.h"

#include <cstdio>
#include <queue>

#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"

namespace OndrelCore {

const std::array<char16_t, 256>& byteEncoder() {
    static const std::array<char16_t, 256> table = [] {
        std::array<char16_t, 256> characters{};
        char16_t substitute = 0x100;
        for (int byte = 0; byte < 256; ++byte) {
            // Bytes that fail this test take the next substitute in ascending order: 0x00 becomes
            // U+0100, 0x20 as the 33rd becomes U+0120, and 0xAD as the last becomes U+0143.
            const bool printable =
                (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) || (byte >= 0xAE);
            characters[static_cast<std::size_t>(byte)] =
                printable ? static_cast<char16_t>(byte) : substitute++;
        }
        return characters;
    }();
    return table;
}

const std::unordered_map<char16_t, std::uint8_t>& byteDecoder() {
    static const auto table = [] {
        std::unordered_map<std::uint8_t, char16_t> encoder;
        for (std::size_t byte = 0; byte < 256; ++byte)
            encoder[static_cast<std::uint8_t>(byte)] = byteEncoder()[byte];
        // The substitutes start above the largest byte value, so all 256 characters differ and the
        // inversion loses none.
        return Utils::invert(encoder);
    }();
    return table;
}

// The merge rules over interned symbols. Rules compare texts up to canonical equivalence, so
// every symbol is interned by its canonical key; a symbol that no rule names has no id.
class BPETokenizer::Merges {
public:
    explicit Merges(const std::vector<std::vector<std::u16string>>& entries) {
        smallSymbols_.fill(none);
        for (std::size_t position = 0; position < entries.size(); ++position) {
            const auto& entry = entries[position];
            // A skipped entry still uses up its position, so the ranks of later rules do not
            // shift. Of an entry with more than two parts, only the first two count.
            if (entry.size() < 2)
                continue;
            const SymbolId left = intern(entry[0]);
            const SymbolId right = intern(entry[1]);
            // A pair listed twice keeps the rank of its last entry. The joined text is interned
            // too, so "ab" + "c" and "a" + "bc" end in the same id and later rules match either.
            rules_[key(left, right)] = {static_cast<std::int64_t>(position),
                                        intern(entry[0] + entry[1])};
        }
    }

    std::vector<std::u16string> apply(std::u16string_view token) const {
        const auto boundaries = Platform::graphemeBoundaries(token);
        std::vector<Symbol> word;
        word.reserve(boundaries.size());
        // Two adjacent boundaries enclose one character, so four boundaries give three symbols,
        // and fewer than two give none.
        for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
            const auto character = token.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
            word.push_back({boundaries[i], boundaries[i + 1], idOf(character),
                            static_cast<int>(i) - 1, static_cast<int>(i) + 1});
        }
        // The loop linked the last symbol to an index past the end; -1 marks the end of the list.
        if (!word.empty())
            word.back().next = -1;
        merge(word);
        std::vector<std::u16string> symbols;
        // Index 0 stays the head of the list, because a merge keeps the left symbol and drops the
        // right one.
        for (int i = word.empty() ? -1 : 0; i >= 0; i = word[static_cast<std::size_t>(i)].next) {
            const auto& symbol = word[static_cast<std::size_t>(i)];
            // Cut from the token, not taken from the rule, so the input's own spelling survives
            // where a rule matched only by canonical equivalence.
            symbols.emplace_back(token.substr(symbol.start, symbol.end - symbol.start));
        }
        return symbols;
    }

private:
    using SymbolId = std::int32_t;
    static constexpr SymbolId none = -1;
    struct Rule {
        std::int64_t rank;
        SymbolId merged;
    };
    // One symbol of a word being merged: a range of the token in a doubly linked list.
    struct Symbol {
        std::size_t start, end;
        SymbolId id;
        int previous, next;
    };
    struct Candidate {
        std::int64_t rank;
        int position;
        // With std::greater this makes the priority queue yield the lowest rank first and, within
        // a rank, the leftmost position.
        friend bool operator>(const Candidate& a, const Candidate& b) {
            return a.rank != b.rank ? a.rank > b.rank : a.position > b.position;
        }
    };

    static std::uint64_t key(SymbolId left, SymbolId right) {
        // Left id in the upper half, right id in the lower: 1 and 2 give 0x0000000100000002. The
        // cast to 32 unsigned bits keeps a negative right id from spilling into the upper half.
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
               static_cast<std::uint32_t>(right);
    }

    SymbolId intern(const std::u16string& text) {
        const auto canonical = Platform::canonicalKey(text);
        // Ids count up from 0 in order of first appearance; a known text keeps its id.
        const auto [it, inserted] =
            symbols_.try_emplace(canonical, static_cast<SymbolId>(symbols_.size()));
        // Mirrors the id into the array that idOf() reads for short text, which spares it the
        // canonical key and the hash lookup.
        if (inserted && canonical.size() == 1 && canonical[0] < smallSymbols_.size())
            smallSymbols_[canonical[0]] = it->second;
        return it->second;
    }

    SymbolId idOf(std::u16string_view character) const {
        // Text below U+0300 is its own canonical form.
        if (character.size() == 1 && character[0] < smallSymbols_.size())
            return smallSymbols_[character[0]];
        const auto it = symbols_.find(Platform::canonicalKey(character));
        return it == symbols_.end() ? none : it->second;
    }

    const Rule* ruleAt(const std::vector<Symbol>& word, int position) const {
        const auto& symbol = word[static_cast<std::size_t>(position)];
        if (symbol.next < 0)
            return nullptr;
        const SymbolId right = word[static_cast<std::size_t>(symbol.next)].id;
        if (symbol.id == none || right == none)
            return nullptr;
        const auto it = rules_.find(key(symbol.id, right));
        return it == rules_.end() ? nullptr : &it->second;
    }

    // Each round takes the lowest rank among the word's adjacent pairs and merges every
    // occurrence of that pair, left to right; pairs that the round creates wait for the next.
    void merge(std::vector<Symbol>& word) const {
        // Gives nothing for position -1, so the left neighbour of the first symbol needs no
        // special case.
        const auto candidateAt = [&](int position) -> std::optional<Candidate> {
            const Rule* rule = position < 0 ? nullptr : ruleAt(word, position);
            return rule ? std::optional(Candidate{rule->rank, position}) : std::nullopt;
        };
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
        for (int i = 0; i < static_cast<int>(word.size()); ++i)
            if (const auto candidate = candidateAt(i))
                queue.push(*candidate);

        std::vector<Candidate> pending;
        std::vector<bool> removed(word.size(), false);
        while (!queue.empty()) {
            const std::int64_t rank = queue.top().rank;
            while (!queue.empty() && queue.top().rank == rank) {
                const int position = queue.top().position;
                queue.pop();
                // Queue entries are not withdrawn when the word changes, so each is checked again
                // here. With a rule for "a" + "a", the text "aaa" queues positions 0 and 1; the
                // merge at 0 absorbs 1, whose entry is then dropped, leaving "aa" and "a".
                if (removed[static_cast<std::size_t>(position)])
                    continue;
                const Rule* rule = ruleAt(word, position);
                // The symbol may have grown or gained another right neighbour since it was queued.
                // Each rule has its own rank, so an equal rank means the pair is still the same.
                if (!rule || rule->rank != rank)
                    continue;
                // The left symbol grows over its neighbour in place. The vector never changes
                // size, so these references and all queued positions stay valid.
                auto& left = word[static_cast<std::size_t>(position)];
                const int absorbed = left.next;
                const auto& right = word[static_cast<std::size_t>(absorbed)];
                left.end = right.end;
                left.id = rule->merged;
                left.next = right.next;
                if (right.next >= 0)
                    word[static_cast<std::size_t>(right.next)].previous = position;
                removed[static_cast<std::size_t>(absorbed)] = true;
                // Only the pairs on either side of the merged symbol are new. They are held back
                // because a lower rank pushed at once would end this round before the remaining
                // occurrences of the pair were merged.
                for (const int neighbour : {left.previous, position})
                    if (const auto candidate = candidateAt(neighbour))
                        pending.push_back(*candidate);
            }
            for (const auto& c : pending)
                queue.push(c);
            pending.clear();
        }
    }

    std::unordered_map<std::u16string, SymbolId> symbols_;
    std::array<SymbolId, 0x300> smallSymbols_;
    std::unordered_map<std::uint64_t, Rule> rules_;
};

std::optional<std::vector<std::vector<std::u16string>>>
BPETokenizer::mergesFromConfig(const Config& merges) {
    const auto elements = merges.array();
    if (!elements)
        return std::nullopt;
    std::vector<std::vector<std::u16string>> entries;
    entries.reserve(elements->size());
    for (const auto& element : *elements) {
        if (const auto text = element.string()) {
            std::vector<std::u16string> parts;
            std::size_t start = 0;
            // Every space separates, so two in a row yield an empty part between them. A string
            // without a space becomes an entry of one part, which makes no rule but keeps its
            // position.
            for (std::size_t space; (space = text->find(u' ', start)) != std::u16string::npos;
                 start = space + 1)
                parts.push_back(text->substr(start, space - start));
            parts.push_back(text->substr(start));
            entries.push_back(std::move(parts));
        } else if (auto parts = element.get()) {
            entries.push_back(std::move(*parts));
        }
    }
    return entries;
}

BPETokenizer::BPETokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                           const AddedTokenIds& addedTokens, bool strict) {
    const Config& model = tokenizerData["model"];
    const auto merges = mergesFromConfig(model["merges"]);
    if (!merges)
        throw TokenizerConfigurationError("BPETokenizer requires merges");
    const auto vocab = model["vocab"].dictionary();
    if (!vocab)
        throw TokenizerError::missingVocab();
    // Built from all usable entries, whether or not the vocabulary knows their texts; unless
    // `strict` is set, merging can therefore produce symbols that have no id.
    merges_ = std::make_unique<const Merges>(*merges);

    tokensToIds_.reserve(vocab->size() + addedTokens.size());
    // Entries whose value is not an integer are left out.
    for (const auto& [token, value] : *vocab)
        if (const auto id = value.integer())
            tokensToIds_[token.value()] = *id;
    for (const auto& [token, id] : addedTokens)
        tokensToIds_[token] = id;
    // Has to follow the added tokens, or their ids could not be turned back into text. If two
    // texts share an id, the map's iteration order decides which one is kept.
    idsToTokens_ = Utils::invert(tokensToIds_);
    if (strict)
        refuseMergesOutsideVocabulary(*merges);

    // An unset token and one missing from the vocabulary both give no id, while the token text
    // itself is still stored.
    const auto idOf = [&](const std::optional<std::u16string>& token) {
        const auto it = token ? tokensToIds_.find(*token) : tokensToIds_.end();
        return it == tokensToIds_.end() ? std::nullopt : std::optional(it->second);
    };
    unknownToken_ = TokenizerModel::unknownToken(tokenizerConfig);
    unknownTokenId_ = idOf(unknownToken_);
    eosToken_ = addedTokenAsString(tokenizerConfig.member("eosToken"));
    eosTokenId_ = idOf(eosToken_);
    bosToken_ = addedTokenAsString(tokenizerConfig.member("bosToken"));
    bosTokenId_ = idOf(bosToken_);
    fuseUnknownTokens_ = tokenizerConfig["fuseUnk"].boolean().value_or(false);
}

// Defined here because deleting Merges through the unique_ptr needs the complete class, which the
// header only declares.
BPETokenizer::~BPETokenizer() = default;

void BPETokenizer::refuseMergesOutsideVocabulary(
    const std::vector<std::vector<std::u16string>>& merges) const {
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const auto& entry = merges[rank];
        // Skips the same entries as the Merges constructor, so the rank in the message is the
        // rule's rank, counted from 0.
        if (entry.size() < 2)
            continue;
        for (const auto& token : {entry[0], entry[1], entry[0] + entry[1]}) {
            if (tokensToIds_.contains(token))
                continue;
            throw TokenizerError::mismatchedConfig(
                "the merge \"" + Platform::toUTF8(entry[0]) + " " + Platform::toUTF8(entry[1]) +
                "\" (rank " + std::to_string(rank) + ") names \"" + Platform::toUTF8(token) +
                "\", which is not in the vocabulary");
        }
    }
}

std::vector<std::u16string> BPETokenizer::bpe(std::u16string_view token) const {
    return merges_->apply(token);
}

std::vector<std::u16string> BPETokenizer::hexaEncode(std::u16string_view text) {
    std::vector<std::u16string> tokens;
    for (const char byte : Platform::toUTF8(text)) {
        char name[8];
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed. The
        // name takes six characters and a terminator, which fit the buffer; U+00E9 gives "<0xC3>"
        // and "<0xA9>".
        std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(byte));
        tokens.emplace_back(name, name + 6);
    }
    return tokens;
}

std::vector<std::u16string> BPETokenizer::tokenize(const std::u16string& text) const {
    std::vector<std::u16string> tokens;
    for (auto& symbol : bpe(text)) {
        const auto it = tokensToIds_.find(symbol);
        // Without an unknown id the second test is true for every symbol found. The byte tokens
        // are not looked up here, so convertTokenToId() may still give the unknown id for them.
        if (it != tokensToIds_.end() && it->second != unknownTokenId_) {
            tokens.push_back(std::move(symbol));
        } else {
            for (auto& byte : hexaEncode(symbol))
                tokens.push_back(std::move(byte));
        }
    }
    return tokens;
}

std::optional<std::int64_t> BPETokenizer::convertTokenToId(const std::u16string& token) const {
    const auto it = tokensToIds_.find(token);
    // Gives nothing when the text has no id and there is no unknown id either.
    return it == tokensToIds_.end() ? unknownTokenId_ : it->second;
}

std::optional<std::u16string> BPETokenizer::convertIdToToken(std::int64_t id) const {
    const auto it = idsToTokens_.find(id);
    // Unlike the other direction, an id that is not listed has no substitute.
    return it == idsToTokens_.end() ? std::nullopt : std::optional(it->second);
}

} // namespace OndrelCore
