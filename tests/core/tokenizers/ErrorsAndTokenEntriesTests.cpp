/*
 * Pins the texts of tokenizer and hub errors, and the way special tokens are read from a
 * configuration. Errors are made through named factory functions, and their what() strings are
 * compared in full, so any rewording shows here. The token tests cover the two accepted layouts, a
 * plain string or an object with a content member. Last, a minimal model supplies only the
 * single-item conversions, so the batch versions being tested are those of the TokenizingModel
 * interface.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/hub/HubApi.h"
#include "core/tokenizers/Tokenizer.h"

using namespace OndrelCore;
using Hub::HubClientError;

TEST(TokenizerError, Descriptions) {
    struct Case {
        TokenizerError error;
        std::string description;
    };
    // Factories with an argument place it inside a fixed sentence, while those without one have a
    // constant text. The argument is inserted as given, without quoting or shortening.
    const std::vector<Case> cases{
        {TokenizerError::unsupportedTokenizer("FooTokenizer"),
         "The tokenizer type 'FooTokenizer' is not supported."},
        {TokenizerError::tooLong("abc"), "Input is too long: abc"},
        {TokenizerError::mismatchedConfig("add_bos_token is True but bos_token is nil"),
         "Tokenizer configuration mismatch: add_bos_token is True but bos_token is nil"},
        {TokenizerError::missingConfig(), "Tokenizer configuration is missing."},
        {TokenizerError::missingTokenizerClassInConfig(),
         "The tokenizer class is not specified in the configuration."},
        {TokenizerError::missingVocab(),
         "Vocabulary file is missing from the tokenizer configuration."},
        {TokenizerError::malformedVocab(), "The vocabulary file is malformed or corrupted."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.what(), c.description);
}

TEST(HubClientError, Descriptions) {
    // The network and file system errors carry another exception as an exception_ptr. Their text
    // is a fixed prefix followed by the inner what(), so the inner exception has to be something
    // with a message, such as runtime_error.
    const auto urlError = std::make_exception_ptr(
        std::runtime_error("The Internet connection appears to be offline."));
    const auto fileError = std::make_exception_ptr(std::runtime_error("No such file"));
    struct Case {
        HubClientError error;
        HubClientError::Case errorCase;
        std::string description;
    };
    using C = HubClientError::Case;
    // Each row pairs an error with its enumerator, because callers branch on errorCase() and show
    // what(). For jsonSerialization the text is the message alone; the path given first does not
    // appear in it. parse and parseError are separate cases: the first has a constant text, the
    // second takes a detail.
    const std::vector<Case> cases{
        {HubClientError::httpStatusCode(500), C::httpStatusCode,
         "HTTP error with status code: 500"},
        {HubClientError::jsonSerialization("/x.json", "the message"), C::jsonSerialization,
         "the message"},
        {HubClientError::downloadError("timed out"), C::downloadError,
         "Download failed: timed out"},
        {HubClientError::fileNotFound("config.json"), C::fileNotFound,
         "File not found: config.json"},
        {HubClientError::networkError(urlError), C::networkError,
         "Network error: The Internet connection appears to be offline."},
        {HubClientError::resourceNotFound("a/b"), C::resourceNotFound, "Resource not found: a/b"},
        {HubClientError::configurationMissing("tokenizer.json"), C::configurationMissing,
         "Required configuration file missing: tokenizer.json"},
        {HubClientError::fileSystemError(fileError), C::fileSystemError,
         "File system error: No such file"},
        {HubClientError::parseError("Invalid JSON format: x"), C::parseError,
         "Parse error: Invalid JSON format: x"},
        {HubClientError::authorizationRequired(), C::authorizationRequired,
         "Authentication required. Please provide a valid Hugging Face token."},
        {HubClientError::parse(), C::parse, "Failed to parse server response."},
        {HubClientError::unexpectedError(), C::unexpectedError, "An unexpected error occurred."},
    };
    for (const auto& c : cases) {
        // One side is a std::string, so the characters are compared and not the pointers.
        EXPECT_EQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
    }
    // The number stays available as a value, so callers need not pick it out of the message.
    EXPECT_EQ(HubClientError::httpStatusCode(418).statusCode(), 418);
}

TEST(TokenEntries, UnknownTokenAndAddedTokenText) {
    struct Case {
        Config config;
        std::optional<std::u16string> unknown;
    };
    // The token may be a bare string or an object with a string under content. A number in either
    // place gives nullopt, the same as a missing entry, so a malformed entry is not reported as an
    // error here. The snake-case spelling is found as well, in line with the member lookup of
    // Config.
    const std::vector<Case> cases{
        {Config::dictionaryLiteral({{u"unk_token", u"<unk>"}}), u"<unk>"},
        {Config::dictionaryLiteral(
             {{u"unk_token", Config::dictionaryLiteral({{u"content", u"<u>"}})}}),
         u"<u>"},
        {Config::dictionaryLiteral({{u"unkToken", 3}}), std::nullopt},
        {Config::dictionaryLiteral({{u"unk_token", Config::dictionaryLiteral({{u"content", 3}})}}),
         std::nullopt},
        {Config(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TokenizerModel::unknownToken(c.config), c.unknown) << c.config.description();

    // The argument is itself optional, so a caller can pass on the result of a lookup unchecked.
    // An absent value, a null Config and one of the wrong kind all end as nullopt.
    EXPECT_EQ(addedTokenAsString(std::nullopt), std::nullopt);
    EXPECT_EQ(addedTokenAsString(Config(u"</s>")), u"</s>");
    EXPECT_EQ(addedTokenAsString(Config::dictionaryLiteral({{u"content", u"<s>"}})), u"<s>");
    EXPECT_EQ(addedTokenAsString(Config(5)), std::nullopt);
    EXPECT_EQ(addedTokenAsString(Config()), std::nullopt);
}

namespace {
// A model over a fixed vocabulary, to show the interface's element-wise defaults.
class FixedModel : public TokenizingModel {
public:
    // Both configurations are ignored; the token-to-id map is the whole vocabulary, which keeps
    // the test's expectations visible in one line.
    FixedModel(const Config&, const Config&, const AddedTokenIds& added) : added_(added) {}
    // The text comes back whole as a single token, so even an empty string yields one element.
    std::vector<std::u16string> tokenize(const std::u16string& text) const override {
        return {text};
    }
    // An unknown token gives nullopt and is not replaced by an unknown id, which lets the batch
    // test see the gap.
    std::optional<std::int64_t> convertTokenToId(const std::u16string& token) const override {
        const auto it = added_.find(token);
        // The id is wrapped explicitly because the two branches of the conditional need a common
        // type, and nullopt has none with a bare integer.
        return it == added_.end() ? std::nullopt : std::optional(it->second);
    }
    // The map is keyed by token, so the way back is a linear scan. If two tokens shared an id, the
    // first one met in iteration order would be returned.
    std::optional<std::u16string> convertIdToToken(std::int64_t id) const override {
        for (const auto& [token, tokenId] : added_)
            if (tokenId == id)
                return token;
        return std::nullopt;
    }
    // There are no special tokens, so the text and id getters agree in returning nullopt.
    std::optional<std::u16string> bosToken() const override { return std::nullopt; }
    std::optional<std::int64_t> bosTokenId() const override { return std::nullopt; }
    std::optional<std::u16string> eosToken() const override { return std::nullopt; }
    std::optional<std::int64_t> eosTokenId() const override { return std::nullopt; }
    std::optional<std::u16string> unknownToken() const override { return std::nullopt; }
    std::optional<std::int64_t> unknownTokenId() const override { return std::nullopt; }
    bool fuseUnknownTokens() const override { return false; }

private:
    // Both conversions read this one map, so they cannot disagree about which tokens exist.
    AddedTokenIds added_;
};
// Checked at compile time: if the concept and the interface drift apart, the build stops here
// instead of at a distant template instantiation.
static_assert(PreTrainedTokenizerModel<FixedModel>);
} // namespace

TEST(TokenizingModel, BatchConversionsWorkElementByElement) {
    const FixedModel model(Config(), Config(), {{u"a", 1}});
    // The call operator is inherited from the interface and ends in the overridden tokenize().
    EXPECT_EQ(model(u"xy"), std::vector<std::u16string>{u"xy"});
    // Results keep the length and order of the input, with nullopt in the place of an unknown
    // element. Callers can therefore match them by index: "b" is unknown and leaves a gap in
    // second place.
    EXPECT_EQ(model.convertTokensToIds({u"a", u"b"}),
              (std::vector<std::optional<std::int64_t>>{1, std::nullopt}));
    // The unknown id comes first this time, which shows that a miss does not end the conversion
    // early.
    EXPECT_EQ(model.convertIdsToTokens({2, 1}),
              (std::vector<std::optional<std::u16string>>{std::nullopt, u"a"}));
}
