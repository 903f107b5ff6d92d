// Post-processors: the tokenizer stage that puts a model's special tokens (class, separator,
// begin and end tokens) around the token texts of one encoded text and, optionally, of a second
// text, the pair. Built once by PostProcessorFactory from a tokenizer file's "post_processor"
// entry; immutable afterwards, so any number of threads may post-process at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tokenizers/Config.h"

namespace OndrelCore {

using TokenTexts = std::vector<std::u16string>;

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual TokenTexts postProcess(const TokenTexts& tokens, const std::optional<TokenTexts>& pair,
                                   bool addSpecialTokens) const = 0;
    TokenTexts operator()(const TokenTexts& tokens, const std::optional<TokenTexts>& pair,
                          bool addSpecialTokens) const {
        return postProcess(tokens, pair, addSpecialTokens);
    }
};

// A special token of a post-processor's configuration: its id is read and held, its text used.
struct SpecialToken {
    std::uint64_t id = 0;
    std::u16string text;
};

// Walks the `single` template, or the `pair` template when a pair is given: {"SpecialToken":
// {"id": text}} adds that text when special tokens are asked for, {"Sequence": {"id": "A"}} the
// tokens and {"Sequence": {"id": "B"}} the pair's tokens.
class TemplateProcessing : public PostProcessor {
public:
    explicit TemplateProcessing(const Config& config);
    TokenTexts postProcess(const TokenTexts& tokens, const std::optional<TokenTexts>& pair,
                           bool addSpecialTokens) const override;

private:
    Config::Array single_;
    Config::Array pair_;
};

// The tokens followed by the pair's tokens, unchanged.
class ByteLevelPostProcessor : public PostProcessor {
public:
    explicit ByteLevelPostProcessor(const Config&) {}
    TokenTexts postProcess(const TokenTexts& tokens, const std::optional<TokenTexts>& pair,
                           bool addSpecialTokens) const override;
};

// cls A sep, then sep B sep for a non-empty pair, each token trimmed first when `trimOffset`.
class RobertaProcessing : public PostProcessor {
public:
    explicit RobertaProcessing(const Config& config);
    TokenTexts postProcess(const TokenTexts& tokens, const std::optional<TokenTexts>& pair,
                           bool addSpecialTokens) const override;

private:
    std::u16string trimmed(const std::u16string& token) const;

    SpecialToken sep_;
    SpecialToken cls_;
    bool trimOffset_ = true;
    bool addPrefixSpace_ = true;
};

// cls A sep, then B sep for a non-empty pair.
class BertProcessing : public PostProcessor {
public:
    explicit BertProcessing(const Config& config);
    TokenTexts postProcess(const TokenTexts& tokens, const std::optional<TokenTexts>& pair,
                           bool addSpecialTokens) const override;

private:
    SpecialToken sep_;
    SpecialToken cls_;
};

// Each processor in order; only the first one sees the pair.
class SequenceProcessing : public PostProcessor {
public:
    explicit SequenceProcessing(const Config& config);
    TokenTexts postProcess(const TokenTexts& tokens, const std::optional<TokenTexts>& pair,
                           bool addSpecialTokens) const override;

private:
    std::vector<std::shared_ptr<const PostProcessor>> processors_;
};

namespace PostProcessorFactory {

// The kind named by the configuration's "type"; nothing without a configuration or without a
// text "type". An unknown type throws TokenizerConfigurationError "Unsupported PostProcessor
// type: <type>".
std::shared_ptr<const PostProcessor> fromConfig(const std::optional<Config>& config);

} // namespace PostProcessorFactory
} // namespace OndrelCore
