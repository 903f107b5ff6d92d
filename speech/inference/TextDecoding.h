// The text-decoder stage of the speech pipeline: runs the decoder model one token per step over
// a window's encoder output, with its key-value cache kept outside the model in DecodingInputs.
// Pipelines may bring their own implementation. A decoder may decode several windows at once,
// each with its own inputs; its settable fields are set before decoding starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "speech/inference/AudioEncoding.h"
#include "speech/inference/LogitsFiltering.h"
#include "speech/values/DecodingCache.h"
#include "speech/values/DecodingOptions.h"
#include "speech/values/DecodingResult.h"
#include "speech/values/TranscriptionTimings.h"

namespace Sonalet {

class WhisperTokenizer;
class TokenSampling;

// The decoder's mutable state between model steps; the arrays are shared with each step.
class DecodingInputsType {
public:
    virtual ~DecodingInputsType() = default;

    // The forced tokens every decode starts with.
    virtual std::vector<int> initialPrompt() const = 0;
    virtual void setInitialPrompt(std::vector<int> prompt) = 0;
    // The token fed at the current step ([1], int32).
    virtual ML::MLMultiArray inputIds() const = 0;
    virtual void setInputIds(ML::MLMultiArray inputIds) = 0;
    // The position of that token ([1], int32).
    virtual ML::MLMultiArray cacheLength() const = 0;
    virtual void setCacheLength(ML::MLMultiArray cacheLength) = 0;
    // Re-opens the state for a new window.
    virtual void reset(int maxTokenContext) = 0;
};

// The seven inputs of one decoder step.
struct TextDecoderMLMultiArrayInputType {
    ML::MLMultiArray inputIds;
    ML::MLMultiArray cacheLength;
    ML::MLMultiArray keyCache;
    ML::MLMultiArray valueCache;
    ML::MLMultiArray kvCacheUpdateMask;
    ML::MLMultiArray encoderOutputEmbeds;
    ML::MLMultiArray decoderKeyPaddingMask;
};

// What one decoder step gives: the next position's logits and the fed position's cache rows.
struct TextDecoderMLMultiArrayOutputType {
    std::optional<ML::MLMultiArray> logits{};
    std::optional<DecodingCache> cache{};
};

class TextDecoding {
public:
    using LogitsFilters = std::vector<std::shared_ptr<LogitsFiltering>>;

    virtual ~TextDecoding() = default;

    virtual std::shared_ptr<WhisperTokenizer> tokenizer() const = 0;
    virtual void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) = 0;
    // The model has language tokens.
    virtual bool isModelMultilingual() const = 0;
    virtual void setIsModelMultilingual(bool isModelMultilingual) = 0;
    // The model yields alignment weights.
    virtual bool supportsWordTimestamps() const = 0;
    // Extra filters, applied ahead of the built-in ones by every decode.
    virtual std::optional<LogitsFilters> logitsFilters() const = 0;
    virtual void setLogitsFilters(std::optional<LogitsFilters> filters) = 0;

    // Dimensions of the loaded model; nothing without a model.
    virtual std::optional<int> logitsSize() const = 0;
    virtual std::optional<int> kvCacheEmbedDim() const = 0;
    virtual std::optional<int> kvCacheMaxSequenceLength() const = 0;
    virtual std::optional<int> windowSize() const = 0;
    virtual std::optional<int> embedSize() const = 0;

    // One model step; nothing without a model. Throws the model's errors; a stopped token ends
    // the call before the prediction.
    virtual std::optional<TextDecoderMLMultiArrayOutputType>
    predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                  std::stop_token stopToken = {}) = 0;

    // Fresh DecodingInputs sized by the model's dimensions (E, S, W), holding the prompt as
    // initialPrompt only: zero caches, position 0 open and marked for writing. WhisperError
    // "Unable to determine ..." when a dimension is missing.
    virtual std::shared_ptr<DecodingInputsType>
    prepareDecoderInputs(const std::vector<int>& prompt);
    // The same inputs with the forced prompt of the options as initialPrompt: start of
    // transcript, language (English for a code that names no language token of the tokenizer)
    // and task tokens (multilingual models), the timestamp token; ahead of them
    // start-of-previous and the last 111 previous-text tokens, after them the last 112 prefix
    // tokens, of both lists only text tokens (ids in [0, specialTokenBegin)).
    // Position 0 is re-opened; caches, inputIds and cacheLength are left alone.
    // WhisperError without a tokenizer or for inputs that are not DecodingInputs.
    virtual std::shared_ptr<DecodingInputsType>
    prefillDecoderInputs(std::shared_ptr<DecodingInputsType> inputs,
                         const std::optional<DecodingOptions>& options);

    // Decodes one window from the prefilled inputs, which it advances in place, until the end
    // token, the token budget, a too unlikely first token or a false answer of the callback.
    // Throws WhisperError and the model's errors.
    virtual DecodingResult decodeText(const AudioEncoderOutputType& encoderOutput,
                                      DecodingInputsType& inputs, TokenSampling& sampler,
                                      const DecodingOptions& options,
                                      const TranscriptionProgressCallback& callback,
                                      std::stop_token stopToken = {}) = 0;
    // One step over the start-of-transcript token, keeping only language tokens: a result that
    // carries the language, its probability and the timings. Throws WhisperError.
    virtual DecodingResult detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                          DecodingInputsType& inputs, TokenSampling& sampler,
                                          const DecodingOptions& options, _Float16 temperature,
                                          std::stop_token stopToken = {}) = 0;

    // Copies one step's key and value updates ([1, E, 1, n] float16) into columns
    // insertAtIndex to insertAtIndex + n - 1 of the caches ([1, E, 1, S] float16), through
    // every array's strides. WhisperError, and nothing written, when the arrays do not fit
    // together or the columns lie outside the caches.
    static void updateKVCache(const ML::MLMultiArray& keyTensor, const ML::MLMultiArray& keySlice,
                              const ML::MLMultiArray& valueTensor,
                              const ML::MLMultiArray& valueSlice, std::int64_t insertAtIndex);
    // Copies the alignment weights ([1, W] float16) of the step that fed position
    // insertAtIndex into row insertAtIndex + 1 of the alignment array ([S, W] float16).
    // WhisperError, and nothing written, when that row or the weights do not fit.
    static void updateAlignmentWeights(const ML::MLMultiArray& alignmentTensor,
                                       const ML::MLMultiArray& alignmentSlice,
                                       std::int64_t insertAtIndex);
};

} // namespace Sonalet
