// Word timings of one full window, the most the decoder gives: 224 tokens over 1500 frames. The
// time warping alone, and the whole step with the multilingual tokenizer grouping the words.
#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "speech/inference/SegmentSeeker.h"
#include "speech/values/Constants.h"
#include "speech/values/WhisperTokenizer.h"
#include "tests/support/TestPaths.h"

namespace {

// Both benchmarks draw the same seeded matrix, one row per token and one column per frame, before
// their timed loops begin. The first hands it straight to the time warping; the second also loads
// a tokenizer and builds segments whose tokens together must fill the matrix's rows. Only the
// calls on the seeker are timed.
constexpr std::int64_t tokenCount = 224;
constexpr std::int64_t frameCount = 1500;

ML::MLMultiArray randomWeights() {
    ML::MLMultiArray weights({tokenCount, frameCount}, ML::MLMultiArrayDataType::float16);
    // The fixed seed gives both benchmarks, and repeated runs of one build, the same 224 x 1500 =
    // 336,000 weights, so their times can be compared.
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> weight(0, 1);
    for (std::int64_t i = 0; i < weights.count(); ++i)
        weights[i] = weight(generator);
    return weights;
}

void timeWarping(benchmark::State& state) {
    const auto weights = randomWeights();
    const Sonalet::SegmentSeeker seeker;
    for (auto _ : state)
        benchmark::DoNotOptimize(seeker.dynamicTimeWarping(weights));
}
BENCHMARK(timeWarping)->Unit(benchmark::kMillisecond);

void wordTimestampsOfAWindow(benchmark::State& state) {
    const auto folder =
        std::filesystem::path(TestPaths::fixturesFolder) / "tokenizers" / "whisper-multilingual";
    const Sonalet::WhisperTokenizerWrapper tokenizer(
        OndrelCore::AutoTokenizerWrapper::fromModelFolder(folder, {}, true), folder);
    // Two segments of " world, ok" phrases between timestamps.
    const int phrase[] = {1002, 11, 3133};
    const auto timeToken = tokenizer.specialTokens().timeTokenBegin;
    std::vector<Sonalet::TranscriptionSegment> segments(2);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        auto& segment = segments[s];
        segment.start = 15.0f * static_cast<float>(s);
        segment.end = segment.start + 15.0f;
        // Timestamp tokens advance 0.02 s each, so 750 of them are the 15 s of one segment:
        // segment 1 opens at offset 750 and closes at 1500, in step with its start and end.
        segment.tokens.push_back(timeToken + 750 * static_cast<int>(s));
        // Stops at 111 tokens, the opening timestamp included, leaving room for the closing one:
        // 112 per segment, 224 over both, equal to the rows of the weights.
        while (segment.tokens.size() < tokenCount / 2 - 1)
            segment.tokens.push_back(phrase[segment.tokens.size() % 3]);
        segment.tokens.push_back(timeToken + 750 * static_cast<int>(s + 1));
        // One log probability entry per token, timestamps included, keeps the two lists the same
        // length.
        for (const auto token : segment.tokens)
            segment.tokenLogProbs.push_back({{token, -0.1f}});
    }
    const auto weights = randomWeights();
    Sonalet::SegmentSeeker seeker;
    for (auto _ : state)
        benchmark::DoNotOptimize(seeker.addWordTimestamps(
            segments, weights, tokenizer, 0, 480000, Sonalet::Constants::defaultPrependPunctuations,
            Sonalet::Constants::defaultAppendPunctuations, 0.0f, {}, {}));
}
BENCHMARK(wordTimestampsOfAWindow)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
