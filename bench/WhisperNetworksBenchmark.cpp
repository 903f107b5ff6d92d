// The Whisper networks at "small" dimensions on random weights: one 30 s encoder pass in float32
// (compute units cpuOnly) and with bfloat16 products (all, where the processor has them), and
// decoder steps at cache positions 0, 100 and 223, set against the machine's own limits measured
// in the same run: its vector fused multiply-add throughput (float32 at the widest width it has,
// bfloat16 dot products when present; each thread's own rate over its processor time, summed),
// OpenBLAS sgemm and memory bandwidth. Targets: float32 encoder >= 50% of the float32 limit,
// bfloat16 encoder >= 1.5x the float32 one (also each in a process of its own, with the minor page
// faults per pass), a decoder step <= 1.3x the time to stream the decoder's weights once, a
// loaded small model's peak memory <= 1.2 GB, and the encoder and a decoder step at most 2.5x
// slower while as many busy-looping threads as the pool has run beside them. Then the weight
// formats side by side at "small" and "large-v3" dimensions: decoder steps in q8 <= 0.6x and q4
// <= 0.4x the f16 step of the same run, each <= 1.5x the time to stream its own weights; q8 and
// q4 encoder passes no slower than f16; and a "large-v3" q4 model loaded, encoding the reference
// audio and decoding, at a peak memory <= 1.3x its weights plus the buffers the runtime declares,
// beside the f16 model's. Every figure is a median over repeated runs, the machine's references
// as well as the networks' passes and steps: on a virtual machine the processors stop now and
// then for tens of milliseconds, which a mean would count as the networks' time and a best run
// as the machine's speed. The decoder's steps are set against bandwidth read between them, since
// a shared machine's bandwidth moves within minutes.
#include <benchmark/benchmark.h>

#include <cmath>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cblas.h>
#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include "bench/Contention.h"
#include "bench/ResidentMemory.h"
#include "platform/ml/KernelPath.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/Safetensors.h"
#include "platform/ml/ThreadPool.h"
#include "platform/sys/System.h"
#include "tests/support/TestPaths.h"
#include "tools/lib/RandomWhisperModel.h"

namespace {

using ML::MLMultiArray;
using ML::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

const auto dimensions = *ModelTools::whisperPreset("small");

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

constexpr int referenceRounds = 9;

// Every thread of the runtime's pool (and the caller) running a single-threaded sgemm at once.
double machineSgemmFlops() {
    constexpr int m = 512, n = 768, k = 768;
    auto& pool = ML::ThreadPool::shared();
    const int threads = pool.workerCount() + 1;
    std::vector<std::vector<float>> a(threads, std::vector<float>(m * k, 0.5f));
    std::vector<std::vector<float>> b(threads, std::vector<float>(n * k, 0.25f));
    std::vector<std::vector<float>> c(threads, std::vector<float>(m * n));
    openblas_set_num_threads(1);
    std::vector<double> rounds;
    for (int round = 0; round < referenceRounds; ++round) {
        constexpr int repeats = 4;
        const auto start = Clock::now();
        pool.parallelFor(threads * repeats, [&](std::int64_t task) {
            const auto t = task % threads;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a[t].data(), k,
                        b[t].data(), k, 0.0f, c[t].data(), n);
        });
        rounds.push_back(2.0 * m * n * k * threads * repeats / seconds(start));
    }
    return median(rounds);
}

// Fused multiply-adds on twelve independent registers, enough to keep every vector unit busy
// while each waits for its last result; returns the sum so that none is left out.
constexpr std::int64_t fmaIterations = 1 << 22;
constexpr int fmaChains = 12;

__attribute__((target("avx2,fma"))) float fusedMultiplyAdds256() {
    __m256 acc[fmaChains];
    const __m256 factor = _mm256_set1_ps(0.999999f), term = _mm256_set1_ps(1e-6f);
    for (int j = 0; j < fmaChains; ++j)
        acc[j] = _mm256_set1_ps(static_cast<float>(j));
    for (std::int64_t i = 0; i < fmaIterations; ++i)
#pragma GCC unroll 12
        for (int j = 0; j < fmaChains; ++j)
            acc[j] = _mm256_fmadd_ps(acc[j], factor, term);
    for (int j = 1; j < fmaChains; ++j)
        acc[0] = _mm256_add_ps(acc[0], acc[j]);
    return _mm256_cvtss_f32(acc[0]);
}

