// SHA-256 of a 1 GiB mirrored file in the page cache, against the figure of the openssl tool's own
// SHA-256 on 1 MiB blocks measured in the same run. Targets: at least 1 GB/s on a processor with
// SHA extensions, and at least 0.9x the tool's figure on one without them. Both figures are per
// second of processor time (the tool's default), which a busy shared machine disturbs least.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/hub/LocalMirror.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t fileSize = std::size_t(1) << 30;

struct LargeFile {
    fs::path folder;
    fs::path file;

    LargeFile() {
        std::string pattern = (fs::temp_directory_path() / "sayloft-bench-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        file = folder / "model.safetensors";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string block(std::size_t(1) << 20, '\0');
        for (std::size_t written = 0; written < fileSize; written += block.size()) {
            for (std::size_t i = 0; i < block.size(); i += 64)
                block[i] = static_cast<char>((written + i) * 2654435761u >> 17);
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::abort();
        }
        ::close(fd);
    }
    ~LargeFile() { fs::remove_all(folder); }
};

// Bytes per second of `openssl speed -evp sha256` on 1 MiB blocks, or nothing without the tool.
std::optional<double> opensslFigure() {
    const std::unique_ptr<FILE, decltype(&pclose)> pipe(
        popen("openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null", "r"), pclose);
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get()))
        output += buffer;
    // The last line reads "sha256  1518280.59k": thousands of bytes per second.
    std::istringstream lines(output);
    std::optional<double> figure;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, value;
        if (words >> name >> value && name == "sha256" && value.ends_with('k'))
            figure = std::strtod(value.c_str(), nullptr) * 1000;
    }
    return figure;
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void hashLargeFile(benchmark::State& state) {
    static const LargeFile large;
    static const auto openssl = opensslFigure();
    OndrelCore::Hub::computeFileHash(large.file); // into the page cache
    const double start = threadSeconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(OndrelCore::Hub::computeFileHash(large.file));
    const double bytes = static_cast<double>(state.iterations()) * fileSize;
    const double speed = bytes / (threadSeconds() - start);
    state.counters["GB_per_second"] = speed / 1e9;
    if (openssl) {
        state.counters["openssl_GB_per_second"] = *openssl / 1e9;
        state.counters["x_openssl"] = speed / *openssl;
    } else {
        state.SetLabel("openssl tool not found: no comparison");
    }
}
BENCHMARK(hashLargeFile)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
