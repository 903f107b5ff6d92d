// The standard text decoder: runs the "TextDecoder" model one token per step over a window's
// encoder output, with the key-value cache kept in DecodingInputs, and names a window's language.
// Any thread: the settable fields are swapped under their own guards, and several decodes, each
// with its own inputs, may run at once, also while the model is being replaced. Progress
// callbacks run on two delivery threads shared by every decoder, never on the decoding thread;
// a decode's reports arrive one at a time, in order, and all before the decode returns.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/support/ConcurrencyUtilities.h"
#include "speech/inference/DecodingInputs.h"
#include "speech/inference/LogitsFilter.h"
#include "speech/inference/TextDecoding.h"
#include "speech/inference/WhisperMLModel.h"
#include "speech/values/WhisperTokenizer.h"

namespace Sonalet {

class TextDecoder : public TextDecoding, public WhisperMLModel {
public:
    // earlyStopActor: the registry of the early-stop flags of this decoder's decodes in flight.
    explicit TextDecoder(std::shared_ptr<OndrelCore::EarlyStopActor> earlyStopActor =
                             std::make_shared<OndrelCore::EarlyStopActor>())
        : earlyStopActor_(std::move(earlyStopActor)) {}

    std::shared_ptr<WhisperTokenizer> tokenizer() const override { return tokenizer_.get(); }
    void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) override {
        tokenizer_.set(std::move(tokenizer));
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

    // Drops the model and the language filter built for it.
    void unloadModel() override;

    // The window's tokens from the prefilled inputs: one model step per position from the
    // inputs' cache length on, the forced prompt fed first, at most min(sampleLength, 223,
    // S - 1) steps. Every decode starts with only its first position open and marked for
    // writing. The result runs from the start-of-transcript token through one end token.
    // WhisperError for a missing tokenizer, inputs that are not DecodingInputs, a step without
    // logits ("Unable to decode logits") or without cache updates ("Invalid model output");
    // CancellationError for a stopped token before the next step. No report starts once the
    // token is stopped, and none after the call threw.
    DecodingResult decodeText(const AudioEncoderOutputType& encoderOutput,
                              DecodingInputsType& inputs, TokenSampling& sampler,
                              const DecodingOptions& options,
                              const TranscriptionProgressCallback& callback,
                              std::stop_token stopToken = {}) override;
    // One step over the start-of-transcript token with only language tokens allowed; the
    // language filter is built on the first call after each load. options and temperature are
    // not used: the sampler decides.
    DecodingResult detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                  DecodingInputsType& inputs, TokenSampling& sampler,
                                  const DecodingOptions& options, _Float16 temperature,
                                  std::stop_token stopToken = {}) override;

    // The filters of one decode: the configured ones, then the standard ones of the options.
    virtual LogitsFilters createLogitsFilters(const DecodingOptions& options, int prefilledIndex,
                                              int initialPromptIndex,
                                              const WhisperTokenizer& tokenizer);

    const std::shared_ptr<OndrelCore::EarlyStopActor>& earlyStopActor() const {
        return earlyStopActor_;
    }
    // The filter cached by language detection; none before the first detection after a load.
    std::shared_ptr<LanguageLogitsFilter> languageLogitsFilter() const;

private:
    // At debug level: the first positions of the inputs' caches and masks.
    void debugCaches(const DecodingInputs& inputs, int prefillSize) const;
    std::shared_ptr<LanguageLogitsFilter> languageFilter(const WhisperTokenizer& tokenizer,
                                                         int logitsDim);

    std::shared_ptr<OndrelCore::EarlyStopActor> earlyStopActor_;
    mutable std::mutex languageFilterMutex_;
    std::shared_ptr<LanguageLogitsFilter> languageLogitsFilter_; // guarded by the mutex
    OndrelCore::PropertyLock<std::shared_ptr<WhisperTokenizer>> tokenizer_;
    std::atomic<bool> isModelMultilingual_{false};
    OndrelCore::PropertyLock<std::optional<LogitsFilters>> logitsFilters_{LogitsFilters{}};
};

} // namespace Sonalet