__attribute__((target("avx512f"))) float fusedMultiplyAdds512() {
    __m512 acc[fmaChains];
    const __m512 factor = _mm512_set1_ps(0.999999f), term = _mm512_set1_ps(1e-6f);
    for (int j = 0; j < fmaChains; ++j)
        acc[j] = _mm512_set1_ps(static_cast<float>(j));
    for (std::int64_t i = 0; i < fmaIterations; ++i)
#pragma GCC unroll 12
        for (int j = 0; j < fmaChains; ++j)
            acc[j] = _mm512_fmadd_ps(acc[j], factor, term);
    for (int j = 1; j < fmaChains; ++j)
        acc[0] = _mm512_add_ps(acc[0], acc[j]);
    return _mm512_cvtss_f32(acc[0]);
}

// Each instruction: sixteen sums of two bfloat16 products onto float32.
__attribute__((target("avx512f,avx512bf16"))) float bfloat16DotProducts() {
    __m512 acc[fmaChains];
    const auto a = (__m512bh)_mm512_set1_epi16(0x3f80), b = (__m512bh)_mm512_set1_epi16(0x3380);
    for (int j = 0; j < fmaChains; ++j)
        acc[j] = _mm512_set1_ps(static_cast<float>(j));
    for (std::int64_t i = 0; i < fmaIterations; ++i)
#pragma GCC unroll 12
        for (int j = 0; j < fmaChains; ++j)
            acc[j] = _mm512_dpbf16_ps(acc[j], a, b);
    for (int j = 1; j < fmaChains; ++j)
        acc[0] = _mm512_add_ps(acc[0], acc[j]);
    return _mm512_cvtss_f32(acc[0]);
}

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// What the machine's processors can do: one thread per thread of the runtime's pool, each pinned
// to its own allowed processor, runs body (flops each call) and measures its own rate over the
// processor time it was given; the rates are summed. Neither the pool's scheduling nor the other
// work on a shared machine lowers the figure, which a wall time over all threads would.
template <typename Body>
double machineRate(double flops, const Body& body) {
    const int threads = ML::ThreadPool::shared().workerCount() + 1;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            processors.push_back(cpu);
    std::vector<double> rates(static_cast<std::size_t>(threads));
    std::vector<float> sums(static_cast<std::size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            cpu_set_t own;
            CPU_ZERO(&own);
            CPU_SET(processors[static_cast<std::size_t>(t) % processors.size()], &own);
            ::pthread_setaffinity_np(::pthread_self(), sizeof own, &own);
            std::vector<double> rounds;
            for (int round = 0; round < referenceRounds; ++round) {
                const auto start = threadCpuSeconds();
                sums[t] += body();
                rounds.push_back(flops / (threadCpuSeconds() - start));
            }
            rates[t] = median(rounds);
        });
    for (auto& thread : running)
        thread.join();
    benchmark::DoNotOptimize(sums);
    return std::accumulate(rates.begin(), rates.end(), 0.0);
}

// The machine's float32 limit at the widest vectors it has (0 on the portable path), and its
// bfloat16 limit (0 without bfloat16 dot products).
struct FmaLimits {
    double float32 = 0;
    const char* width = "none";
    double bfloat16 = 0;
};

FmaLimits machineFmaLimits() {
    FmaLimits limits;
    const auto path = ML::processorKernelPath();
    const double perCall = double(fmaIterations) * fmaChains * 2;
    if (path >= ML::KernelPath::avx512) {
        limits.float32 = machineRate(perCall * 16, fusedMultiplyAdds512);
        limits.width = "512-bit";
    } else if (path == ML::KernelPath::avx2) {
        limits.float32 = machineRate(perCall * 8, fusedMultiplyAdds256);
        limits.width = "256-bit";
    }
    if (path == ML::KernelPath::avx512Bf16)
        limits.bfloat16 = machineRate(perCall * 32, bfloat16DotProducts);
    return limits;
}

// The sum of count floats (a multiple of 32), read with vector loads so that a core asks for as
// much memory as it can.
__attribute__((target("avx2"))) float sumOf(const float* p, std::int64_t count) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (std::int64_t i = 0; i < count; i += 32) {
        s0 = _mm256_add_ps(s0, _mm256_loadu_ps(p + i));
        s1 = _mm256_add_ps(s1, _mm256_loadu_ps(p + i + 8));
        s2 = _mm256_add_ps(s2, _mm256_loadu_ps(p + i + 16));
        s3 = _mm256_add_ps(s3, _mm256_loadu_ps(p + i + 24));
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    return std::accumulate(lanes, lanes + 8, 0.0f);
}

