/*
 * Turns text into vocabulary pieces and converts between pieces and ids. BertTokenizer::tokenize
 * spaces out Chinese characters if asked, lets the basic tokenizer cut the text into words and
 * punctuation marks, then matches each word greedily against the vocabulary. The vocabulary is
 * keyed by Platform::canonicalKey, so a text must pass through the same function before it is
 * looked up. The constructors build the vocabulary and its inverse once, and the tokenizing and
 * converting methods only read them.
 */
#include "core/tokenizers/WordPieceTokenizer.h"

#include <algorithm>
#include <functional>

#include "core/tokenizers/Normalizer.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"

namespace OndrelCore {
namespace {

// The four ASCII ranges take in signs such as "$", "+" and "~", which Unicode classes as symbols,
// so "a+b" is cut into three tokens.
bool isBertPunctuation(char32_t c) {
    return Platform::isPunctuation(c) || (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
           (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// The parts between spaces and tabs, empty parts included.
std::vector<std::u16string_view> partsBetweenSpaces(std::u16string_view text) {
    // The views point into the caller's text, which has to outlive them. "a", two spaces and "b"
    // give "a", an empty part and "b"; the empty part adds no token later on.
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        // A scalar above 0xFFFF takes two UTF-16 units; a step of one would land inside the
        // surrogate pair.
        const std::size_t next = i + (Platform::scalarAt(text, i) > 0xFFFF ? 2 : 1);
        if (Platform::isSpaceSeparatorOrTab(Platform::scalarAt(text, i))) {
            parts.push_back(text.substr(start, i - start));
            start = next;
        }
        i = next;
    }
    // What follows the last space, or the whole text when it has none.
    parts.push_back(text.substr(start));
    return parts;
}

// Words and punctuation marks of one part, each punctuation mark a token of its own.
void appendWordsAndPunctuation(std::u16string_view part, std::vector<std::u16string>& tokens) {
    // Relied on to hold the start of each grapheme followed by the end of the part, so that
    // neighbouring entries delimit one grapheme.
    const auto boundaries = Platform::graphemeBoundaries(part);
    std::size_t wordStart = 0;
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        // The first scalar decides for the whole grapheme, so a mark with combining characters
        // attached stays one token.
        if (!isBertPunctuation(Platform::scalarAt(part, boundaries[i])))
            continue;
        // "don't" gives "don", "'" and "t". Of two marks in a row the second starts at wordStart,
        // so no empty word comes between them.
        if (boundaries[i] > wordStart)
            tokens.emplace_back(part.substr(wordStart, boundaries[i] - wordStart));
        tokens.emplace_back(part.substr(boundaries[i], boundaries[i + 1] - boundaries[i]));
        wordStart = boundaries[i + 1];
    }
    if (wordStart < part.size())
        tokens.emplace_back(part.substr(wordStart));
}

} // namespace

void WordPieceVocabulary::insert(std::u16string_view token, std::int64_t id) {
    // A later insert with an equivalent key replaces the earlier id; canonicalVocabulary relies on
    // this.
    auto key = Platform::canonicalKey(token);
    longestKey_ = std::max(longestKey_, key.size());
    ids_.insert_or_assign(std::move(key), id);
}

std::optional<std::int64_t> WordPieceVocabulary::find(std::u16string_view token) const {
    return findCanonical(Platform::canonicalKey(token));
}

std::optional<std::int64_t> WordPieceVocabulary::findCanonical(std::u16string_view key) const {
    // No stored key is this long, so the string copy and the hash lookup are spared, which helps
    // with the long first candidates of the word-piece search.
    if (key.size() > longestKey_)
        return std::nullopt;
    const auto it = ids_.find(std::u16string(key));
    if (it == ids_.end())
        return std::nullopt;
    return it->second;
}

const std::vector<std::u16string>& BasicTokenizer::neverSplit() {
    static const std::vector<std::u16string> tokens{u"[UNK]", u"[SEP]", u"[PAD]", u"[CLS]",
                                                    u"[MASK]"};
    return tokens;
}

std::vector<std::u16string> BasicTokenizer::tokenize(const std::u16string& text) const {
    const std::u16string folded =
        doLowerCase_ ? Platform::canonicalKey(strippingAccents(text)) : text;
    std::vector<std::u16string> tokens;
    for (const auto part : partsBetweenSpaces(folded)) {
        // Compared before lower-casing, since "[MASK]" in lower case would no longer match and
        // would be cut at its brackets. Only a part that equals an entry exactly is kept:
        // "[MASK]." is cut up like other text.
        if (std::ranges::find(neverSplit(), part) != neverSplit().end())
            tokens.emplace_back(part);
        else if (doLowerCase_)
            appendWordsAndPunctuation(Platform::lowercased(part), tokens);
        else
            appendWordsAndPunctuation(part, tokens);
    }
    return tokens;
}

std::vector<std::u16string> WordpieceTokenizer::tokenize(const std::u16string& text) const {
    // Candidates are cut from the word's canonical form, so that they are looked up as they are.
    const std::u16string word = Platform::canonicalKey(text);
    const auto boundaries = Platform::graphemeBoundaries(word);
    const std::size_t count = boundaries.size() - 1;
    // The limit counts graphemes, not code units. It also bounds the search below to 100 + 99 +
    // ... + 1 = 5050 lookups.
    if (count > maxInputCharsPerWord)
        return {std::u16string(unkToken)};
    std::vector<std::u16string> pieces;
    for (std::size_t start = 0; start < count;) {
        std::size_t end = count;
        // Tries the longest remainder first and shortens it by one grapheme at a time. With "un",
        // "##aff" and "##able" in the vocabulary, "unaffable" matches "un" at end 2, then "##aff"
        // at end 5, then "##able" at end 9.
        for (; end > start; --end) {
            std::u16string candidate = start > 0 ? u"##" : u"";
            candidate.append(word, boundaries[start], boundaries[end] - boundaries[start]);
            if (vocab_->findCanonical(candidate)) {
                pieces.push_back(std::move(candidate));
                break;
            }
        }
        // Not even a single grapheme matched here, so the pieces found so far are dropped and the
        // whole word becomes one unknown token.
        if (end == start)
            return {std::u16string(unkToken)};
        start = end;
    }
    return pieces;
}

namespace {

// Canonically equivalent keys resolve the same way in every process: the smallest id wins.
std::shared_ptr<const WordPieceVocabulary>
canonicalVocabulary(const std::unordered_map<std::u16string, std::int64_t>& vocab) {
    std::vector<std::pair<std::int64_t, std::u16string_view>> byId;
    byId.reserve(vocab.size());
    for (const auto& [text, id] : vocab)
        byId.emplace_back(id, text);
    // Largest id first, so that the smallest is inserted last and overwrites the others: of ids 7
    // and 3 for equivalent texts, 3 remains.
    std::ranges::sort(byId, std::greater<>());
    auto map = std::make_shared<WordPieceVocabulary>();
    for (const auto& [id, text] : byId)
        map->insert(text, id);
    return map;
}

// Where texts share an id, the smallest text wins.
std::unordered_map<std::int64_t, std::u16string>
inverted(const std::unordered_map<std::u16string, std::int64_t>& vocab) {
    std::unordered_map<std::int64_t, std::u16string> tokens;
    for (const auto& [text, id] : vocab) {
        // The map is walked in no fixed order; comparing the texts makes the result independent of
        // it.
        auto [it, inserted] = tokens.try_emplace(id, text);
        if (!inserted && text < it->second)
            it->second = text;
    }
    return tokens;
}

} // namespace

// The word-piece tokenizer copies the pointer in vocab_, so vocab_ has to stay declared before it
// in the class.
BertTokenizer::BertTokenizer(const std::unordered_map<std::u16string, std::int64_t>& vocab,
                             const std::optional<std::vector<std::u16string>>&,
                             bool tokenizeChineseChars, std::optional<std::u16string> bosToken,
                             std::optional<std::u16string> eosToken, bool fuseUnknownTokens,
                             bool doLowerCase)
    : vocab_(canonicalVocabulary(vocab)), idsToTokens_(inverted(vocab)),
      basicTokenizer_(doLowerCase), wordpieceTokenizer_(vocab_),
      tokenizeChineseChars_(tokenizeChineseChars), bosToken_(std::move(bosToken)),
      eosToken_(std::move(eosToken)), fuseUnknownTokens_(fuseUnknownTokens) {
    // Looked up directly rather than through convertTokenToId, so a token outside the vocabulary
    // leaves the id empty instead of taking the unknown id.
    if (bosToken_)
        bosTokenId_ = vocab_->find(*bosToken_);
    if (eosToken_)
        eosTokenId_ = vocab_->find(*eosToken_);
}

namespace {

// Merges three sources, later ones overriding earlier ones: the model's vocabulary, the added
// tokens of the tokenizer data, then the added tokens passed in. If "[MASK]" has id 4 in the
// vocabulary and 103 as an added token, only 103 is kept. As the keys are canonical,
// convertIdToToken later returns texts in canonical form too.
std::unordered_map<std::u16string, std::int64_t> vocabularyOf(const Config& tokenizerData,
                                                              const AddedTokenIds& addedTokens) {
    const auto vocab = tokenizerData["model"]["vocab"].dictionary();
    if (!vocab)
        throw TokenizerError::missingVocab();
    // Keyed canonically, so that an added token replaces an equivalent vocabulary entry.
    std::unordered_map<std::u16string, std::int64_t> map;
    for (const auto& [key, value] : *vocab) {
        const auto id = value.integer();
        if (!id)
            continue;
        // Two spellings of one key keep the smaller id, whatever order the dictionary is walked
        // in.
        auto [it, inserted] = map.try_emplace(Platform::canonicalKey(key.value()), *id);
        if (!inserted)
            it->second = std::min(it->second, *id);
    }
    if (const auto entries = tokenizerData["addedTokens"].array()) {
        for (const auto& entry : *entries) {
            const auto id = entry["id"].integer();
            const auto content = entry["content"].string();
            if (id && content)
                map.insert_or_assign(Platform::canonicalKey(*content), *id);
        }
    }
    for (const auto& [content, id] : addedTokens)
        map.insert_or_assign(Platform::canonicalKey(content), id);
    return map;
}

} // namespace

// A missing vocabulary throws while the arguments are being prepared, before any member is built.
BertTokenizer::BertTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                             const AddedTokenIds& addedTokens)
    : BertTokenizer(vocabularyOf(tokenizerData, addedTokens),
                    tokenizerData["model"]["merges"].get(),
                    tokenizerConfig["handleChineseChars"].boolean().value_or(true),
                    tokenizerConfig["bosToken"].string(), tokenizerConfig["eosToken"].string(),
                    tokenizerConfig["fuseUnk"].boolean().value_or(false),
                    tokenizerConfig["doLowerCase"].boolean().value_or(true)) {}

std::vector<std::u16string> BertTokenizer::tokenize(const std::u16string& text) const {
    // Has to come before the basic tokenizer, which cuts at the spaces added here.
    const std::u16string spaced = tokenizeChineseChars_ ? spacingChineseCharacters(text) : text;
    std::vector<std::u16string> tokens;
    for (const auto& word : basicTokenizer_.tokenize(spaced)) {
        auto pieces = wordpieceTokenizer_.tokenize(word);
        tokens.insert(tokens.end(), std::make_move_iterator(pieces.begin()),
                      std::make_move_iterator(pieces.end()));
    }
    return tokens;
}

// An unknown token gets the id of "[UNK]"; the result is empty only when the vocabulary lacks that
// entry as well.
std::optional<std::int64_t> BertTokenizer::convertTokenToId(const std::u16string& token) const {
    if (const auto id = vocab_->find(token))
        return id;
    return unknownTokenId();
}

std::optional<std::u16string> BertTokenizer::convertIdToToken(std::int64_t id) const {
    const auto it = idsToTokens_.find(id);
    if (it == idsToTokens_.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::int64_t> BertTokenizer::unknownTokenId() const {
    return vocab_->find(WordpieceTokenizer::unkToken);
}

} // namespace OndrelCore
