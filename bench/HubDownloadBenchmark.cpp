// Throughput of the resumable downloader: 1 GiB from the in-process fake hub to disk, next to
// curl(1) fetching the same address into the same folder. The target is at least 0.9x curl. The
// downloader makes the file durable before it is moved into place, so curl followed by an fsync
// of its file (sync(1) with the file) is the like-for-like reference; curl alone shows what the
// disk's write-back adds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/hub/Downloader.h"
#include "platform/sys/System.h"
#include "tests/core/hub/support/FakeHub.h"

namespace {

constexpr std::int64_t fileSize = std::int64_t{1} << 30;

struct Setup {
    Setup() {
        hub.answer(HubTest::FakeHub::Server::hub, "GET", "/big.bin",
                   {.patternSize = static_cast<std::uint64_t>(fileSize), .honourRange = true});
        std::string pattern =
            (std::filesystem::temp_directory_path() / "hub-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    ~Setup() { std::filesystem::remove_all(folder); }

    std::string url() const { return hub.url() + "/big.bin"; }

    HubTest::FakeHub hub;
    std::filesystem::path folder;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// Each run starts without the previous file and with its dirty pages written back, so that one
// run's write-back does not slow the next.
void startClean(const std::filesystem::path& destination) {
    std::filesystem::remove(destination);
    ::sync();
}

void BM_Downloader(benchmark::State& state) {
    const auto destination = setup().folder / "downloader.bin";
    const auto incomplete = setup().folder / "downloader.bin.incomplete";
    // Resident memory the transfer adds, sampled at each progress state. The first run shows it;
    // later runs reuse the memory the first one freed.
    double addedMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        startClean(destination);
        std::ofstream(incomplete).close();
        state.ResumeTiming();
        const auto baseline = Platform::residentMemoryBytes().value_or(0);
        OndrelCore::Downloader downloader(destination, incomplete);
        auto subscription = downloader.startDownload(setup().url(), std::nullopt, fileSize);
        while (auto next = subscription.next({})) {
            const auto resident = Platform::residentMemoryBytes().value_or(0);
            if (resident > baseline)
                addedMiB = std::max(addedMiB, static_cast<double>(resident - baseline) / (1 << 20));
            if (std::holds_alternative<OndrelCore::DownloadState::Completed>(next->value))
                break;
            if (std::holds_alternative<OndrelCore::DownloadState::Failed>(next->value)) {
                state.SkipWithError("the download failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
    state.counters["added_rss_MiB"] = addedMiB;
}
BENCHMARK(BM_Downloader)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void curl(benchmark::State& state, bool durable) {
    const auto destination = setup().folder / "curl.bin";
    std::string command = "curl -s -o '" + destination.string() + "' '" + setup().url() + "'";
    if (durable)
        command += " && sync '" + destination.string() + "'";
    for (auto _ : state) {
        state.PauseTiming();
        startClean(destination);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}

void BM_Curl(benchmark::State& state) {
    curl(state, false);
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_CurlDurable(benchmark::State& state) {
    curl(state, true);
}
BENCHMARK(BM_CurlDurable)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

} // namespace

BENCHMARK_MAIN();
