// Loading a tokenizer file into a configuration value, and the lookups a tokenizer makes in it.
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "core/hub/HubApi.h"
#include "core/support/JSONSerialization.h"
#include "core/tokenizers/Config.h"
#include "core/tokenizers/TextSplitting.h"
#include "tests/support/TestPaths.h"

namespace {

const std::filesystem::path whisperTokenizer = std::filesystem::path(TestPaths::fixturesFolder) /
                                               "tokenizers/whisper-multilingual/tokenizer.json";

// Each iteration starts again from the path, so the time covers the whole load;
// convertWhisperTokenizer times the last stage by itself.
void readWhisperTokenizer(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(OndrelCore::HubApi::configuration(whisperTokenizer));
}
BENCHMARK(readWhisperTokenizer)->Unit(benchmark::kMillisecond);

// Conversion alone, from an already parsed document.
void convertWhisperTokenizer(benchmark::State& state) {
    // Reading and parsing stay ahead of the loop, so neither counts towards the time.
    std::ifstream in(whisperTokenizer, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto json = OndrelCore::bomPreservingJsonObject(bytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(OndrelCore::Config::convertToBinaryDistinctKeys(json));
}
BENCHMARK(convertWhisperTokenizer)->Unit(benchmark::kMillisecond);

void lookUpVocabulary(benchmark::State& state) {
    const auto config = OndrelCore::HubApi::configuration(whisperTokenizer);
    const auto vocab = config["model"]["vocab"].dictionary();
    // Byte-level vocabularies write a space as U+0120, so this key is the token for " the".
    // Building it before the loop leaves only the find to be timed.
    const OndrelCore::BinaryDistinctString key(u"\u0120the");
    for (auto _ : state)
        benchmark::DoNotOptimize(vocab->find(key));
}
BENCHMARK(lookUpVocabulary);

// Both subscripts and the boolean conversion run in each iteration, whereas lookUpVocabulary
// resolves its dictionary once beforehand.
void lookUpMemberBySnakeCase(benchmark::State& state) {
    const auto config = OndrelCore::HubApi::configuration(whisperTokenizer);
    for (auto _ : state)
        benchmark::DoNotOptimize(config["preTokenizer"]["addPrefixSpace"].boolean());
}
BENCHMARK(lookUpMemberBySnakeCase);

void splitByteLevelPieces(benchmark::State& state) {
    // The order of the alternatives matters: contractions come before the punctuation run, which
    // would otherwise take the apostrophe alone. An optional leading space joins the piece after
    // it, so "And so, my" gives "And", " so", "," and " my". The lookahead leaves the last space
    // of a run to the next word.
    const OndrelCore::SearchPattern pattern(
        uR"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
        OndrelCore::SearchOptions::regularExpression);
    const std::u16string text = u"And so, my fellow Americans: ask not what your country can do "
                                u"for you, ask what you can do for your country. 1961";
    for (auto _ : state)
        benchmark::DoNotOptimize(OndrelCore::ranges(text, pattern));
}
BENCHMARK(splitByteLevelPieces);

} // namespace

BENCHMARK_MAIN();
