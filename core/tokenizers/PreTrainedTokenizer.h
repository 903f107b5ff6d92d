// The tokenizer that a model folder's files describe: added tokens cut out by one compiled
// expression, then normalizer, pre-tokenizer, vocabulary model, post-processor and decoder as
// tokenizer.json names them. Also the model table that picks the vocabulary model by class name.
// Immutable once built: any number of threads may encode and decode at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/tokenizers/Config.h"
#include "core/tokenizers/Decoder.h"
#include "core/tokenizers/Normalizer.h"
#include "core/tokenizers/PostProcessor.h"
#include "core/tokenizers/PreTokenizer.h"
#include "core/tokenizers/Tokenizer.h"
#include "platform/text/Regex.h"

namespace OndrelCore {

// The class name with every "Fast" taken out: "GPT2TokenizerFast" gives "GPT2Tokenizer".
std::u16string withoutFast(std::u16string_view className);

namespace TokenizerModel {

// The vocabulary model of the configuration's "tokenizer_class" (without "Fast"). Throws
// TokenizerError::missingTokenizerClassInConfig without a class text; a class outside the table
// throws TokenizerError::unsupportedTokenizer when `strict`, and otherwise falls back to the
// byte-pair model with a warning line on standard output. With `strict` a byte-pair model also
// refuses merges that name tokens outside its vocabulary. The model's own errors pass through.
std::shared_ptr<const TokenizingModel> from(const Config& tokenizerConfig,
                                            const Config& tokenizerData,
                                            const AddedTokenIds& addedTokens, bool strict);

} // namespace TokenizerModel

class PreTrainedTokenizer : public Tokenizer {
public:
    // Throws TokenizerError (model choice and vocabulary), TokenizerConfigurationError (a stage
    // that its factory rejects, or an added-token expression that does not compile).
    PreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, bool strict);

    // The text's tokens, added tokens cut out first; each other section normalized,
    // pre-tokenized and split by the model, with runs of unknown tokens fused.
    std::vector<std::u16string> tokenize(const std::u16string& text) const override;
    // With special tokens.
    std::vector<std::int64_t> encode(const std::u16string& text) const override;
    // The post-processed tokens' ids; a token the model has no id for is left out.
    std::vector<std::int64_t> encode(const std::u16string& text,
                                     bool addSpecialTokens) const override;
    using Tokenizer::decode;
    // Ids without a token are left out; `skipSpecialTokens` drops the special added tokens only.
    std::u16string decode(const std::vector<std::int64_t>& tokens,
                          bool skipSpecialTokens) const override;

    std::optional<std::int64_t> convertTokenToId(const std::u16string& token) const override;
    std::optional<std::u16string> convertIdToToken(std::int64_t id) const override;
    std::optional<std::u16string> bosToken() const override { return model_->bosToken(); }
    std::optional<std::int64_t> bosTokenId() const override { return model_->bosTokenId(); }
    std::optional<std::u16string> eosToken() const override { return model_->eosToken(); }
    std::optional<std::int64_t> eosTokenId() const override { return model_->eosTokenId(); }
    std::optional<std::u16string> unknownToken() const override { return model_->unknownToken(); }
    std::optional<std::int64_t> unknownTokenId() const override { return model_->unknownTokenId(); }
    bool fuseUnknownTokens() const { return model_->fuseUnknownTokens(); }

    // The stages one at a time; each leaves its input unchanged when tokenizer.json names no such
    // stage (the pre-tokenizer then gives the text as its one piece).
    virtual std::vector<std::u16string> preTokenize(const std::u16string& text,
                                                    const PreTokenizerOptions& options) const;
    virtual std::u16string normalize(const std::u16string& text) const;
    // Without a second sequence.
    virtual std::vector<std::u16string> postProcess(const std::vector<std::u16string>& tokens,
                                                    bool addSpecialTokens) const;
    virtual std::vector<std::u16string>
    decodeTokens(const std::vector<std::u16string>& tokens) const;

    // Each run of unknown tokens shrunk to its first token, when the model fuses them.
    std::vector<std::u16string> fuseUnknown(const std::vector<std::u16string>& tokens) const;
    // Spaces before punctuation and contractions removed, when the configuration asks for it.
    std::u16string cleanUp(std::u16string text) const;

    const TokenizingModel& model() const { return *model_; }
    // Whether the text is an added token with an id (up to canonical equivalence).
    bool isAddedToken(std::u16string_view text) const;
    // The id of a special added token (up to canonical equivalence).
    std::optional<std::int64_t> specialTokenId(std::u16string_view text) const;

private:
    // Keyed by canonical form.
    std::unordered_set<std::u16string> addedTokens_;
    std::unordered_map<std::u16string, std::int64_t> specialTokens_;
    std::unordered_set<std::int64_t> specialTokenIds_;
    std::optional<Platform::Regex> addedTokensRegex_;
    std::shared_ptr<const PreTokenizer> preTokenizer_;
    std::shared_ptr<const Normalizer> normalizer_;
    std::shared_ptr<const PostProcessor> postProcessor_;
    std::shared_ptr<const Decoder> decoder_;
    bool cleanUpTokenizationSpaces_ = true;
    std::shared_ptr<const TokenizingModel> model_;
};

} // namespace OndrelCore
