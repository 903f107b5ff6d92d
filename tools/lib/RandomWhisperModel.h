// Whisper model folders with deterministic random weights, for tests, benchmarks and stand-ins:
// the same preset and seed always give the same files. Plain functions; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/lib/WhisperModelWriter.h"

namespace ModelTools {

// "tiny" (width 64, 4 heads, 2 + 2 layers: the tests' size), "base" (512, 8, 6 + 6),
// "small" (768, 12, 12 + 12), "medium" (1024, 16, 24 + 24), "large-v3" (1280, 20, 32 + 32 with
// 128 mel bins and one more token), "large-v3-turbo" (the same with 4 decoder layers); every one
// with the multilingual vocabulary and one alignment head per head of the last decoder layer.
// None for another name.
std::optional<WhisperDimensions> whisperPreset(const std::string& name);
std::vector<std::string> whisperPresetNames();

// Weights drawn uniformly within ±1/sqrt(fan-in) (embeddings within ±0.05), layer-norm scales
// of 1, and the standard sinusoidal encoder positions.
TensorSource randomWhisperTensors(std::uint64_t seed);

void writeRandomWhisperModels(const std::filesystem::path& folder,
                              const WhisperDimensions& dimensions, std::uint64_t seed = 0,
                              ML::WeightFormat format = ML::WeightFormat::f16);

} // namespace ModelTools
