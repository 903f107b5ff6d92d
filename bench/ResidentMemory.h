// The benchmarks' view of this process's memory: resident and peak resident bytes from
// /proc/self/status, a reset of the peak, and random-weight models written by a child process so
// that none of the writer's memory counts here. Plain functions; any thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tools/lib/RandomWhisperModel.h"

namespace Bench {

// The value of a kB line of /proc/self/status ("VmRSS", "VmHWM") in bytes; 0 when absent.
inline std::uint64_t statusBytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0)
            return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
    return 0;
}

// From now on VmHWM counts from the present resident size.
inline void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The three Whisper models with random weights (seed 1) written into folder by a child process,
// their matrices in the given format.
inline void writeModelsApart(const std::filesystem::path& folder,
                             const ModelTools::WhisperDimensions& dimensions,
                             ML::WeightFormat format = ML::WeightFormat::f16) {
    const pid_t child = ::fork();
    if (child == 0) {
        ModelTools::writeRandomWhisperModels(folder, dimensions, 1, format);
        // On disk before the measuring starts: pages still being written back would take the
        // memory bandwidth the steps and the bandwidth reference are measured by.
        ::sync();
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cannot write the benchmark model");
}

} // namespace Bench