// Bytes per second the pool's threads (one per processor) read from a buffer far larger than
// the caches, one pass at a time: the decoder's benchmark takes passes between its steps, so that
// both figures see the machine in the same state.
class ReadBandwidth {
public:
    double pass() {
        auto& pool = ML::ThreadPool::shared();
        const auto start = Clock::now();
        pool.parallelFor(chunks, [&](std::int64_t chunk) {
            sums_[chunk] = sumOf(buffer_.data() + chunk * (count / chunks), count / chunks);
        });
        const double bytes = static_cast<double>(count) * sizeof(float) / seconds(start);
        benchmark::DoNotOptimize(sums_);
        return bytes;
    }

private:
    static constexpr std::int64_t count = std::int64_t{256} << 20; // 1 GiB of floats
    static constexpr std::int64_t chunks = 64;
    std::vector<float> buffer_ = std::vector<float>(static_cast<std::size_t>(count), 1.0f);
    std::vector<float> sums_ = std::vector<float>(chunks);
};

// The bytes of weights one decoder step reads, in the given format: every layer's self-attention
// projections, its cross-attention query and output projections (keys and values of the
// encoder output are computed once per window), its feed-forward layers, and the output
// projection over the vocabulary.
double decoderStepWeightBytes(const ModelTools::WhisperDimensions& dims = dimensions,
                              ML::WeightFormat format = ML::WeightFormat::f16) {
    const auto bytes = [&](std::int64_t rows, std::int64_t columns) {
        return double(rows) *
               ML::WeightMatrix{format, nullptr, nullptr, nullptr, rows, columns}.bytesPerRow();
    };
    const auto d = dims.width, f = dims.textFeedForward;
    const double perLayer = 6 * bytes(d, d) + bytes(f, d) + bytes(d, f);
    return dims.textLayers * perLayer + bytes(dims.vocabulary, d);
}

double encoderFlops() {
    const double d = dimensions.width, w = dimensions.audioContext, f = dimensions.audioFeedForward;
    const double convolutions = 2 * (2 * w) * (dimensions.mels * 3) * d + 2 * w * (d * 3) * d;
    const double perLayer = 2 * w * (4 * d * d + 2 * d * f) + 2 * 2 * w * w * d;
    return convolutions + dimensions.audioLayers * perLayer;
}

std::shared_ptr<ML::MLFeatureProvider> predict(const ML::MLModel& model,
                                               const std::map<std::string, MLMultiArray>& inputs) {
    std::map<std::string, ML::MLFeatureValue> features;
    for (const auto& [name, array] : inputs)
        features.emplace(name, ML::MLFeatureValue(array));
    return model.prediction(ML::MLDictionaryFeatureProvider(std::move(features)));
}

std::map<std::string, MLMultiArray>
decoderInputs(const MLMultiArray& encoderOutput, std::int64_t position,
              const ModelTools::WhisperDimensions& dims = dimensions) {
    const auto e = dims.textLayers * dims.width, length = dims.kvCacheLength;
    MLMultiArray ids({1}, MLMultiArrayDataType::int32);
    MLMultiArray cacheLength({1}, MLMultiArrayDataType::int32);
    ids[0] = 50258;
    cacheLength[0] = static_cast<double>(position);
    MLMultiArray update({1, length}, MLMultiArrayDataType::int32);
    MLMultiArray padding({1, length}, MLMultiArrayDataType::float16);
    for (std::int64_t j = 0; j < length; ++j)
        padding[j] = j <= position ? 0.0 : -10000.0;
    update[position] = 1;
    return {{"input_ids", ids},
            {"cache_length", cacheLength},
            {"key_cache", MLMultiArray({1, e, 1, length}, MLMultiArrayDataType::float16)},
            {"value_cache", MLMultiArray({1, e, 1, length}, MLMultiArrayDataType::float16)},
            {"kv_cache_update_mask", update},
            {"encoder_output_embeds", encoderOutput},
            {"decoder_key_padding_mask", padding}};
}

struct Setup {
    std::filesystem::path folder;
    std::shared_ptr<ML::MLModel> mel;
    std::shared_ptr<ML::MLModel> encoder;        // default compute units: bfloat16 where present
    std::shared_ptr<ML::MLModel> float32Encoder; // cpuOnly
    std::shared_ptr<ML::MLModel> decoder;
    MLMultiArray features{{1}, MLMultiArrayDataType::float16};
    MLMultiArray encoderOutput{{1}, MLMultiArrayDataType::float16};
    double peakBytes = 0;
    double sgemmFlops = 0;
    FmaLimits limits;
    std::optional<ReadBandwidth> reader; // made once the peak memory is read
    double bandwidth = 0;
    double decoderWeightBytes = 0;
    double float32EncoderFlops = 0;

