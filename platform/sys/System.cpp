#include "platform/sys/System.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sched.h>
#include <unistd.h>

namespace Platform {
namespace {

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The value of the first "key : value" line of /proc/cpuinfo with the given key.
std::string cpuInfoField(std::string_view key) {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && trimmed(line.substr(0, colon)) == key)
            return trimmed(line.substr(colon + 1));
    }
    return {};
}

std::string physicalCoreCount() {
    std::ifstream in("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const auto key = trimmed(line.substr(0, colon));
        if (key == "physical id")
            physical = trimmed(line.substr(colon + 1));
        else if (key == "core id")
            cores.emplace(physical, trimmed(line.substr(colon + 1)));
    }
    return cores.empty() ? std::string() : std::to_string(cores.size());
}

} // namespace

std::optional<std::uint64_t> residentMemoryBytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) != 0)
            continue;
        std::istringstream fields(line.substr(6));
        std::uint64_t kibibytes = 0;
        std::string unit;
        if (fields >> kibibytes >> unit && unit == "kB")
            return kibibytes * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

double residentMemoryMiB() {
    const auto bytes = residentMemoryBytes();
    return bytes ? static_cast<double>(*bytes) / 1048576 : -1;
}

std::filesystem::path userDataDirectory() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return data;
    std::filesystem::path home;
    if (const char* env = std::getenv("HOME"); env && env[0] != '\0') {
        home = env;
    } else {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            home = found->pw_dir;
    }
    return home / ".local" / "share";
}

int activeProcessorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

std::string systemParameter(std::string_view name) {
    if (name == "hw.model") {
        std::ifstream in("/sys/class/dmi/id/product_name");
        std::string product;
        std::getline(in, product);
        return trimmed(product);
    }
    if (name == "machdep.cpu.brand_string")
        return cpuInfoField("model name");
    if (name == "machdep.cpu.core_count")
        return physicalCoreCount();
    if (name == "machdep.cpu.thread_count")
        return std::to_string(std::thread::hardware_concurrency());
    if (name == "machdep.cpu.vendor")
        return cpuInfoField("vendor_id");
    if (name == "machdep.cpu.family")
        return cpuInfoField("cpu family");
    return {};
}

} // namespace Platform
