// The interfaces through which the system sees tokenizers: Tokenizer (text to ids and back),
// TokenizingModel (the vocabulary model that splits one pre-tokenized piece), the tokenizer error
// and the readers of token entries in a configuration. Implementations are immutable once built
// and may be used from any number of threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tokenizers/Config.h"

namespace OndrelCore {

class TokenizerError : public std::exception {
public:
    enum class Case {
        unsupportedTokenizer,
        tooLong,
        mismatchedConfig,
        missingConfig,
        missingTokenizerClassInConfig,
        missingVocab,
        malformedVocab,
    };

    static TokenizerError unsupportedTokenizer(std::string name) {
        return {Case::unsupportedTokenizer, std::move(name)};
    }
    static TokenizerError tooLong(std::string text) { return {Case::tooLong, std::move(text)}; }
    static TokenizerError mismatchedConfig(std::string text) {
        return {Case::mismatchedConfig, std::move(text)};
    }
    static TokenizerError missingConfig() { return {Case::missingConfig, {}}; }
    static TokenizerError missingTokenizerClassInConfig() {
        return {Case::missingTokenizerClassInConfig, {}};
    }
    static TokenizerError missingVocab() { return {Case::missingVocab, {}}; }
    static TokenizerError malformedVocab() { return {Case::malformedVocab, {}}; }

    Case errorCase() const { return case_; }
    // The case's text (a class name or a detail); empty for the cases without one.
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const TokenizerError& a, const TokenizerError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    TokenizerError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
    std::string description_;
};

// A tokenizer stage whose configuration its factory rejects (an unknown "type", a missing
// required member); what() is the fixed message naming the fault. No tokenizer is built.
class TokenizerConfigurationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What both a tokenizer and its vocabulary model answer: conversions between token texts and ids,
// and the special tokens.
class TokenVocabulary {
public:
    virtual ~TokenVocabulary() = default;

    virtual std::optional<std::int64_t> convertTokenToId(const std::u16string& token) const = 0;
    // Element by element, absent results included.
    virtual std::vector<std::optional<std::int64_t>>
    convertTokensToIds(const std::vector<std::u16string>& tokens) const;
    virtual std::optional<std::u16string> convertIdToToken(std::int64_t id) const = 0;
    virtual std::vector<std::optional<std::u16string>>
    convertIdsToTokens(const std::vector<std::int64_t>& ids) const;

    virtual std::optional<std::u16string> bosToken() const = 0;
    virtual std::optional<std::int64_t> bosTokenId() const = 0;
    virtual std::optional<std::u16string> eosToken() const = 0;
    virtual std::optional<std::int64_t> eosTokenId() const = 0;
    virtual std::optional<std::u16string> unknownToken() const = 0;
    virtual std::optional<std::int64_t> unknownTokenId() const = 0;
};

// A vocabulary model: splits one pre-tokenized piece into tokens.
class TokenizingModel : public TokenVocabulary {
public:
    virtual std::vector<std::u16string> tokenize(const std::u16string& text) const = 0;
    std::vector<std::u16string> operator()(const std::u16string& text) const {
        return tokenize(text);
    }
    // Whether runs of unknown tokens collapse to one.
    virtual bool fuseUnknownTokens() const = 0;
};

// Added-token texts and their ids, as handed to a model's constructor.
using AddedTokenIds = std::unordered_map<std::u16string, std::int64_t>;

// A model that can be built from tokenizer files: the tokenizer configuration
// (tokenizer_config.json), the tokenizer data (tokenizer.json) and the added tokens. The
// constructor throws TokenizerError.
template <typename Model>
concept PreTrainedTokenizerModel = std::derived_from<Model, TokenizingModel> &&
    std::constructible_from<Model, const Config&, const Config&, const AddedTokenIds&>;

// The complete tool: text to token ids and back.
class Tokenizer : public TokenVocabulary {
public:
    virtual std::vector<std::u16string> tokenize(const std::u16string& text) const = 0;
    virtual std::vector<std::int64_t> encode(const std::u16string& text) const = 0;
    virtual std::vector<std::int64_t> encode(const std::u16string& text,
                                             bool addSpecialTokens) const = 0;
    std::vector<std::int64_t> operator()(const std::u16string& text, bool addSpecialTokens) const {
        return encode(text, addSpecialTokens);
    }

    // Without skipping special tokens.
    std::u16string decode(const std::vector<std::int64_t>& tokens) const {
        return decode(tokens, false);
    }
    virtual std::u16string decode(const std::vector<std::int64_t>& tokens,
                                  bool skipSpecialTokens) const = 0;
};

namespace TokenizerModel {

// The text of "unk_token": its "content" when it is an object, else itself when it is a text.
std::optional<std::u16string> unknownToken(const Config& tokenizerConfig);

} // namespace TokenizerModel

// The text of a token entry: the entry itself when it is a text, else its "content" text.
std::optional<std::u16string> addedTokenAsString(const std::optional<Config>& entry);

} // namespace OndrelCore