    Setup() {
        char pattern[] = "/tmp/sayloft-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        // Written apart, so that this process's peak memory is that of the loaded model alone.
        Bench::writeModelsApart(folder, dimensions);
        mel = ML::MLModel::load(folder / "MelSpectrogram.mlmodelc");
        encoder = ML::MLModel::load(folder / "AudioEncoder.mlmodelc");
        decoder = ML::MLModel::load(folder / "TextDecoder.mlmodelc");
        decoderWeightBytes = decoderStepWeightBytes();

        MLMultiArray audio({dimensions.samples}, MLMultiArrayDataType::float32);
        auto* samples = static_cast<float*>(audio.dataPointer());
        for (std::int64_t i = 0; i < dimensions.samples; ++i)
            samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(i)) *
                         std::sin(0.0003f * static_cast<float>(i));
        features = predict(*mel, {{"audio", audio}})
                       ->featureValue("melspectrogram_features")
                       ->multiArrayValue();
        encoderOutput = predict(*encoder, {{"melspectrogram_features", features}})
                            ->featureValue("encoder_output_embeds")
                            ->multiArrayValue();
        predict(*decoder, decoderInputs(encoderOutput, 0));
        peakBytes = static_cast<double>(Bench::statusBytes("VmHWM"));
        ML::MLModelConfiguration cpuOnly;
        cpuOnly.computeUnits = ML::MLComputeUnits::cpuOnly;
        float32Encoder = ML::MLModel::load(folder / "AudioEncoder.mlmodelc", cpuOnly);
        limits = machineFmaLimits();
        sgemmFlops = machineSgemmFlops();
        reader.emplace();
        std::vector<double> passes;
        for (int round = 0; round < referenceRounds; ++round)
            passes.push_back(reader->pass());
        bandwidth = median(passes);
    }
    ~Setup() { std::filesystem::remove_all(folder); }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

std::map<std::string, std::string> summary;

// The seconds of each run of body over the benchmark's iterations.
template <typename Body>
std::vector<double> timeEach(benchmark::State& state, const Body& body) {
    std::vector<double> runs;
    for (auto _ : state) {
        const auto start = Clock::now();
        body();
        runs.push_back(seconds(start));
    }
    return runs;
}

double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Passes of one encoder, each timed and its minor page faults counted.
struct EncoderPasses {
    std::vector<double> seconds;
    std::vector<double> faults;
};

EncoderPasses encoderPass(EncoderPasses passes, const ML::MLModel& encoder,
                          const MLMultiArray& features) {
    const auto faults = minorFaults();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(predict(encoder, {{"melspectrogram_features", features}}));
    passes.seconds.push_back(seconds(start));
    passes.faults.push_back(static_cast<double>(minorFaults() - faults));
    return passes;
}

// state.range(0): 0 the float32 encoder, 1 the one with bfloat16 products where present.
void BM_Encoder30s(benchmark::State& state) {
    auto& s = setup();
    const bool reduced = state.range(0) == 1;
    const auto& encoder = reduced ? *s.encoder : *s.float32Encoder;
    EncoderPasses passes;
    for (auto _ : state)
        passes = encoderPass(std::move(passes), encoder, s.features);
    const double pass = median(passes.seconds);
    const double achieved = encoderFlops() / pass;
    state.counters["GFLOPs"] = achieved / 1e9;
    state.counters["faults_per_pass"] = median(passes.faults);
    char line[400];
    if (!reduced) {
        s.float32EncoderFlops = achieved;
        std::snprintf(line, sizeof line,
                      "encoder pass, float32: median %.0f ms (mean %.0f ms), %.1f GFLOP/s = %.0f%% "
                      "of the %.0f GFLOP/s float32 FMA limit (target >= 50%%), %.2fx sgemm, %.0f "
                      "minor page faults per pass",
                      1e3 * pass, 1e3 * mean(passes.seconds), achieved / 1e9,
                      100 * achieved / s.limits.float32, s.limits.float32 / 1e9,
                      achieved / s.sgemmFlops, median(passes.faults));
        summary["1 encoder float32"] = line;
        return;
    }
    if (s.limits.bfloat16 == 0) {
        summary["1 encoder bfloat16"] = "encoder pass, bfloat16: this processor has no bfloat16 "
                                        "dot products (the pass above ran again in float32)";
        return;
    }
    std::snprintf(line, sizeof line,
                  "encoder pass, bfloat16: median %.0f ms (mean %.0f ms), %.1f GFLOP/s = %.0f%% "
                  "of the %.0f GFLOP/s bfloat16 limit, %.2fx the float32 pass (target >= 1.5x), "
                  "%.0f minor page faults per pass",
                  1e3 * pass, 1e3 * mean(passes.seconds), achieved / 1e9,
                  100 * achieved / s.limits.bfloat16, s.limits.bfloat16 / 1e9,
                  s.float32EncoderFlops > 0 ? achieved / s.float32EncoderFlops : 0.0,
                  median(passes.faults));
    summary["1 encoder bfloat16"] = line;
}
BENCHMARK(BM_Encoder30s)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);

