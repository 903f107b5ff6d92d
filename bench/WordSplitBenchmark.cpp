// Splitting a window's tokens into words for word timings, up to 20,000 ids: Japanese text whose
// characters straddle tokens, and text holding ill-formed UTF-8 and NULs. The fitted complexity
// must stay linear in the ids.
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "speech/values/WhisperTokenizer.h"
#include "tests/support/TestPaths.h"

namespace {

const Sonalet::WhisperTokenizerWrapper& tokenizer() {
    static const auto loaded = std::make_unique<Sonalet::WhisperTokenizerWrapper>(
        OndrelCore::AutoTokenizerWrapper::fromModelFolder(
            std::filesystem::path(TestPaths::fixturesFolder) / "tokenizers/whisper-multilingual",
            {}, true));
    return *loaded;
}

// The pattern's ids repeated up to the benchmark's argument.
void split(benchmark::State& state, std::vector<int> pattern) {
    std::vector<int> ids;
    while (ids.size() < static_cast<std::size_t>(state.range(0)))
        ids.push_back(pattern[ids.size() % pattern.size()]);
    const auto& wrapper = tokenizer();
    for (auto _ : state)
        benchmark::DoNotOptimize(wrapper.splitToWordTokens(ids));
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void upToTwentyThousand(benchmark::internal::Benchmark* benchmark) {
    benchmark->RangeMultiplier(2)
        ->Range(2'500, 20'000)
        ->Complexity(benchmark::oN)
        ->Unit(benchmark::kMillisecond);
}

// "こんにちは世界", then U+FF0C as three byte tokens.
BENCHMARK_CAPTURE(split, japanese, std::vector<int>{38088, 24486, 171, 120, 234})
    ->Apply(upToTwentyThousand);
// " world", a character cut short, a NUL, " and", a lone continuation byte, "こんにちは", a lead
// byte twice, " then".
BENCHMARK_CAPTURE(split, illFormed,
                  std::vector<int>{1002, 159, 223, 188, 293, 222, 38088, 159, 172, 550})
    ->Apply(upToTwentyThousand);

} // namespace
BENCHMARK_MAIN();
