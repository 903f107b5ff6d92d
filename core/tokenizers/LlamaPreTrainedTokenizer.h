// The Llama variant of the pretrained tokenizer, which rewrites the tokenizer data before the
// ordinary construction (Metaspace pre-tokenizer for non-legacy files, a template
// post-processor) and marks word starts itself; and the table of tokenizer classes with a
// variant of their own. Immutable once built: any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/tokenizers/Config.h"
#include "core/tokenizers/PreTrainedTokenizer.h"

namespace OndrelCore {

// The template post-processor configuration that "add_bos_token" and "add_eos_token" ask for,
// or nothing when the given post-processor is already a template. Throws
// TokenizerError::mismatchedConfig when a flag asks for a token the configuration does not name,
// and the factory's rejection of the given configuration.
std::optional<Config> maybeUpdatePostProcessor(const Config& tokenizerConfig,
                                               const std::optional<Config>& processorConfig);

class LlamaPreTrainedTokenizer : public PreTrainedTokenizer {
public:
    // "legacy" (default true) false: no normalizer and a Metaspace pre-tokenizer that prefixes
    // the first section only.
    LlamaPreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                             bool strict);

    // Non-legacy: "▁" in the text reads as a space and the text gets one "▁" in front, which
    // is dropped again when a special token follows it.
    std::vector<std::u16string> tokenize(const std::u16string& text) const override;

    bool isLegacy() const { return isLegacy_; }

private:
    bool isLegacy_;
};

using TokenizerClass = std::function<std::shared_ptr<const PreTrainedTokenizer>(
    const Config& tokenizerConfig, const Config& tokenizerData, bool strict)>;

namespace PreTrainedTokenizerClasses {

// Class names (without "Fast") to the tokenizer class that builds them: "LlamaTokenizer".
const std::map<std::u16string, TokenizerClass>& tokenizerClasses();

} // namespace PreTrainedTokenizerClasses

} // namespace OndrelCore