// Steps at one position, with a pass of the bandwidth reference after every stepsPerPass steps.
void BM_DecoderStep(benchmark::State& state) {
    constexpr int stepsPerPass = 64;
    auto& s = setup();
    const auto inputs = decoderInputs(s.encoderOutput, state.range(0));
    std::vector<double> steps, passes;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(predict(*s.decoder, inputs));
        steps.push_back(seconds(start));
        if (steps.size() % stepsPerPass == 0) {
            state.PauseTiming();
            passes.push_back(s.reader->pass());
            state.ResumeTiming();
        }
    }
    if (passes.empty())
        passes.push_back(s.reader->pass());
    const double step = median(steps);
    const double bandwidth = median(passes);
    const double stream = s.decoderWeightBytes / bandwidth;
    state.counters["median_ms"] = 1e3 * step;
    state.counters["weight_stream_ms"] = 1e3 * stream;
    state.counters["step_over_stream"] = step / stream;
    char line[320];
    std::snprintf(line, sizeof line,
                  "decoder step at position %3lld: median %.2f ms (mean %.2f ms) = %.2fx the "
                  "%.2f ms to stream the %.0f MB of weights it reads at %.1f GB/s, measured "
                  "between its steps (target <= 1.3x)",
                  static_cast<long long>(state.range(0)), 1e3 * step, 1e3 * mean(steps),
                  step / stream, 1e3 * stream, s.decoderWeightBytes / 1e6, bandwidth / 1e9);
    summary["2 decoder " + std::to_string(1000 + state.range(0))] = line;
}
BENCHMARK(BM_DecoderStep)
    ->Arg(0)
    ->Arg(100)
    ->Arg(223)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The same work quiet and while as many busy-looping threads as the pool has run beside it,
// round after round, so that both see the machine in the same state; state.range(0): 0 the
// encoder (default compute units), 1 decoder steps at position 100.
void BM_Contended(benchmark::State& state) {
    constexpr int stepsPerRound = 48;
    auto& s = setup();
    const bool decoder = state.range(0) == 1;
    const auto inputs = decoderInputs(s.encoderOutput, 100);
    const int threads = ML::ThreadPool::shared().workerCount() + 1;
    std::vector<double> quiet, contended;
    const auto round = [&](std::vector<double>& times) {
        if (!decoder) {
            times.push_back(encoderPass({}, *s.encoder, s.features).seconds.front());
            return;
        }
        std::vector<double> steps;
        for (int i = 0; i < stepsPerRound; ++i) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(predict(*s.decoder, inputs));
            steps.push_back(seconds(start));
        }
        times.push_back(median(steps));
    };
    for (auto _ : state) {
        round(quiet);
        const Bench::BusyLoops busy(threads);
        round(contended);
    }
    const double ratio = median(contended) / median(quiet);
    state.counters["contended_over_quiet"] = ratio;
    char line[320];
    std::snprintf(line, sizeof line,
                  "%s with %d busy-looping threads beside it: median %.2f ms against %.2f ms "
                  "quiet in the same rounds = %.2fx (target <= 2.5x)",
                  decoder ? "decoder step at position 100" : "encoder pass (default units)",
                  threads, 1e3 * median(contended), 1e3 * median(quiet), ratio);
    summary[decoder ? "7 contended decoder" : "7 contended encoder"] = line;
}
BENCHMARK(BM_Contended)->Arg(0)->Arg(1)->Iterations(6)->Unit(benchmark::kMillisecond);

// The encoder at one precision in a process of its own (this program run again with
// --encoder-apart), so that no pass of the other precision has shaped the heap before it.
struct ApartFigures {
    double seconds = 0;
    double faults = 0;
};

ApartFigures encoderApart(const std::string& precision) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto command =
        self.string() + " --encoder-apart " + precision + " " + setup().folder.string();
    ApartFigures figures;
    if (FILE* child = ::popen(command.c_str(), "r")) {
        if (std::fscanf(child, "%lf %lf", &figures.seconds, &figures.faults) != 2)
            figures = {};
        ::pclose(child);
    }
    return figures;
}

// In the child: the median pass time and page faults of passes of the encoder alone.
int runEncoderApart(const std::string& precision, const std::filesystem::path& folder) {
    ML::MLModelConfiguration configuration;
    if (precision == "float32")
        configuration.computeUnits = ML::MLComputeUnits::cpuOnly;
    const auto mel = ML::MLModel::load(folder / "MelSpectrogram.mlmodelc");
    const auto encoder = ML::MLModel::load(folder / "AudioEncoder.mlmodelc", configuration);
    MLMultiArray audio({dimensions.samples}, MLMultiArrayDataType::float32);
    const auto features = predict(*mel, {{"audio", audio}})
                              ->featureValue("melspectrogram_features")
                              ->multiArrayValue();
    EncoderPasses passes;
    for (int pass = 0; pass < 7; ++pass)
        passes = encoderPass(std::move(passes), *encoder, features);
    std::printf("%f %f\n", median(passes.seconds), median(passes.faults));
    return 0;
}

