// Tokenizing runs of up to 1,000,000 characters with real tokenizers: one run of spaces that a
// single regular-expression match covers (Whisper) and one word that the Unigram lattice covers
// (T5). The fitted complexity must stay linear in the length.
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "core/tokenizers/TokenizerLoading.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace OndrelCore;

// The folder's tokenizer, loaded on first use (benchmarks run one at a time).
const TokenizerWrapper& tokenizer(const std::string& folder) {
    static std::map<std::string, TokenizerWrapper> loaded;
    if (!loaded.contains(folder))
        loaded.emplace(folder,
                       AutoTokenizerWrapper::fromModelFolder(
                           std::filesystem::path(TestPaths::fixturesFolder) / "tokenizers" / folder,
                           {}, true));
    return loaded.at(folder);
}

// One run of the character as long as the benchmark's argument.
void tokenizeRun(benchmark::State& state, const std::string& folder, char16_t character) {
    const auto& loaded = tokenizer(folder);
    const std::u16string text(static_cast<std::size_t>(state.range(0)), character);
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = loaded.tokenize(text).size();
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void upToAMillion(benchmark::internal::Benchmark* benchmark) {
    benchmark->RangeMultiplier(2)
        ->Range(125'000, 1'000'000)
        ->Complexity(benchmark::oN)
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(tokenizeRun, whisperSpaces, "whisper-multilingual", u' ')->Apply(upToAMillion);
BENCHMARK_CAPTURE(tokenizeRun, t5Letters, "t5-small", u'a')->Apply(upToAMillion);

} // namespace
BENCHMARK_MAIN();
