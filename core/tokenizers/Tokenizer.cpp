/*
 * Supplies the message texts of tokenizer errors, the list forms of the token and id conversions,
 * and the readers of token entries that may be a plain text or an object with a "content" text.
 * The list conversions go through the virtual single-item ones, so a model that implements those
 * gets the list forms with the same behaviour.
 */
#include "core/tokenizers/Tokenizer.h"

namespace OndrelCore {
namespace {

std::string describe(TokenizerError::Case errorCase, const std::string& text) {
    using Case = TokenizerError::Case;
    switch (errorCase) {
    case Case::unsupportedTokenizer:
        return "The tokenizer type '" + text + "' is not supported.";
    case Case::tooLong:
        return "Input is too long: " + text;
    case Case::mismatchedConfig:
        return "Tokenizer configuration mismatch: " + text;
    case Case::missingConfig:
        return "Tokenizer configuration is missing.";
    case Case::missingTokenizerClassInConfig:
        return "The tokenizer class is not specified in the configuration.";
    case Case::missingVocab:
        return "Vocabulary file is missing from the tokenizer configuration.";
    case Case::malformedVocab:
        return "The vocabulary file is malformed or corrupted.";
    }
    // Reached only by a value outside the enumeration. Without a default label, compilers can warn
    // when a new case has no message.
    return {};
}

} // namespace

// The message is built from the members, since the parameter has already been moved from; this
// relies on case_ and text_ being declared before description_. Storing it lets what() return a
// pointer without allocating.
TokenizerError::TokenizerError(Case errorCase, std::string text)
    : case_(errorCase), text_(std::move(text)), description_(describe(case_, text_)) {}

std::vector<std::optional<std::int64_t>>
TokenVocabulary::convertTokensToIds(const std::vector<std::u16string>& tokens) const {
    std::vector<std::optional<std::int64_t>> ids;
    ids.reserve(tokens.size());
    // An unconvertible token still adds an empty element, so result i always belongs to token i.
    for (const auto& token : tokens)
        ids.push_back(convertTokenToId(token));
    return ids;
}

std::vector<std::optional<std::u16string>>
TokenVocabulary::convertIdsToTokens(const std::vector<std::int64_t>& ids) const {
    std::vector<std::optional<std::u16string>> tokens;
    tokens.reserve(ids.size());
    for (const auto id : ids)
        tokens.push_back(convertIdToToken(id));
    return tokens;
}

namespace TokenizerModel {

std::optional<std::u16string> unknownToken(const Config& tokenizerConfig) {
    // Tries "content" first and the entry itself second; the result is empty when neither is a
    // text.
    const Config& entry = tokenizerConfig["unkToken"];
    if (auto content = entry["content"].string())
        return content;
    return entry.string();
}

} // namespace TokenizerModel

std::optional<std::u16string> addedTokenAsString(const std::optional<Config>& entry) {
    if (!entry)
        return std::nullopt;
    if (auto text = entry->string())
        return text;
    return (*entry)["content"].string();
}

} // namespace OndrelCore
