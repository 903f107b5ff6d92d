// Tokenizing runs of up to 1,000,000 characters with real tokenizers: one run of spaces that a
// single regular-expression match covers (Whisper) and one word that the Unigram lattice covers
// (T5). The fitted complexity must stay linear in the length.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "core/tokenizers/TokenizerLoading.h"

namespace {

using namespace OndrelCore;

TokenizerWrapper load(const std::string& folder) {
    return AutoTokenizerWrapper::fromModelFolder(
        std::filesystem::path(SAYLOFT_FIXTURES_DIR) / "tokenizers" / folder, {}, true);
}

void tokenizeRun(benchmark::State& state, const TokenizerWrapper& tokenizer, char16_t character) {
    const std::u16string text(static_cast<std::size_t>(state.range(0)), character);
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = tokenizer.tokenize(text).size();
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void whisperSpaces(benchmark::State& state) {
    static const TokenizerWrapper whisper = load("whisper-multilingual");
    tokenizeRun(state, whisper, u' ');
}
BENCHMARK(whisperSpaces)
    ->RangeMultiplier(2)
    ->Range(125'000, 1'000'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void t5Letters(benchmark::State& state) {
    static const TokenizerWrapper t5 = load("t5-small");
    tokenizeRun(state, t5, u'a');
}
BENCHMARK(t5Letters)
    ->RangeMultiplier(2)
    ->Range(125'000, 1'000'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
