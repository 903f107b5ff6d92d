// Loading a 10-minute 44.1 kHz stereo MP3 as 16 kHz mono samples, against the ffmpeg tool's own
// conversion of the same file to 16 kHz mono float in the same run. Targets: at most 1.3x the
// tool's time, and a peak memory growth of at most twice the decoded samples' size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/ResidentMemory.h"
#include "speech/audio/AudioProcessor.h"
#include "tests/support/TestPaths.h"

namespace {

namespace fs = std::filesystem;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

struct LongFile {
    fs::path folder;
    fs::path mp3;

    // The tool's conversion of the same file to 16 kHz mono float.
    double convertWithTool() const {
        const auto start = std::chrono::steady_clock::now();
        run("ffmpeg -nostdin -v error -y -i '" + mp3.string() + "' -ac 1 -ar 16000 -f f32le '" +
            (folder / "tool.raw").string() + "'");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    LongFile() {
        std::string pattern = (fs::temp_directory_path() / "sayloft-bench-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        mp3 = folder / "ten-minutes.mp3";
        run("ffmpeg -nostdin -v error -y -stream_loop -1 -i '" +
            std::string(TestPaths::fixturesFolder) +
            "/audio/speech-44k1-stereo.wav' -t 600 -c:a libmp3lame -b:a 128k '" + mp3.string() +
            "'");
    }
    ~LongFile() { fs::remove_all(folder); }
};

void BM_LoadTenMinuteMp3(benchmark::State& state) {
    static const LongFile file;
    double best = 0;
    double toolBest = 0;
    std::uint64_t peakGrowth = 0;
    std::size_t samples = 0;
    for (auto _ : state) {
        // The tool runs beside every load, so both see the same load on the machine.
        state.PauseTiming();
        const double tool = file.convertWithTool();
        toolBest = toolBest == 0 ? tool : std::min(toolBest, tool);
        state.ResumeTiming();
        Bench::resetPeakMemory();
        const std::uint64_t before = Bench::statusBytes("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        const auto audio = Sonalet::AudioProcessor::loadAudioAsFloatArray(file.mp3.string());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peakGrowth = std::max(peakGrowth, Bench::statusBytes("VmHWM") - before);
        best = best == 0 ? seconds : std::min(best, seconds);
        samples = audio.size();
        benchmark::DoNotOptimize(audio.data());
    }
    const double sampleBytes = static_cast<double>(samples) * sizeof(float);
    state.counters["tool_s"] = toolBest;
    state.counters["ours_s"] = best;
    state.counters["time_vs_tool"] = best / toolBest;
    state.counters["samples_MB"] = sampleBytes / 1e6;
    state.counters["peak_growth_MB"] = static_cast<double>(peakGrowth) / 1e6;
    state.counters["peak_vs_samples"] = static_cast<double>(peakGrowth) / sampleBytes;
}
BENCHMARK(BM_LoadTenMinuteMp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