// The weight formats side by side, at "small" and "large-v3" dimensions: the models of each
// format written once per process, apart.
constexpr ML::WeightFormat weightFormats[] = {ML::WeightFormat::f16, ML::WeightFormat::q8,
                                              ML::WeightFormat::q4};
const char* const formatPresets[] = {"small", "large-v3"};

std::string formatName(ML::WeightFormat format) {
    return std::string(ML::weightFormatName(format));
}

struct FormatModels {
    ModelTools::WhisperDimensions dims;
    std::filesystem::path folder;

    explicit FormatModels(const std::string& preset) : dims(*ModelTools::whisperPreset(preset)) {
        char pattern[] = "/tmp/sayloft-bench-formats-XXXXXX";
        folder = ::mkdtemp(pattern);
        for (const auto format : weightFormats)
            Bench::writeModelsApart(folder / formatName(format), dims, format);
    }
    ~FormatModels() { std::filesystem::remove_all(folder); }

    std::filesystem::path model(ML::WeightFormat format, const std::string& name) const {
        return folder / formatName(format) / (name + ".mlmodelc");
    }
    // The bytes of the three models' weights files.
    double weightBytes(ML::WeightFormat format) const {
        double bytes = 0;
        for (const auto* name : {"MelSpectrogram", "AudioEncoder", "TextDecoder"})
            bytes += static_cast<double>(
                std::filesystem::file_size(model(format, name) / "weights.safetensors"));
        return bytes;
    }
};

FormatModels& formatModels(std::int64_t preset) {
    static std::map<std::int64_t, std::unique_ptr<FormatModels>> models;
    auto& entry = models[preset];
    if (!entry)
        entry = std::make_unique<FormatModels>(formatPresets[preset]);
    return *entry;
}

// An encoder output of the dimensions' shape with values in [-1, 1].
MLMultiArray someEncoderOutput(const ModelTools::WhisperDimensions& dims) {
    MLMultiArray output({1, dims.width, 1, dims.audioContext}, MLMultiArrayDataType::float16);
    auto* values = static_cast<_Float16*>(output.dataPointer());
    for (std::int64_t i = 0; i < output.count(); ++i)
        values[i] = static_cast<_Float16>(std::sin(0.37 * static_cast<double>(i)));
    return output;
}

