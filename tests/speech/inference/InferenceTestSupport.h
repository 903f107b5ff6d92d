// Shared by the inference tests (and the benchmarks): temporary folders, the multilingual
// tokenizer fixture, Whisper model folders with random weights, and the scripted decoder, a
// stand-in "TextDecoder" model whose every answer the test decides and which checks the masks
// and cache of each step it is given.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "speech/inference/DecodingInputs.h"
#include "speech/inference/TextDecoder.h"
#include "speech/values/WhisperTokenizer.h"
#include "tests/support/TemporaryFolder.h"
#include "tools/lib/WhisperModelWriter.h"

namespace InferenceTest {

using TestSupport::TemporaryFolder;

// The multilingual Whisper tokenizer of the fixtures, loaded once.
std::shared_ptr<Sonalet::WhisperTokenizer> multilingualTokenizer();

// A model folder as `make-whisper-model tiny` writes it (seed 0), with the multilingual
// tokenizer files beside the models; written once per test program.
const std::filesystem::path& tinyModelFolder();

// A decoder holding the tiny folder's model, with the multilingual tokenizer.
std::unique_ptr<Sonalet::TextDecoder> tinyDecoder();
// An encoder output of the tiny model's shape [1, 64, 1, 1500], different for each seed.
ML::MLMultiArray tinyEncoderOutput(int seed);

// The tiny preset with a cache of cacheLength positions, frames encoder frames per window (the
// window holds frames x 320 samples) and that vocabulary (51864: English-only).
ModelTools::WhisperDimensions tinyDimensions(std::int64_t cacheLength, std::int64_t frames,
                                             std::int64_t vocabulary);

// One answer of the scripted decoder: after position p was fed, the logits favour `token` with
// log-probability `logProb` (within half-precision rounding), and the alignment weights are
// `weight` at the `frames` frames from `frame` on and 0 elsewhere.
struct ScriptedStep {
    int token = 0;
    float logProb = 0.0f;
    int frame = 0;
    int frames = 1;
    float weight = 1.0f;
};

// A decoder model whose step at position p answers steps[p] (the end token with
// log-probability 0 beyond the script). Its key update column holds the fed token (rows of
// even index its high byte token / 256, odd rows token % 256) and its value update column the
// position. It rejects, as a prediction error, a step whose update mask is not 1 exactly at
// cache_length, whose padding mask is not 0 exactly at 0..cache_length and -10000 elsewhere,
// or whose value cache does not hold the positions written before cache_length.
struct ScriptedDecoder {
    std::int64_t vocabulary = 51865;
    std::int64_t embedDim = 4;     // E, at least 2
    std::int64_t cacheLength = 16; // S
    std::int64_t frames = 8;       // W
    std::int64_t width = 4;        // D
    int endToken = 50257;
    std::vector<ScriptedStep> steps;
    bool alignment = true; // gives "alignment_heads_weights"
    std::set<std::string> omittedOutputs;

    // Writes "<folder>/<name>.mlmodelc" and gives its path; registers the architecture first.
    std::filesystem::path write(const std::filesystem::path& folder,
                                const std::string& name = "TextDecoder") const;
};

// What the scripted decoder left in column `position` of the caches.
int scriptedTokenAt(const Sonalet::DecodingInputs& inputs, std::int64_t position);
int scriptedPositionAt(const Sonalet::DecodingInputs& inputs, std::int64_t position);

// A half-precision value as its bits.
std::uint16_t halfBits(double value);

// The message of what call throws, or "no error".
template <typename Call>
std::string errorOf(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

} // namespace InferenceTest
