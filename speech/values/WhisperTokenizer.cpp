/*
 * Adapts a general tokenizer to speech decoding and groups token ids into words for word timings.
 * The constructor looks up the special and language ids once, and the const methods then only read
 * them. Text is UTF-8 at the public methods and UTF-16 inside. splitToWordTokens picks a split by
 * the recognized language: the whole-character pieces of splitTokensOnUnicode as they are, or the
 * words splitTokensOnSpaces merges from those same pieces.
 */
#include "speech/values/WhisperTokenizer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/text/Graphemes.h"
#include "platform/text/LanguageRecognizer.h"
#include "platform/text/Unicode.h"
#include "speech/values/Constants.h"

namespace Sonalet {

namespace {

// One UTF-16 unit, so it can be compared with a string's last unit and counted unit by unit.
constexpr char16_t replacementCharacter = u'\uFFFD';

std::vector<std::int64_t> wideIds(std::span<const int> tokens) {
    return {tokens.begin(), tokens.end()};
}

// Whether the text, without the spaces and tabs at its ends, is one punctuation scalar.
bool isLonePunctuation(std::u16string_view text) {
    // Scalars, not UTF-16 units: a punctuation mark stored as a surrogate pair must count as one.
    const auto scalars = Platform::toScalars(text);
    const auto first =
        std::find_if_not(scalars.begin(), scalars.end(), Platform::isSpaceSeparatorOrTab);
    const auto last =
        std::find_if_not(scalars.rbegin(), scalars.rend(), Platform::isSpaceSeparatorOrTab).base();
    // For " , " the bounds are 1 and 2, a length of 1. Blank text gives zero or less, so the first
    // test also keeps *first from being read at the end.
    return last - first == 1 && Platform::isPunctuation(*first);
}

} // namespace

bool isWrittenWithoutSpaces(std::string_view languageCode) {
    const auto base = Platform::baseLanguage(languageCode);
    return std::find(Constants::languagesWithoutSpaces.begin(),
                     Constants::languagesWithoutSpaces.end(),
                     base) != Constants::languagesWithoutSpaces.end();
}

WhisperTokenizerWrapper::WhisperTokenizerWrapper(
    OndrelCore::TokenizerWrapper tokenizer, std::optional<std::filesystem::path> tokenizerFolder)
    : tokenizer_(std::move(tokenizer)), tokenizerFolder_(std::move(tokenizerFolder)) {
    // Goes through vocabularyId because convertTokenToId may answer a missing token with the
    // unknown-token id, and the fixed id would then never be used. Only tokenizer_ is read, which
    // is already initialized here.
    const auto resolve = [this](const char16_t* text, int fixedId) {
        return vocabularyId(text).value_or(fixedId);
    };
    const SpecialTokens fixed;
    specialTokens_ = {
        .endToken = resolve(u"<|endoftext|>", fixed.endToken),
        .englishToken = resolve(u"<|en|>", fixed.englishToken),
        .noSpeechToken = resolve(u"<|nospeech|>", fixed.noSpeechToken),
        .noTimestampsToken = resolve(u"<|notimestamps|>", fixed.noTimestampsToken),
        .specialTokenBegin = resolve(u"<|endoftext|>", fixed.specialTokenBegin),
        .startOfPreviousToken = resolve(u"<|startofprev|>", fixed.startOfPreviousToken),
        .startOfTranscriptToken = resolve(u"<|startoftranscript|>", fixed.startOfTranscriptToken),
        .timeTokenBegin = resolve(u"<|0.00|>", fixed.timeTokenBegin),
        .transcribeToken = resolve(u"<|transcribe|>", fixed.transcribeToken),
        .translateToken = resolve(u"<|translate|>", fixed.translateToken),
        .whitespaceToken = resolve(u" ", fixed.whitespaceToken),
    };
    // Has to follow the assignment of specialTokens_, whose specialTokenBegin is the bound: an id
    // at or below it is not taken as a language token.
    for (const auto& [name, code] : Constants::languages()) {
        const auto id = vocabularyId(u"<|" + Platform::toUTF16(code) + u"|>");
        if (id && *id > specialTokens_.specialTokenBegin)
            allLanguageTokens_.insert(*id);
    }
}

std::optional<int> WhisperTokenizerWrapper::vocabularyId(const std::u16string& token) const {
    const auto id = tokenizer_.convertTokenToId(token);
    // The way back exposes the unknown-token id, whose text differs from the one asked for.
    if (!id || tokenizer_.convertIdToToken(*id) != token)
        return std::nullopt;
    return static_cast<int>(*id);
}

std::vector<int> WhisperTokenizerWrapper::encode(std::string_view text) const {
    const auto ids = tokenizer_.encode(Platform::toUTF16(text));
    return {ids.begin(), ids.end()};
}

std::u16string WhisperTokenizerWrapper::decodeText(std::span<const int> tokens) const {
    return tokenizer_.decode(wideIds(tokens));
}

std::string WhisperTokenizerWrapper::decode(std::span<const int> tokens) const {
    return Platform::toUTF8(decodeText(tokens));
}

std::optional<int> WhisperTokenizerWrapper::convertTokenToId(std::string_view token) const {
    const auto id = tokenizer_.convertTokenToId(Platform::toUTF16(token));
    if (!id)
        return std::nullopt;
    return static_cast<int>(*id);
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(int id) const {
    const auto token = tokenizer_.convertIdToToken(id);
    if (!token)
        return std::nullopt;
    return Platform::toUTF8(*token);
}

WhisperTokenizerWrapper::Pieces
WhisperTokenizerWrapper::splitTokensOnUnicode(std::span<const int> tokens) const {
    // A character has at most four bytes and a token at least one, so three tokens on either
    // side of a cut show whether it falls inside a character or an ill-formed sequence: cutting
    // one adds at least one replacement character to the two sides decoded apart. Cuts where the
    // input ends close what is pending, so every token lands in exactly one piece.
    constexpr std::size_t context = 3;
    const auto replacements = [](const std::u16string& text) {
        return std::count(text.begin(), text.end(), replacementCharacter);
    };
    const auto splitsCharacter = [&](std::size_t cut) {
        // The comparison keeps the unsigned subtraction from wrapping. In a long input, cut 2
        // looks at tokens 0 to 4 and cut 5 at tokens 2 to 7.
        const auto first = cut > context ? cut - context : 0;
        const auto last = std::min(tokens.size(), cut + context);
        const auto before = decodeText(tokens.subspan(first, cut - first));
        // A cut inside a character leaves an incomplete sequence at the end of the left side, so
        // any other ending settles the answer after one decode instead of three.
        if (before.empty() || before.back() != replacementCharacter)
            return false;
        // With "é" as two one-byte tokens, the sides give 1 + 1 replacements and the whole 0, so
        // the cut is refused. A genuine U+FFFD before "a" gives 1 + 0 against 1, so that cut
        // stands.
        return replacements(before) + replacements(decodeText(tokens.subspan(cut, last - cut))) !=
               replacements(decodeText(tokens.subspan(first, last - first)));
    };

    Pieces pieces;
    std::size_t start = 0;
    // If the first two of three tokens share a character, cut 1 is skipped and cuts 2 and 3 close
    // pieces of two tokens and one. Empty input gives no pieces.
    for (std::size_t cut = 1; cut <= tokens.size(); ++cut) {
        if (cut < tokens.size() && splitsCharacter(cut))
            continue;
        const auto piece = tokens.subspan(start, cut - start);
        pieces.texts.push_back(decodeText(piece));
        pieces.tokens.emplace_back(piece.begin(), piece.end());
        start = cut;
    }
    return pieces;
}

WhisperTokenizerWrapper::Pieces
WhisperTokenizerWrapper::splitTokensOnSpaces(std::span<const int> tokens) const {
    // Starting from whole-character pieces means no word boundary falls inside a character. Each
    // group holds at least one id, which the front() and back() calls below rely on.
    auto [texts, groups] = splitTokensOnUnicode(tokens);
    const auto isSpecial = [&](int id) { return id >= specialTokens_.specialTokenBegin; };
    Pieces words;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A special token is a word of its own: it neither joins nor takes the text after it.
        const bool startsWord = words.texts.empty() || isSpecial(groups[i].front()) ||
                                isSpecial(words.tokens.back().back()) ||
                                texts[i].starts_with(u' ') || isLonePunctuation(texts[i]);
        if (startsWord) {
            words.texts.push_back(std::move(texts[i]));
            words.tokens.push_back(std::move(groups[i]));
        } else {
            // Only a piece that is punctuation alone opens a word by that rule, and text after it
            // may still join: " don", "'", "t" become " don" and "'t". Texts and ids must grow
            // together to keep the two lists parallel.
            words.texts.back() += texts[i];
            words.tokens.back().insert(words.tokens.back().end(), groups[i].begin(),
                                       groups[i].end());
        }
    }
    return words;
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(std::span<const int> tokenIds) const {
    std::vector<int> textTokens;
    // Special and timestamp tokens would decode to markup that could mislead the recognizer. They
    // are dropped for recognition only; the split below gets all the ids.
    std::copy_if(tokenIds.begin(), tokenIds.end(), std::back_inserter(textTokens),
                 [&](int id) { return id < specialTokens_.specialTokenBegin; });
    const auto language = Platform::dominantLanguage(decodeText(textTokens));
    // When no language is recognized, the split on spaces is used.
    auto pieces = language && isWrittenWithoutSpaces(*language) ? splitTokensOnUnicode(tokenIds)
                                                                : splitTokensOnSpaces(tokenIds);
    WordTokens result;
    result.words.reserve(pieces.texts.size());
    for (const auto& text : pieces.texts)
        result.words.push_back(Platform::toUTF8(text));
    result.wordTokens = std::move(pieces.tokens);
    return result;
}

} // namespace Sonalet
