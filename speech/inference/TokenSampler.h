// The library's token samplers: the greedy sampler every transcription uses (arg-max at
// temperature 0, top-k sampling above it) and the beam-search sampler, which is not implemented
// beyond its construction. A sampler serves one decode at a time; its random source may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "speech/inference/TokenSampling.h"
#include "speech/values/DecodingOptions.h"

namespace Sonalet {

// A number drawn uniformly from [0, 1).
using UniformRandom = std::function<float()>;

// A draw from the system's generator, which cannot be seeded.
float systemUniformRandom();

// Picks the most likely token at temperature 0. Above it, the logits are divided by the
// temperature and the token is drawn among the topK most likely (clamped to 1 up to the
// vocabulary size) in proportion to their probabilities. Either way the token's log-probability
// is that of the soft-max over the whole vocabulary. A row without a finite logit, or with a
// value that is not a number or +infinity, and a temperature that is negative or not finite give
// WhisperError decodingFailed.
class GreedyTokenSampler : public TokenSampling {
public:
    GreedyTokenSampler(_Float16 temperature, int eotToken, DecodingOptions decodingOptions,
                       UniformRandom random = systemUniformRandom);

    _Float16 temperature() const { return temperature_; }
    void setTemperature(_Float16 temperature) { temperature_ = temperature; }
    int eotToken() const { return eotToken_; }
    void setEotToken(int eotToken) { eotToken_ = eotToken; }
    // Only topK is read.
    const DecodingOptions& decodingOptions() const { return decodingOptions_; }
    void setDecodingOptions(DecodingOptions options) { decodingOptions_ = std::move(options); }

    SamplingResult update(std::vector<int> tokens, const ML::MLMultiArray& logits,
                          std::vector<float> logProbs) override;
    SamplingResult finalize(std::vector<int> tokens, std::vector<float> logProbs) override;

private:
    struct Sample {
        int token;
        float logProb;
    };
    Sample sample(const ML::MLMultiArray& logits) const;

    _Float16 temperature_;
    int eotToken_;
    DecodingOptions decodingOptions_;
    UniformRandom random_;
};

// Keeps the beam-search settings; stepping is not implemented, and update and finalize throw
// WhisperError decodingFailed "Not implemented: ...".
class BeamSearchTokenSampler : public TokenSampling {
public:
    // maxCandidates is beamSize x patience truncated toward zero; when it is not at least 1 the
    // sampler is refused with WhisperError decodingFailed
    // "Invalid beam size <beamSize> or patience <patience>".
    BeamSearchTokenSampler(std::int64_t beamSize, int eotToken, float patience);

    std::int64_t beamSize() const { return beamSize_; }
    void setBeamSize(std::int64_t beamSize) { beamSize_ = beamSize; }
    int eotToken() const { return eotToken_; }
    void setEotToken(int eotToken) { eotToken_ = eotToken; }
    float patience() const { return patience_; }
    void setPatience(float patience) { patience_ = patience; }
    std::int64_t maxCandidates() const { return maxCandidates_; }
    void setMaxCandidates(std::int64_t maxCandidates) { maxCandidates_ = maxCandidates; }
    const std::vector<float>& finishedSequences() const { return finishedSequences_; }
    void setFinishedSequences(std::vector<float> sequences) {
        finishedSequences_ = std::move(sequences);
    }

    // Empties the finished sequences.
    void reset();

    SamplingResult update(std::vector<int> tokens, const ML::MLMultiArray& logits,
                          std::vector<float> logProbs) override;
    SamplingResult finalize(std::vector<int> tokens, std::vector<float> logProbs) override;

private:
    std::int64_t beamSize_;
    int eotToken_;
    float patience_;
    std::int64_t maxCandidates_;
    std::vector<float> finishedSequences_;
};

} // namespace Sonalet