// Decoder steps of the three formats in turn at position 100, with a pass of the bandwidth
// reference after every stepsPerPass rounds. state.range(0) indexes formatPresets.
void BM_DecoderStepFormats(benchmark::State& state) {
    constexpr int stepsPerPass = 32;
    auto& s = setup();
    const auto& models = formatModels(state.range(0));
    const auto output = someEncoderOutput(models.dims);
    const auto inputs = decoderInputs(output, 100, models.dims);
    std::vector<std::shared_ptr<ML::MLModel>> decoders;
    std::vector<std::vector<double>> steps(std::size(weightFormats));
    for (const auto format : weightFormats) {
        decoders.push_back(ML::MLModel::load(models.model(format, "TextDecoder")));
        predict(*decoders.back(), inputs);
    }
    std::vector<double> passes;
    for (auto _ : state) {
        for (std::size_t f = 0; f < decoders.size(); ++f) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(predict(*decoders[f], inputs));
            steps[f].push_back(seconds(start));
        }
        if (steps[0].size() % stepsPerPass == 0) {
            state.PauseTiming();
            passes.push_back(s.reader->pass());
            state.ResumeTiming();
        }
    }
    if (passes.empty())
        passes.push_back(s.reader->pass());
    const double bandwidth = median(passes), half = median(steps[0]);
    const double targets[] = {1.0, 0.6, 0.4};
    for (std::size_t f = 0; f < decoders.size(); ++f) {
        const auto format = weightFormats[f];
        const double step = median(steps[f]);
        const double bytes = decoderStepWeightBytes(models.dims, format);
        const double stream = bytes / bandwidth;
        char line[400];
        std::snprintf(line, sizeof line,
                      "decoder step, %s %s: median %.2f ms = %.2fx the f16 step (target <= %.1fx), "
                      "%.2fx the %.2f ms to stream its %.0f MB of weights at %.1f GB/s (target "
                      "<= 1.5x)",
                      formatPresets[state.range(0)], formatName(format).c_str(), 1e3 * step,
                      step / half, targets[f], step / stream, 1e3 * stream, bytes / 1e6,
                      bandwidth / 1e9);
        summary["4 formats " + std::to_string(state.range(0)) + " step " + std::to_string(f)] =
            line;
        state.counters[formatName(format) + "_ms"] = 1e3 * step;
    }
}
BENCHMARK(BM_DecoderStepFormats)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// Encoder passes of the three formats in turn ("small", the default compute units).
void BM_EncoderFormats(benchmark::State& state) {
    auto& s = setup();
    const auto& models = formatModels(0);
    std::vector<std::shared_ptr<ML::MLModel>> encoders;
    std::vector<std::vector<double>> passes(std::size(weightFormats));
    for (const auto format : weightFormats)
        encoders.push_back(ML::MLModel::load(models.model(format, "AudioEncoder")));
    for (auto _ : state)
        for (std::size_t f = 0; f < encoders.size(); ++f) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(
                predict(*encoders[f], {{"melspectrogram_features", s.features}}));
            passes[f].push_back(seconds(start));
        }
    const double half = median(passes[0]);
    for (std::size_t f = 1; f < encoders.size(); ++f) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "encoder pass, small %s: median %.0f ms = %.2fx the f16 pass of %.0f ms "
                      "(target <= 1.0x)",
                      formatName(weightFormats[f]).c_str(), 1e3 * median(passes[f]),
                      median(passes[f]) / half, 1e3 * half);
        summary["5 formats encoder " + std::to_string(f)] = line;
    }
}
BENCHMARK(BM_EncoderFormats)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The buffers the runtime declares for a window at these dimensions, beside the weights: the
// caller's key and value caches, the encoder's working arrays at their largest (the mel and the
// first convolution's input rows and output, the residual stream and the attention's four
// arrays, a feed-forward slice of at most 2^20 values or a width's units, each thread's scores
// of 96 query rows), its output, and the decoder's cross-attention inputs of one window.
double declaredBufferBytes(const ModelTools::WhisperDimensions& dims) {
    const double d = dims.width, w = dims.audioContext, m = dims.mels;
    const double threads = ML::ThreadPool::shared().workerCount() + 1;
    const double caches = 2.0 * 2 * dims.textLayers * d * dims.kvCacheLength;
    const double convolution = 4 * (m * 2 * w + 2 * w * m * 3 + 2 * w * d);
    const double attention = 4 * 5 * w * d;
    const double feedForward = 4 * std::max(double(1 << 20), w * d);
    const double scores = 4 * threads * 96 * w;
    const double crossInputs = 2 * (w * d + 2 * dims.textLayers * w * d);
    return caches + std::max(convolution, attention + feedForward + scores) + 2 * w * d +
           crossInputs;
}

// In a child process: loads the three models of a format, turns the reference audio into mel
// features, encodes them and decodes greedily through the cache for `steps` tokens; reports the
// peak memory it added (above the resident size it started with) and the seconds it took.
struct Transcription {
    double peakBytes = 0;
    double seconds = 0;
    int tokens = 0;
};

