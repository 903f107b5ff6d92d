// The facade transcribing a 5-minute speech file by path, as the application does, on a model
// folder of "small" dimensions with random weights and the multilingual tokenizer: greedy,
// timestamps on, no temperature fallback. It reports wall time, real-time factor, windows,
// tokens, peak resident memory and the split of the wall time: audio loading, mel, encoder,
// decoder predictions and the rest. Targets: everything beyond the three networks'
// predictions <= 10% of the wall time; peak resident memory <= 1.3x the model's weights plus
// one window's buffers (the three networks' declared inputs and outputs; a second reading also
// counts the keys and values the decoder runtime derives from the window's encoder output, which
// it keeps while the window decodes). On random weights every window fails the first-token test
// and stops at its first token, so a second case switches that test off and masks the end token:
// every window decodes its full length, the most work per window that the loop around the
// networks does. Both cases run again quiet and beside as many busy-looping threads as the
// runtime's pool has, round after round (target: at most 2.5x slower contended); run under
// `taskset -c 0-1` the pool takes two threads, and full windows should take at most 4.5x their
// time on eight processors. A third case stops such a transcription in its second window and
// reports the time from the stop request to the call's return beside one decoder step (the median time
// between two progress reports) and the window boundary (the time between the first window's
// last report and the second's first: mel, encoder and the segment seeker). Target: the stop
// returns within one decoder step plus one window's encoding.
// Every time is the median over the runs (the machine is shared and a virtual machine pauses
// now and then); the peak memory is the highest of the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "bench/Contention.h"
#include "bench/ResidentMemory.h"
#include "core/support/CancellationError.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/ThreadPool.h"
#include "speech/Sonalet.h"
#include "speech/audio/AudioProcessor.h"
#include "speech/inference/LogitsFilter.h"
#include "speech/inference/WhisperMLModel.h"
#include "tests/support/TestPaths.h"
#include "tools/lib/RandomWhisperModel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int sampleRate = 16000;
constexpr int audioSeconds = 300;

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void putLittleEndian(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The speech fixture repeated up to the length, as 16-bit mono PCM at 16 kHz.
void writeLongSpeech(const fs::path& path) {
    const auto speech = Sonalet::AudioProcessor::loadAudioAsFloatArray(
        (fs::path(TestPaths::fixturesFolder) / "audio" / "speech-16k-mono.wav").string());
    const std::uint32_t count = sampleRate * audioSeconds;
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    putLittleEndian(out, 36 + 2 * count, 4);
    out.write("WAVEfmt ", 8);
    putLittleEndian(out, 16, 4);
    putLittleEndian(out, 1, 2); // PCM
    putLittleEndian(out, 1, 2); // mono
    putLittleEndian(out, sampleRate, 4);
    putLittleEndian(out, 2 * sampleRate, 4);
    putLittleEndian(out, 2, 2);
    putLittleEndian(out, 16, 2);
    out.write("data", 4);
    putLittleEndian(out, 2 * count, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const float sample = std::clamp(speech[i % speech.size()], -1.0f, 1.0f);
        putLittleEndian(out, static_cast<std::uint16_t>(std::lround(sample * 32767.0f)), 2);
    }
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::uint64_t weightBytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() == "weights.safetensors")
            bytes += entry.file_size();
    return bytes;
}

// The declared inputs and outputs of one network, in bytes.
std::uint64_t featureBytes(const Sonalet::WhisperMLModel& component) {
    const auto& description = component.model()->modelDescription();
    std::uint64_t bytes = 0;
    for (const auto* features :
         {&description.inputDescriptionsByName, &description.outputDescriptionsByName})
        for (const auto& [name, feature] : *features) {
            if (!feature.multiArrayConstraint)
                continue;
            std::uint64_t count = ML::elementSize(feature.multiArrayConstraint->dataType);
            for (const auto extent : feature.multiArrayConstraint->shape)
                count *= static_cast<std::uint64_t>(extent);
            bytes += count;
        }
    return bytes;
}

// What the decoder runtime keeps for the window it decodes: the cross-attention keys and values
// of every layer and the encoder output they come from, in half precision.
std::uint64_t crossAttentionBytes(const Sonalet::WhisperMLModel& decoder) {
    const auto& inputs = decoder.model()->modelDescription().inputDescriptionsByName;
    const auto& keys = inputs.at("key_cache").multiArrayConstraint->shape;
    const auto& encoded = inputs.at("encoder_output_embeds").multiArrayConstraint->shape;
    const auto layersWidth = static_cast<std::uint64_t>(keys[1]);
    const auto width = static_cast<std::uint64_t>(encoded[1]);
    const auto frames = static_cast<std::uint64_t>(encoded[3]);
    return (2 * layersWidth + width) * frames * sizeof(_Float16);
}

