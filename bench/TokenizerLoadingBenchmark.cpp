// The Whisper tokenizer on the application's road: loading it from its folder, and encoding and
// decoding ten minutes of transcript (about 1500 words with a timestamp pair every 5 seconds).
#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "core/tokenizers/TokenizerLoading.h"
#include "platform/text/Graphemes.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace OndrelCore;

// Measures three separate costs on one tokenizer folder: building the tokenizer, turning text into
// ids and turning ids back into text. Loading builds a new tokenizer in every iteration, while
// encoding and decoding share a single instance. Both work on the same generated transcript, so
// their token counters agree.
const std::filesystem::path whisperFolder =
    std::filesystem::path(TestPaths::fixturesFolder) / "tokenizers/whisper-multilingual";

// 120 segments of 5 seconds, each about 12 words between its timestamps.
std::u16string tenMinuteTranscript() {
    const char* sentences[] = {
        " So the first thing we did was look at how the model handles long recordings.",
        " It's not perfect, but honestly, it's a lot better than I'd expected.",
        " We then tried a few accents, and a noisy café, with music in the background.",
        " The numbers: 12.5% fewer errors, at 3x the speed, on a five-year-old laptop!",
    };
    std::u16string text;
    for (int segment = 0; segment < 120; ++segment) {
        char start[16], end[16];
        // The times wrap every six segments, since Whisper's timestamp tokens reach only 30 s.
        // Segment 7 gives 7 % 6 = 1, hence <|5.00|> and <|9.98|>, around sentence 7 % 4 = 3. Two
        // decimals match the spelling of those tokens, and the longest, <|29.98|>, fits the 16
        // bytes with its terminator.
        std::snprintf(start, sizeof start, "<|%.2f|>", (segment % 6) * 5.0);
        std::snprintf(end, sizeof end, "<|%.2f|>", (segment % 6) * 5.0 + 4.98);
        text += Platform::toUTF16(std::string(start) + sentences[segment % 4] + end);
    }
    return text;
}

void loadFromFolder(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(AutoTokenizerWrapper::fromModelFolder(whisperFolder, {}, true));
}

// The first call loads the tokenizer, and later calls return that same object, which lives until
// the program ends.
const TokenizerWrapper& whisper() {
    static const TokenizerWrapper loaded =
        AutoTokenizerWrapper::fromModelFolder(whisperFolder, {}, true);
    return loaded;
}

void encodeTranscript(benchmark::State& state) {
    const auto text = tenMinuteTranscript();
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = whisper().encode(text).size();
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
}

void decodeTranscript(benchmark::State& state) {
    // Encoding once before the loop keeps it, and any first load of the shared tokenizer, out of
    // the decoding time.
    const auto ids = whisper().encode(tenMinuteTranscript());
    for (auto _ : state)
        benchmark::DoNotOptimize(whisper().decode(ids, true));
    state.counters["tokens"] = static_cast<double>(ids.size());
}

} // namespace

BENCHMARK(loadFromFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeTranscript)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeTranscript)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
