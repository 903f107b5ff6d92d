#include "speech/inference/TokenSampler.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "core/support/Logging.h"
#include "platform/ml/HalfPrecision.h"
#include "platform/ml/NeuralKernels.h"
#include "speech/values/WhisperError.h"

namespace Sonalet {

namespace {

using OndrelCore::Logging;

[[noreturn]] void samplingFailed(const std::string& description) {
    const auto message = "Sampling error: " + description;
    Logging::error(message);
    throw WhisperError::decodingFailed(message);
}

// A number as its default text: integral values keep a ".0" ("1.0", "0.1", "nan").
std::string numberText(float value) {
    auto text = OndrelCore::logText(value);
    if (text.find_first_not_of("-0123456789") == std::string::npos)
        text += ".0";
    return text;
}

// A top-k candidate: its soft-max numerator and its id.
struct Candidate {
    float weight;
    int token;
};

// More likely first; equal ones by id.
bool better(const Candidate& a, const Candidate& b) {
    return a.weight > b.weight || (a.weight == b.weight && a.token < b.token);
}

} // namespace

float systemUniformRandom() {
    thread_local std::random_device device;
    // 24 random bits: every value is exact in a float and below 1.
    return static_cast<float>(device() >> 8) * 0x1p-24f;
}

GreedyTokenSampler::GreedyTokenSampler(_Float16 temperature, int eotToken,
                                       DecodingOptions decodingOptions, UniformRandom random)
    : temperature_(temperature), eotToken_(eotToken), decodingOptions_(std::move(decodingOptions)),
      random_(random ? std::move(random) : UniformRandom(systemUniformRandom)) {}

GreedyTokenSampler::Sample GreedyTokenSampler::sample(const ML::MLMultiArray& logits) const {
    const auto temperature = static_cast<float>(temperature_);
    if (!(temperature >= 0 && temperature < INFINITY))
        samplingFailed("the temperature " + numberText(temperature) +
                       " is not a finite value of 0 or more");
    if (logits.dataType() != ML::MLMultiArrayDataType::float16)
        samplingFailed("the logits are " + std::string(ML::dataTypeName(logits.dataType())) +
                       ", not float16");
    const auto count = logits.count();
    if (logits.shape().back() != count)
        samplingFailed("the logits of shape " + ML::shapeText(logits.shape()) + " are not one row");

    // The scaled logits, in the calling thread's scratch row: the step allocates nothing
    // vocabulary-sized. At temperature 0 the logits stay as they are.
    float* row = ML::threadScratch(0, count);
    // The last axis of an array is contiguous.
    ML::halfToFloat(static_cast<const _Float16*>(logits.dataPointer()), row, count);
    const float divisor = temperature == 0 ? 1 : temperature;
    float best = -INFINITY;
    bool valid = true;
    for (std::int64_t i = 0; i < count; ++i) {
        row[i] /= divisor;
        best = std::max(best, row[i]);
        valid &= row[i] < INFINITY;
    }
    if (!valid)
        samplingFailed("the logits hold a value that is not a number or +infinity");
    if (best == -INFINITY)
        samplingFailed("the logits hold no finite value");
    const auto bestIndex = static_cast<int>(std::find(row, row + count, best) - row);

    // Soft-max numerators e^(x - best) in place, and their sum.
    const float total = ML::exponentiate(row, count, 1, best);
    if (temperature == 0)
        return Sample{bestIndex, std::log(1 / total)};

    // The k most likely tokens, most likely first. The heap's front is its least likely; ids
    // come in rising order, so a later token of equal weight never displaces it.
    const auto k =
        static_cast<std::size_t>(std::clamp<std::int64_t>(decodingOptions_.topK, 1, count));
    std::vector<Candidate> top;
    top.reserve(k);
    for (std::int64_t i = 0; i < count; ++i) {
        const Candidate candidate{row[i], static_cast<int>(i)};
        if (top.size() < k) {
            top.push_back(candidate);
            std::push_heap(top.begin(), top.end(), better);
        } else if (candidate.weight > top.front().weight) {
            std::pop_heap(top.begin(), top.end(), better);
            top.back() = candidate;
            std::push_heap(top.begin(), top.end(), better);
        }
    }
    std::sort_heap(top.begin(), top.end(), better);

    float candidatesSum = 0;
    for (const auto& candidate : top)
        candidatesSum += candidate.weight / total;
    const float threshold = candidatesSum * random_();
    // The first candidate whose running sum reaches the threshold; the first of all when
    // rounding lets none reach it.
    const Candidate* chosen = &top.front();
    float runningSum = 0;
    for (const auto& candidate : top) {
        runningSum += candidate.weight / total;
        if (runningSum >= threshold) {
            chosen = &candidate;
            break;
        }
    }
    return Sample{chosen->token, std::log(chosen->weight / total)};
}

SamplingResult GreedyTokenSampler::update(std::vector<int> tokens, const ML::MLMultiArray& logits,
                                          std::vector<float> logProbs) {
    const auto [token, logProb] = sample(logits);
    tokens.push_back(token);
    logProbs.push_back(logProb);
    return {std::move(tokens), std::move(logProbs), token == eotToken_};
}

SamplingResult GreedyTokenSampler::finalize(std::vector<int> tokens, std::vector<float> logProbs) {
    if (tokens.empty() || tokens.back() != eotToken_) {
        tokens.push_back(eotToken_);
        logProbs.push_back(0);
    }
    return {std::move(tokens), std::move(logProbs), true};
}

BeamSearchTokenSampler::BeamSearchTokenSampler(std::int64_t beamSize, int eotToken, float patience)
    : beamSize_(beamSize), eotToken_(eotToken), patience_(patience) {
    const float candidates = static_cast<float>(beamSize) * patience;
    // 2^63, exact in a float: every smaller product converts.
    if (!(candidates >= 1 && candidates < 0x1p63f))
        throw WhisperError::decodingFailed("Invalid beam size " + std::to_string(beamSize) +
                                           " or patience " + numberText(patience));
    maxCandidates_ = static_cast<std::int64_t>(candidates);
}

void BeamSearchTokenSampler::reset() {
    finishedSequences_.clear();
}

SamplingResult BeamSearchTokenSampler::update(std::vector<int>, const ML::MLMultiArray&,
                                              std::vector<float>) {
    throw WhisperError::decodingFailed("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(std::vector<int>, std::vector<float>) {
    throw WhisperError::decodingFailed("Not implemented: finalize(tokens:logProbs:)");
}

} // namespace Sonalet
