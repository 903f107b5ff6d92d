// The token sampler interface of the text decoder: each step picks the next token from the
// step's filtered logits, and finalize closes the sequence with the end token when decoding
// stops. A sampler serves one decode at a time.
#pragma once

#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace Sonalet {

// The sequence after one sampler call.
struct SamplingResult {
    std::vector<int> tokens{};
    // One natural-log probability per token the sampler chose; forced tokens carry 0.
    std::vector<float> logProbs{};
    // The sequence has ended.
    bool completed = false;
};

class TokenSampling {
public:
    virtual ~TokenSampling() = default;

    // One decoding step: the tokens and log-probabilities so far come back with the chosen
    // token and its log-probability appended. logits: [1, 1, vocabulary], half precision.
    // Throws WhisperError when no token can be chosen.
    virtual SamplingResult update(std::vector<int> tokens, const ML::MLMultiArray& logits,
                                  std::vector<float> logProbs) = 0;
    // The sequence closed with the end token (appended with log-probability 0 when missing).
    virtual SamplingResult finalize(std::vector<int> tokens, std::vector<float> logProbs) = 0;
};

} // namespace Sonalet
