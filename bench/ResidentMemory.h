// The benchmarks' view of this process's memory: resident and peak resident bytes from
// /proc/self/status, and a reset of the peak. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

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

} // namespace Bench
