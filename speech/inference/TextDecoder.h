// The standard text decoder: runs the "TextDecoder" model one token per step over a window's
// encoder output, with the key-value cache kept in DecodingInputs. Any thread: the settable
// fields are swapped under their own guards, and several decodes, each with its own inputs, may
// run at once, also while the model is being replaced.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "core/support/ConcurrencyUtilities.h"
#include "speech/inference/TextDecoding.h"
#include "speech/inference/WhisperMLModel.h"
#include "speech/values/WhisperTokenizer.h"

namespace Sonalet {

class TextDecoder : public TextDecoding, public WhisperMLModel {
public:
    std::shared_ptr<WhisperTokenizer> tokenizer() const override { return tokenizer_.load(); }
    void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) override {
        tokenizer_.store(std::move(tokenizer));
    }
    bool isModelMultilingual() const override { return isModelMultilingual_.load(); }
    void setIsModelMultilingual(bool isModelMultilingual) override {
        isModelMultilingual_.store(isModelMultilingual);
    }
    // Empty until set.
    std::optional<LogitsFilters> logitsFilters() const override { return logitsFilters_.get(); }
    void setLogitsFilters(std::optional<LogitsFilters> filters) override {
        logitsFilters_.set(std::move(filters));
    }

    // True when the model has the output "alignment_heads_weights".
    bool supportsWordTimestamps() const override;
    // Read from the model's description on every call: entry 2 of the output "logits"; entries
    // 1 and 3 of the input "key_cache" (E and S); entries 3 and 1 of the input
    // "encoder_output_embeds" (W and D).
    std::optional<int> logitsSize() const override;
    std::optional<int> kvCacheEmbedDim() const override;
    std::optional<int> kvCacheMaxSequenceLength() const override;
    std::optional<int> windowSize() const override;
    std::optional<int> embedSize() const override;

    // One model step on the seven arrays. Without a model, an output with neither logits nor
    // cache. CancellationError for a stopped token, before the model is reached; the model's
    // error unchanged. Outputs the model did not give are left absent.
    std::optional<TextDecoderMLMultiArrayOutputType>
    predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                  std::stop_token stopToken = {}) override;

private:
    std::atomic<std::shared_ptr<WhisperTokenizer>> tokenizer_;
    std::atomic<bool> isModelMultilingual_{false};
    OndrelCore::PropertyLock<std::optional<LogitsFilters>> logitsFilters_{LogitsFilters{}};
};

} // namespace Sonalet
