// Encoding with the real Whisper vocabulary: the byte-level pre-tokenizer and the byte-pair
// model over 100 kB of text, and building the model from its tokenizer files.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "core/hub/HubApi.h"
#include "core/tokenizers/BPETokenizer.h"
#include "core/tokenizers/PreTokenizer.h"
#include "platform/text/Graphemes.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace OndrelCore;

const std::filesystem::path whisperFolder =
    std::filesystem::path(TestPaths::fixturesFolder) / "tokenizers/whisper-multilingual";

struct Whisper {
    Config data = HubApi::configuration(whisperFolder / "tokenizer.json");
    Config tokenizerConfig = HubApi::configuration(whisperFolder / "tokenizer_config.json");
    BPETokenizer model{tokenizerConfig, data, {}};
    std::shared_ptr<const PreTokenizer> preTokenizer =
        PreTokenizerFactory::fromConfig(data["preTokenizer"]);
};

const Whisper& whisper() {
    static const Whisper loaded;
    return loaded;
}

// At least `bytes` bytes of UTF-8 made of the sample repeated.
std::u16string repeated(std::string_view sample, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes)
        text += sample;
    return Platform::toUTF16(text);
}

constexpr std::size_t textBytes = 100 * 1024;

void encode(benchmark::State& state, const std::u16string& text) {
    const auto& stages = whisper();
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = 0;
        for (const auto& piece : (*stages.preTokenizer)(text))
            for (const auto& token : stages.model.tokenize(piece))
                tokens += stages.model.convertTokenToId(token).has_value();
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textBytes));
}

void encodeMixedText(benchmark::State& state) {
    encode(state, repeated("And so, my fellow Americans: ask not what your country can do for "
                           "you. I'm sure it's 12,345.67 -42 at 10:30am! Café naïve Straße "
                           "Dvořák; 你好，世界！我们今天去北京。Привет, мир! こんにちは、世界。 "
                           "مرحبا بالعالم 🤗🍕 e\u0301\n\t  ",
                           textBytes));
}
BENCHMARK(encodeMixedText)->Unit(benchmark::kMillisecond);

// One piece of 100 kB: the merging must not grow with the square of the piece.
void encodeUnbrokenRun(benchmark::State& state) {
    encode(state, repeated("我们今天去北京吃烤鸭", textBytes));
}
BENCHMARK(encodeUnbrokenRun)->Unit(benchmark::kMillisecond);

void buildWhisperModel(benchmark::State& state) {
    const auto& files = whisper();
    for (auto _ : state)
        benchmark::DoNotOptimize(BPETokenizer(files.tokenizerConfig, files.data, {}));
}
BENCHMARK(buildWhisperModel)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