Transcription transcribeApart(const FormatModels& models, ML::WeightFormat format, int steps) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        throw std::runtime_error("cannot open a pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        Bench::resetPeakMemory();
        const double start = static_cast<double>(Bench::statusBytes("VmRSS"));
        const auto begin = Clock::now();
        Transcription result;
        const auto& dims = models.dims;
        const auto mel = ML::MLModel::load(models.model(format, "MelSpectrogram"));
        const auto encoder = ML::MLModel::load(models.model(format, "AudioEncoder"));
        const auto decoder = ML::MLModel::load(models.model(format, "TextDecoder"));
        const auto golden =
            ML::SafetensorsFile::open(std::filesystem::path(TestPaths::fixturesFolder) /
                                      "whisper-tiny-random" / "golden.safetensors");
        const auto samples = golden->tensors().at("audio").values<float>();
        MLMultiArray audio({dims.samples}, MLMultiArrayDataType::float32);
        std::copy(samples.begin(), samples.end(), static_cast<float*>(audio.dataPointer()));
        const auto features = predict(*mel, {{"audio", audio}})
                                  ->featureValue("melspectrogram_features")
                                  ->multiArrayValue();
        const auto encoded = predict(*encoder, {{"melspectrogram_features", features}})
                                 ->featureValue("encoder_output_embeds")
                                 ->multiArrayValue();
        const auto e = dims.textLayers * dims.width, length = dims.kvCacheLength;
        auto inputs = decoderInputs(encoded, 0, dims);
        std::int32_t token = 50258;
        for (int position = 0; position < steps && position < length; ++position) {
            inputs.at("input_ids")[0] = token;
            inputs.at("cache_length")[0] = position;
            const auto out = predict(*decoder, inputs);
            const auto logits = out->featureValue("logits")->multiArrayValue();
            std::vector<float> values(static_cast<std::size_t>(logits.count()));
            ML::copyElements(logits, values.data(), MLMultiArrayDataType::float32);
            token = static_cast<std::int32_t>(std::max_element(values.begin(), values.end()) -
                                              values.begin());
            const auto keys = out->featureValue("key_cache_updates")->multiArrayValue();
            const auto vals = out->featureValue("value_cache_updates")->multiArrayValue();
            for (std::int64_t row = 0; row < e; ++row) {
                inputs.at("key_cache")[{0, row, 0, position}] = double(keys[row]);
                inputs.at("value_cache")[{0, row, 0, position}] = double(vals[row]);
            }
            inputs.at("kv_cache_update_mask")[position] = 0;
            if (position + 1 < length) {
                inputs.at("kv_cache_update_mask")[position + 1] = 1;
                inputs.at("decoder_key_padding_mask")[position + 1] = 0.0;
            }
            ++result.tokens;
        }
        result.seconds = seconds(begin);
        result.peakBytes = static_cast<double>(Bench::statusBytes("VmHWM")) - start;
        const auto written = ::write(pipeEnds[1], &result, sizeof result);
        std::_Exit(written == sizeof result ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    Transcription result;
    const auto read = ::read(pipeEnds[0], &result, sizeof result);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (read != sizeof result || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the transcription apart failed");
    return result;
}

// "large-v3" in f16 and q4, one after the other: the peak memory of the loaded and run model
// against its weights plus the declared buffers (target for q4 <= 1.3x), and a greedy decode of
// 64 tokens of the reference audio, which must fit the machine's 24 GB with room to spare.
void BM_LargeModelMemory(benchmark::State& state) {
    const auto& models = formatModels(1);
    for (auto _ : state)
        for (const auto format : {ML::WeightFormat::f16, ML::WeightFormat::q4}) {
            const auto run = transcribeApart(models, format, 64);
            const double weights = models.weightBytes(format);
            const double buffers = declaredBufferBytes(models.dims);
            char line[400];
            std::snprintf(line, sizeof line,
                          "large-v3 %s loaded, encoding the reference audio and decoding %d "
                          "tokens in %.1f s: peak memory %.0f MB = %.2fx its %.0f MB of weights "
                          "plus %.0f MB of declared buffers (target for q4 <= 1.3x)",
                          formatName(format).c_str(), run.tokens, run.seconds, run.peakBytes / 1e6,
                          run.peakBytes / (weights + buffers), weights / 1e6, buffers / 1e6);
            summary["6 large memory " + formatName(format)] = line;
        }
}
BENCHMARK(BM_LargeModelMemory)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--encoder-apart")
        return runEncoderApart(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& s = setup();
    char line[400];
    const auto float32 = encoderApart("float32");
    const auto bfloat16 = encoderApart("bfloat16");
    std::snprintf(line, sizeof line,
                  "encoder passes each in a process of its own: float32 %.0f ms (%.0f minor page "
                  "faults per pass), bfloat16 %.0f ms (%.0f): bfloat16 %.2fx faster (target >= "
                  "1.5x); the float32 pass runs at %.0f%% of the float32 FMA limit",
                  1e3 * float32.seconds, float32.faults, 1e3 * bfloat16.seconds, bfloat16.faults,
                  bfloat16.seconds > 0 ? float32.seconds / bfloat16.seconds : 0.0,
                  float32.seconds > 0 ? 100 * encoderFlops() / float32.seconds / s.limits.float32
                                      : 0.0);
    summary["1 encoder apart"] = line;
    std::snprintf(line, sizeof line,
                  "peak memory with the small encoder and decoder loaded and run: %.0f MB "
                  "(target <= 1200 MB)",
                  s.peakBytes / 1e6);
    summary["3 memory"] = line;
    std::snprintf(line, sizeof line,
                  "machine (%d threads, kernel path %s): float32 FMA limit %.0f GFLOP/s (%s), "
                  "bfloat16 dot-product limit %.0f GFLOP/s (each thread's own rate over its "
                  "processor time, summed), OpenBLAS sgemm %.0f GFLOP/s, read bandwidth %.1f GB/s",
                  ML::ThreadPool::shared().workerCount() + 1,
                  ML::kernelPathName(ML::kernelPath()).c_str(), s.limits.float32 / 1e9,
                  s.limits.width, s.limits.bfloat16 / 1e9, s.sgemmFlops / 1e9, s.bandwidth / 1e9);
    summary["0 machine"] = line;
    for (const auto& [key, text] : summary)
        std::printf("%s\n", text.c_str());
    return 0;
}