struct Setup {
    fs::path folder;
    fs::path audio;
    std::shared_ptr<Sonalet::Sonalet> facade;
    double weights = 0;
    double windowBuffers = 0;
    double crossAttention = 0;

    Setup() {
        char pattern[] = "/tmp/sayloft-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        const fs::path models = folder / "openai_whisper-small";
        Bench::writeModelsApart(models, *ModelTools::whisperPreset("small"));
        const fs::path tokenizer =
            fs::path(TestPaths::fixturesFolder) / "tokenizers" / "whisper-multilingual";
        for (const auto& entry : fs::directory_iterator(tokenizer))
            fs::copy_file(entry.path(), models / entry.path().filename());
        audio = folder / "speech-5min.wav";
        writeLongSpeech(audio);

        facade = Sonalet::Sonalet::create(
            {.modelFolder = models.string(), .tokenizerFolder = models, .verbose = false});
        weights = static_cast<double>(weightBytes(models));
        for (const Sonalet::WhisperMLModel* component :
             {dynamic_cast<const Sonalet::WhisperMLModel*>(facade->featureExtractor().get()),
              dynamic_cast<const Sonalet::WhisperMLModel*>(facade->audioEncoder().get()),
              dynamic_cast<const Sonalet::WhisperMLModel*>(facade->textDecoder().get())})
            windowBuffers += static_cast<double>(featureBytes(*component));
        crossAttention = static_cast<double>(crossAttentionBytes(
            *dynamic_cast<const Sonalet::WhisperMLModel*>(facade->textDecoder().get())));
    }
    ~Setup() { fs::remove_all(folder); }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// Greedy decoding with timestamps, no fallback; fullWindows: no first-token test and the end
// token masked.
Sonalet::DecodingOptions decodingOptions(Setup& s, bool fullWindows) {
    Sonalet::DecodingOptions options;
    options.temperature = 0;
    options.temperatureFallbackCount = 0;
    options.withoutTimestamps = false;
    Sonalet::TextDecoding::LogitsFilters filters;
    if (fullWindows) {
        options.firstTokenLogProbThreshold = std::nullopt;
        filters.push_back(std::make_shared<Sonalet::SuppressTokensFilter>(
            std::vector<int>{s.facade->tokenizer()->specialTokens().endToken}));
    }
    s.facade->textDecoder()->setLogitsFilters(filters);
    return options;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double secondsOfTranscription(Setup& s, const Sonalet::DecodingOptions& options) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(s.facade->transcribe(s.audio.string(), options));
    return secondsBetween(start, Clock::now());
}

void BM_TranscribeFiveMinuteFile(benchmark::State& state, bool fullWindows) {
    auto& s = setup();
    const auto options = decodingOptions(s, fullWindows);
    std::vector<double> wall, loading, mel, encoder, predictions, rest, beyond, windows, tokens;
    double peak = 0;
    for (auto _ : state) {
        Bench::resetPeakMemory();
        const auto start = Clock::now();
        const auto results = s.facade->transcribe(s.audio.string(), options);
        const double w = std::chrono::duration<double>(Clock::now() - start).count();
        peak = std::max(peak, static_cast<double>(Bench::statusBytes("VmHWM")));
        const auto t = results.front()->timings();
        const double networks = t.logmels + t.encoding + t.decodingPredictions;
        wall.push_back(w);
        loading.push_back(t.audioLoading);
        mel.push_back(t.logmels);
        encoder.push_back(t.encoding);
        predictions.push_back(t.decodingPredictions);
        rest.push_back(w - t.audioLoading - networks);
        beyond.push_back((w - networks) / w);
        windows.push_back(t.totalDecodingWindows);
        tokens.push_back(t.totalDecodingLoops);
    }
    const double w = median(wall);
    const double beyondShare = median(beyond);
    const double memoryLimit = 1.3 * (s.weights + s.windowBuffers);
    const double windowStateLimit = 1.3 * (s.weights + s.windowBuffers + s.crossAttention);
    state.counters["wall_s"] = w;
    state.counters["rtf"] = w / audioSeconds;
    state.counters["windows"] = median(windows);
    state.counters["tokens"] = median(tokens);
    state.counters["peak_rss_MB"] = peak / 1e6;
    state.counters["beyond_networks"] = beyondShare;

    std::printf("%s (%d threads in the runtime's pool):\n",
                fullWindows ? "full windows" : "as decoded",
                ML::ThreadPool::shared().workerCount() + 1);
    std::printf("%d s of speech in %.2f s wall (real-time factor %.3f): %.0f windows, %.0f tokens, "
                "peak RSS %.0f MB\n",
                audioSeconds, w, w / audioSeconds, median(windows), median(tokens), peak / 1e6);
    std::printf("split: audio loading %.3f s, mel %.3f s, encoder %.3f s, decoder predictions "
                "%.3f s, the rest %.3f s\n",
                median(loading), median(mel), median(encoder), median(predictions), median(rest));
    std::printf("beyond the three networks' predictions: %.1f%% of the wall time (target <= "
                "10%%): %s\n",
                100.0 * beyondShare, beyondShare <= 0.10 ? "met" : "MISSED");
    std::printf("the file's samples, which the facade holds for the whole call: %.1f MB\n",
                sampleRate * audioSeconds * sizeof(float) / 1e6);
    std::printf("peak RSS %.0f MB against 1.3 x (weights %.0f MB + one window's buffers %.1f MB) "
                "= %.0f MB: %s\n",
                peak / 1e6, s.weights / 1e6, s.windowBuffers / 1e6, memoryLimit / 1e6,
                peak <= memoryLimit ? "met" : "MISSED");
    std::printf("counting the decoder runtime's cross-attention keys and values of the window "
                "(%.1f MB) as window buffers too: limit %.0f MB: %s\n",
                s.crossAttention / 1e6, windowStateLimit / 1e6,
                peak <= windowStateLimit ? "met" : "MISSED");
}

void BM_StopInTheSecondWindow(benchmark::State& state) {
    auto& s = setup();
    const auto options = decodingOptions(s, true);
    std::vector<double> latency, step, boundary;
    for (auto _ : state) {
        // Reports arrive one at a time and in order: a shorter token list starts a window.
        std::stop_source stop;
        std::size_t lastTokens = 0;
        int window = 0, reportsInSecond = 0;
        Clock::time_point lastReport, requested;
        std::vector<double> gaps;
        const auto callback =
            [&](const Sonalet::TranscriptionProgress& progress) -> std::optional<bool> {
            const auto now = Clock::now();
            if (progress.tokens.size() < lastTokens) {
                ++window;
                boundary.push_back(secondsBetween(lastReport, now));
            } else if (window == 1) {
                gaps.push_back(secondsBetween(lastReport, now));
            }
            lastTokens = progress.tokens.size();
            lastReport = now;
            if (window == 1 && ++reportsInSecond == 20) {
                requested = Clock::now();
                stop.request_stop();
            }
            return std::nullopt;
        };
        try {
            s.facade->transcribe(s.audio.string(), options, callback, stop.get_token());
            throw std::runtime_error("the transcription ended before its stop");
        } catch (const OndrelCore::CancellationError&) {
            latency.push_back(secondsBetween(requested, Clock::now()));
        }
        step.push_back(median(gaps));
    }
    state.counters["stop_latency_ms"] = 1e3 * median(latency);
    state.counters["step_ms"] = 1e3 * median(step);
    state.counters["window_boundary_ms"] = 1e3 * median(boundary);
    std::printf("stop in the second window: returned %.1f ms after the request; one decoder step "
                "%.1f ms, the window boundary %.1f ms: %s\n",
                1e3 * median(latency), 1e3 * median(step), 1e3 * median(boundary),
                median(latency) <= median(step) + median(boundary) ? "met" : "MISSED");
}

BENCHMARK_CAPTURE(BM_TranscribeFiveMinuteFile, asDecoded, false)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_TranscribeFiveMinuteFile, fullWindows, true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_StopInTheSecondWindow)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

// The same transcription quiet and while as many busy-looping threads as the pool has run beside
// it, round after round, so that both see the machine in the same state.
void BM_TranscribeContended(benchmark::State& state, bool fullWindows) {
    auto& s = setup();
    const auto options = decodingOptions(s, fullWindows);
    const int threads = ML::ThreadPool::shared().workerCount() + 1;
    std::vector<double> quiet, contended;
    for (auto _ : state) {
        quiet.push_back(secondsOfTranscription(s, options));
        const Bench::BusyLoops busy(threads);
        contended.push_back(secondsOfTranscription(s, options));
    }
    const double ratio = median(contended) / median(quiet);
    state.counters["contended_over_quiet"] = ratio;
    std::printf("%s with %d busy-looping threads beside it (%d threads in the pool): %.2f s "
                "against %.2f s quiet in the same rounds = %.2fx (target <= 2.5x)\n",
                fullWindows ? "full windows" : "as decoded", threads, threads, median(contended),
                median(quiet), ratio);
}

BENCHMARK_CAPTURE(BM_TranscribeContended, asDecoded, false)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_TranscribeContended, fullWindows, true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(2);

} // namespace

BENCHMARK_MAIN();
