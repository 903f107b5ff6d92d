// One decoding step's work beyond the network on a full vocabulary: the standard logits filters,
// the greedy and top-k samplers, and the compression ratio of a full window's tokens.
#include <cstring>
#include <random>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "speech/inference/LogitsFilter.h"
#include "speech/inference/TextUtilities.h"
#include "speech/inference/TokenSampler.h"

namespace {

using namespace Sonalet;

constexpr std::int64_t vocabulary = 51865;

// Logits like a model's: spread values, a few strong text tokens.
ML::MLMultiArray modelLikeLogits() {
    ML::MLMultiArray logits({1, 1, vocabulary}, ML::MLMultiArrayDataType::float16);
    std::mt19937 generator(7);
    std::normal_distribution<float> spread(-2.0f, 3.0f);
    auto* data = static_cast<_Float16*>(logits.dataPointer());
    for (std::int64_t i = 0; i < vocabulary; ++i)
        data[i] = static_cast<_Float16>(spread(generator));
    for (const int strong : {440, 1880, 295, 13})
        data[strong] = static_cast<_Float16>(14.0f);
    return logits;
}

class StandardTokenizer : public WhisperTokenizer {
public:
    std::vector<int> encode(std::string_view) const override { return {}; }
    std::string decode(std::span<const int>) const override { return {}; }
    std::optional<int> convertTokenToId(std::string_view) const override { return {}; }
    std::optional<std::string> convertIdToToken(int) const override { return {}; }
    const SpecialTokens& specialTokens() const override { return specialTokens_; }
    const std::unordered_set<int>& allLanguageTokens() const override { return languages_; }
    WordTokens splitToWordTokens(std::span<const int>) const override { return {}; }

private:
    SpecialTokens specialTokens_{};
    std::unordered_set<int> languages_{};
};

// Forced prompt, then text and timestamps as a window's middle holds them.
const std::vector<int> decoded{50258, 50259, 50359, 50364, 440, 1880, 295, 257,
                               1500,  13,    50414, 50414, 440, 1880, 295, 257};

// The filters of a default decode with blanks and ninety ordinary tokens suppressed, applied
// to a fresh copy of the logits (the copy is part of the figure).
void filterStep(benchmark::State& state) {
    const StandardTokenizer tokenizer;
    std::vector<int> suppressed;
    for (int id = 1; id <= 90; ++id)
        suppressed.push_back(id * 500);
    const auto filters = createLogitsFilters({.suppressBlank = true, .suppressTokens = suppressed},
                                             4, tokenizer, true);
    const auto pristine = modelLikeLogits();
    const ML::MLMultiArray logits({1, 1, vocabulary}, ML::MLMultiArrayDataType::float16);
    for (auto _ : state) {
        std::memcpy(logits.dataPointer(), pristine.dataPointer(), vocabulary * sizeof(_Float16));
        for (const auto& filter : filters)
            filter->filterLogits(logits, decoded);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(filterStep)->Unit(benchmark::kMicrosecond);

void sampleStep(benchmark::State& state) {
    GreedyTokenSampler sampler(static_cast<_Float16>(state.range(0) / 10.0f), 50257,
                               DecodingOptions{.topK = 5});
    const auto logits = modelLikeLogits();
    for (auto _ : state)
        benchmark::DoNotOptimize(sampler.update(decoded, logits, std::vector<float>(16, 0)));
}
// Temperature 0 (arg-max) and 1.0 (top 5).
BENCHMARK(sampleStep)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

void compressionRatioOfAWindow(benchmark::State& state) {
    std::vector<int> tokens;
    for (int i = 0; i < 224; ++i)
        tokens.push_back(decoded[static_cast<std::size_t>(i) % decoded.size()] + i % 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(TextUtilities::compressionRatio(tokens));
}
BENCHMARK(compressionRatioOfAWindow)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
