// The text decoder's loop over a full window (223 steps) at "small" dimensions on random
// weights, with the multilingual tokenizer, timestamp rules on, no first-token test and a
// configured filter that masks the end token so that no window ends early. Per step it reports
// the whole step, the network's prediction time and the loop's own cost beyond it: filtering,
// sampling, cache bookkeeping (copy, masks, alignment) and progress (text, average, ratio,
// handing the report to its delivery). Target:
// filters + sampler + cache bookkeeping <= 10% of the prediction time per step. Every figure is
// the median over the runs: the machine is shared and a virtual machine pauses now and then.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/tokenizers/TokenizerLoading.h"
#include "speech/inference/LogitsFilter.h"
#include "speech/inference/TextDecoder.h"
#include "speech/inference/TokenSampler.h"
#include "tests/support/TestPaths.h"
#include "tools/lib/RandomWhisperModel.h"

namespace {

using ML::MLMultiArray;
using ML::MLMultiArrayDataType;

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

struct Setup {
    std::filesystem::path folder;
    Sonalet::TextDecoder decoder;
    MLMultiArray encoderOutput{{1}, MLMultiArrayDataType::float16};
    Sonalet::DecodingOptions options;

    Setup() {
        char pattern[] = "/tmp/sayloft-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        const auto dimensions = *ModelTools::whisperPreset("small");
        ModelTools::writeRandomWhisperModels(folder, dimensions, 1);
        decoder.loadModel(folder / "TextDecoder.mlmodelc", ML::MLComputeUnits::all);
        const auto tokenizerFolder = std::filesystem::path(TestPaths::fixturesFolder) /
                                     "tokenizers" / "whisper-multilingual";
        const auto tokenizer = std::make_shared<Sonalet::WhisperTokenizerWrapper>(
            OndrelCore::AutoTokenizerWrapper::fromModelFolder(tokenizerFolder, {}, true));
        decoder.setTokenizer(tokenizer);
        decoder.setIsModelMultilingual(true);
        decoder.setLogitsFilters(
            Sonalet::TextDecoding::LogitsFilters{std::make_shared<Sonalet::SuppressTokensFilter>(
                std::vector<int>{tokenizer->specialTokens().endToken})});

        encoderOutput = MLMultiArray({1, dimensions.width, 1, dimensions.audioContext},
                                     MLMultiArrayDataType::float16);
        for (std::int64_t i = 0; i < encoderOutput.count(); ++i)
            encoderOutput[i] = 0.5 * std::sin(0.37 * static_cast<double>(i));
        options.firstTokenLogProbThreshold = std::nullopt;
    }
    ~Setup() { std::filesystem::remove_all(folder); }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_DecodeFullWindow(benchmark::State& state) {
    auto& s = setup();
    std::vector<double> step, prediction, filtering, sampling, caching, progress, steps;
    for (auto _ : state) {
        auto inputs = s.decoder.prefillDecoderInputs(s.decoder.prepareDecoderInputs({}), s.options);
        Sonalet::GreedyTokenSampler sampler(0, s.decoder.tokenizer()->specialTokens().endToken,
                                            s.options);
        const auto result = s.decoder.decodeText(
            s.encoderOutput, *inputs, sampler, s.options,
            [](const Sonalet::TranscriptionProgress&) { return std::optional<bool>(); });
        const auto& t = *result.timings;
        const double loops = t.totalDecodingLoops;
        steps.push_back(loops);
        step.push_back(t.decodingLoop / loops);
        prediction.push_back(t.decodingPredictions / loops);
        filtering.push_back(t.decodingFiltering / loops);
        sampling.push_back(t.decodingSampling / loops);
        caching.push_back(t.decodingKvCaching / loops);
        progress.push_back((t.decodingNonPrediction - t.decodingFiltering - t.decodingSampling -
                            t.decodingKvCaching) /
                           loops);
    }
    const double predictionMs = 1e3 * median(prediction);
    const double ownMs = 1e3 * (median(filtering) + median(sampling) + median(caching));
    state.counters["steps"] = median(steps);
    state.counters["step_ms"] = 1e3 * median(step);
    state.counters["prediction_ms"] = predictionMs;
    state.counters["filtering_ms"] = 1e3 * median(filtering);
    state.counters["sampling_ms"] = 1e3 * median(sampling);
    state.counters["kv_caching_ms"] = 1e3 * median(caching);
    state.counters["progress_ms"] = 1e3 * median(progress);
    state.counters["own_share"] = ownMs / predictionMs;
    std::printf("per step: %.3f ms, of which prediction %.3f ms; filters %.3f ms, sampler %.3f ms, "
                "cache bookkeeping %.3f ms, progress %.3f ms; filters + sampler + cache = %.1f%% "
                "of the prediction (target <= 10%%)\n",
                1e3 * median(step), predictionMs, 1e3 * median(filtering), 1e3 * median(sampling),
                1e3 * median(caching), 1e3 * median(progress), 100.0 * ownMs / predictionMs);
}

BENCHMARK(BM_DecodeFullWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
