// The text decoder's state between model steps: the forced prompt, the token and position fed
// at the current step, the key-value cache, the alignment weights and the two masks. The arrays
// are shared by handle with every step's inputs. Belongs to one transcription run (or one
// language detection) at a time: not synchronised.
#pragma once

#include <utility>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "speech/inference/TextDecoding.h"

namespace Sonalet {

class DecodingInputs : public DecodingInputsType {
public:
    // Stores the arrays as given: inputIds and cacheLength [1] int32, keyCache and valueCache
    // [1, E, 1, S] float16, alignmentWeights [S, W] float16, kvCacheUpdateMask [1, S] int32,
    // decoderKeyPaddingMask [1, S] float16 (0 where attention may look, -10000 elsewhere).
    DecodingInputs(std::vector<int> initialPrompt, ML::MLMultiArray inputIds,
                   ML::MLMultiArray cacheLength, ML::MLMultiArray keyCache,
                   ML::MLMultiArray valueCache, ML::MLMultiArray alignmentWeights,
                   ML::MLMultiArray kvCacheUpdateMask, ML::MLMultiArray decoderKeyPaddingMask)
        : initialPrompt_(std::move(initialPrompt)), inputIds_(std::move(inputIds)),
          cacheLength_(std::move(cacheLength)), keyCache_(std::move(keyCache)),
          valueCache_(std::move(valueCache)), alignmentWeights_(std::move(alignmentWeights)),
          kvCacheUpdateMask_(std::move(kvCacheUpdateMask)),
          decoderKeyPaddingMask_(std::move(decoderKeyPaddingMask)) {}

    std::vector<int> initialPrompt() const override { return initialPrompt_; }
    void setInitialPrompt(std::vector<int> prompt) override { initialPrompt_ = std::move(prompt); }
    ML::MLMultiArray inputIds() const override { return inputIds_; }
    void setInputIds(ML::MLMultiArray inputIds) override { inputIds_ = std::move(inputIds); }
    ML::MLMultiArray cacheLength() const override { return cacheLength_; }
    void setCacheLength(ML::MLMultiArray cacheLength) override {
        cacheLength_ = std::move(cacheLength);
    }

    const ML::MLMultiArray& keyCache() const { return keyCache_; }
    void setKeyCache(ML::MLMultiArray keyCache) { keyCache_ = std::move(keyCache); }
    const ML::MLMultiArray& valueCache() const { return valueCache_; }
    void setValueCache(ML::MLMultiArray valueCache) { valueCache_ = std::move(valueCache); }
    // Row p + 1 holds the cross-attention weights of the step that fed position p.
    const ML::MLMultiArray& alignmentWeights() const { return alignmentWeights_; }
    void setAlignmentWeights(ML::MLMultiArray weights) { alignmentWeights_ = std::move(weights); }
    const ML::MLMultiArray& kvCacheUpdateMask() const { return kvCacheUpdateMask_; }
    void setKvCacheUpdateMask(ML::MLMultiArray mask) { kvCacheUpdateMask_ = std::move(mask); }
    const ML::MLMultiArray& decoderKeyPaddingMask() const { return decoderKeyPaddingMask_; }
    void setDecoderKeyPaddingMask(ML::MLMultiArray mask) {
        decoderKeyPaddingMask_ = std::move(mask);
    }

    // Re-opens position 0 (position 0 fed next, attended and written) and closes positions 1 to
    // maxTokenContext - 1, with maxTokenContext kept within [1, S]. Prompt, caches, alignment
    // weights, inputIds and the mask positions from maxTokenContext on keep their contents.
    void reset(int maxTokenContext) override;

private:
    std::vector<int> initialPrompt_;
    ML::MLMultiArray inputIds_;
    ML::MLMultiArray cacheLength_;
    ML::MLMultiArray keyCache_;
    ML::MLMultiArray valueCache_;
    ML::MLMultiArray alignmentWeights_;
    ML::MLMultiArray kvCacheUpdateMask_;
    ML::MLMultiArray decoderKeyPaddingMask_;
};

// The value of a closed position of decoderKeyPaddingMask.
inline constexpr double closedPosition = -10000.0;

} // namespace Sonalet
