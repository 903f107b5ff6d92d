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

constexpr char16_t replacementCharacter = u'\uFFFD';

std::vector<std::int64_t> wideIds(std::span<const int> tokens) {
    return {tokens.begin(), tokens.end()};
}

// The cluster index of the character holding `position`, given the text's cluster boundaries.
std::size_t clusterIndex(const std::vector<std::size_t>& boundaries, std::size_t position) {
    return static_cast<std::size_t>(
               std::upper_bound(boundaries.begin(), boundaries.end(), position) -
               boundaries.begin()) -
           1;
}

// Whether the text, without the spaces and tabs at its ends, is one punctuation scalar.
bool isLonePunctuation(std::u16string_view text) {
    const auto scalars = Platform::toScalars(text);
    const auto first =
        std::find_if_not(scalars.begin(), scalars.end(), Platform::isSpaceSeparatorOrTab);
    const auto last =
        std::find_if_not(scalars.rbegin(), scalars.rend(), Platform::isSpaceSeparatorOrTab).base();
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
    for (const auto& [name, code] : Constants::languages()) {
        const auto id = vocabularyId(u"<|" + Platform::toUTF16(code) + u"|>");
        if (id && *id > specialTokens_.specialTokenBegin)
            allLanguageTokens_.insert(*id);
    }
}

std::optional<int> WhisperTokenizerWrapper::vocabularyId(const std::u16string& token) const {
    const auto id = tokenizer_.convertTokenToId(token);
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
    Pieces pieces;
    if (tokens.empty())
        return pieces;
    const auto fullText = decodeText(tokens);
    const auto fullBoundaries = Platform::graphemeBoundaries(fullText);
    const std::size_t fullCount = fullBoundaries.size() - 1;
    // Whether the character at this cluster index of the full text is a replacement character
    // of its own, so that one in a piece belongs to the text instead of to unfinished bytes. The
    // last character never is: the input may end inside a character, whose bytes the full text
    // shows as a replacement character too.
    const auto isReplacementInText = [&](std::size_t index) {
        if (index + 1 >= fullCount)
            return false;
        const auto start = fullBoundaries[index];
        return std::u16string_view(fullText).substr(start, fullBoundaries[index + 1] - start) ==
               std::u16string_view(&replacementCharacter, 1);
    };

    std::vector<int> pending;
    std::size_t offset = 0;
    for (const int token : tokens) {
        pending.push_back(token);
        auto piece = decodeText(pending);
        const auto boundaries = Platform::graphemeBoundaries(piece);
        const auto replacement = piece.find(replacementCharacter);
        if (replacement != std::u16string::npos &&
            !isReplacementInText(offset + clusterIndex(boundaries, replacement)))
            continue;
        offset += boundaries.size() - 1;
        pieces.texts.push_back(std::move(piece));
        pieces.tokens.push_back(std::exchange(pending, {}));
    }
    return pieces;
}

WhisperTokenizerWrapper::Pieces
WhisperTokenizerWrapper::splitTokensOnSpaces(std::span<const int> tokens) const {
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
            words.texts.back() += texts[i];
            words.tokens.back().insert(words.tokens.back().end(), groups[i].begin(),
                                       groups[i].end());
        }
    }
    return words;
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(std::span<const int> tokenIds) const {
    std::vector<int> textTokens;
    std::copy_if(tokenIds.begin(), tokenIds.end(), std::back_inserter(textTokens),
                 [&](int id) { return id < specialTokens_.specialTokenBegin; });
    const auto language = Platform::dominantLanguage(decodeText(textTokens));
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
