/*
 * Answers questions about the machine and this process by parsing /proc, /sys, the environment and
 * the password database anew on each call, with no cached state. Parsing failures come back as an
 * empty text, an empty optional or a fallback value instead of an exception. The longest path is
 * the processor quota: the mounted control-group hierarchies are listed first, then each group
 * this process belongs to is found under its mount and followed upwards, keeping the tightest
 * limit. usableProcessorCount() combines that limit with the affinity mask.
 */
#include "platform/sys/System.h"

#include <algorithm>
#include <cmath>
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
    // Blank text has no first character to keep, so it gives an empty string. For " a b\n" first
    // is 1 and last is 3, and the three characters "a b" remain.
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The value of the first "key : value" line of /proc/cpuinfo with the given key.
std::string cpuInfoField(std::string_view key) {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        // Only the first colon separates key from value, so a value may hold colons itself.
        if (colon != std::string::npos && trimmed(line.substr(0, colon)) == key)
            return trimmed(line.substr(colon + 1));
    }
    return {};
}

// Counts distinct pairs of "physical id" and "core id", since core ids repeat from one package to
// the next and hardware threads of one core repeat the pair. Two packages with cores 0 and 1 and
// two threads per core list eight processors but leave four pairs. It relies on "physical id"
// coming before "core id" in each processor's block. Without any core id the answer is empty, not
// "0".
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
        // The kernel gives this figure in units of 1024 bytes: "VmRSS: 2048 kB" becomes 2097152.
        // Another unit is refused rather than misread.
        if (fields >> kibibytes >> unit && unit == "kB")
            return kibibytes * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> processStartTime(std::int64_t process) {
    if (process <= 0)
        return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    // The name in parentheses may hold anything, spaces and parentheses too: fields follow the
    // last ')', the state being field 3.
    const auto end = line.rfind(')');
    if (end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(end + 1));
    std::string field;
    // Reads past fields 3 to 21, so that the next extraction takes field 22, the start time.
    for (int number = 3; number < 22; ++number)
        if (!(fields >> field))
            return std::nullopt;
    std::uint64_t start = 0;
    if (!(fields >> start))
        return std::nullopt;
    return start;
}

double residentMemoryMiB() {
    const auto bytes = residentMemoryBytes();
    return bytes ? static_cast<double>(*bytes) / 1048576 : -1;
}

namespace {

// $HOME, or the user's home in the password database when it is unset or empty.
std::filesystem::path homeDirectory() {
    if (const char* env = std::getenv("HOME"); env && env[0] != '\0')
        return env;
    passwd entry{};
    passwd* found = nullptr;
    // The strings of entry point into this buffer, so pw_dir has to be copied into the returned
    // path before the buffer goes.
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_dir;
    return {};
}

// The XDG base folder named by `variable` when it holds an absolute path, else `fallback` in HOME.
std::filesystem::path xdgDirectory(const char* variable, const std::filesystem::path& fallback) {
    // Testing for a leading slash turns away relative values and the empty one alike.
    if (const char* folder = std::getenv(variable); folder && folder[0] == '/')
        return folder;
    return homeDirectory() / fallback;
}

} // namespace

std::filesystem::path userDataDirectory() {
    return xdgDirectory("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::filesystem::path userConfigDirectory() {
    return xdgDirectory("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> userRuntimeDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/')
        return std::nullopt;
    return std::filesystem::path(runtime);
}

std::filesystem::path userCacheDirectory() {
    return xdgDirectory("XDG_CACHE_HOME", ".cache");
}

namespace {

// A mounted control-group hierarchy that holds the processor controller.
struct CpuHierarchy {
    std::filesystem::path mountPoint;
    std::string mountedGroup; // the group its mount point shows
    bool unified = false;     // cgroup v2
};

// Empty fields between separators are kept, but an empty line gives no fields at all;
// processorQuota() relies on that to recognise the unified hierarchy.
std::vector<std::string> fields(const std::string& line, char separator) {
    std::vector<std::string> result;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, separator);)
        result.push_back(field);
    return result;
}

std::vector<CpuHierarchy> cpuHierarchies(const std::filesystem::path& root) {
    std::vector<CpuHierarchy> hierarchies;
    std::ifstream in(root / "proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        // "<id> <parent> <device> <root> <mount point> <options>... - <type> <source> <options>"
        const auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        // The number of optional fields before the dash varies, so the two sides are split
        // separately and the type is always the first field after it.
        const auto mount = fields(line.substr(0, dash), ' ');
        const auto filesystem = fields(line.substr(dash + 3), ' ');
        // Guards the indexes used below: mount[3], mount[4] and filesystem[2].
        if (mount.size() < 5 || filesystem.size() < 3)
            continue;
        const auto options = fields(filesystem[2], ',');
        const bool unified = filesystem[0] == "cgroup2";
        // A v1 mount counts only when its options list "cpu" as a whole word; "cpuset" or
        // "cpuacct" alone does not match.
        if (unified || (filesystem[0] == "cgroup" &&
                        std::find(options.begin(), options.end(), "cpu") != options.end()))
            hierarchies.push_back({mount[4], mount[3], unified});
    }
    return hierarchies;
}

// The processors' worth of time one group's files allow, if they set a limit.
std::optional<double> groupQuota(const std::filesystem::path& group, bool unified) {
    double quota = 0, period = 0;
    if (unified) {
        std::ifstream in(group / "cpu.max");
        std::string limit;
        // "max 100000" sets no limit, while "150000 100000" goes on to give 1.5 processors.
        if (!(in >> limit >> period) || limit == "max")
            return std::nullopt;
        quota = std::atof(limit.c_str());
    } else {
        std::ifstream quotaFile(group / "cpu.cfs_quota_us");
        std::ifstream periodFile(group / "cpu.cfs_period_us");
        if (!(quotaFile >> quota) || !(periodFile >> period))
            return std::nullopt;
    }
    // A v1 group without a limit holds -1 as its quota; the test also keeps a zero period out of
    // the division.
    if (quota <= 0 || period <= 0)
        return std::nullopt;
    return quota / period;
}

} // namespace

std::optional<double> processorQuota(const std::filesystem::path& root) {
    std::optional<double> smallest;
    const auto hierarchies = cpuHierarchies(root);
    std::ifstream in(root / "proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        // "<hierarchy>:<controllers>:<group>", the unified hierarchy with no controllers
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const auto controllers = fields(line.substr(first + 1, second - first - 1), ',');
        // A v2 line such as "0::/user.slice" has nothing between its colons, so the controller
        // list is empty.
        const bool unified = controllers.empty();
        if (!unified &&
            std::find(controllers.begin(), controllers.end(), "cpu") == controllers.end())
            continue;
        std::string group = line.substr(second + 1);
        for (const auto& hierarchy : hierarchies) {
            if (hierarchy.unified != unified)
                continue;
            // Inside a container the mount shows a group of its own as the hierarchy's top.
            auto relative = group;
            // With "/docker/abc" mounted, the group "/docker/abc/job" becomes "/job", which is
            // where it lies below the mount point.
            if (hierarchy.mountedGroup != "/" && relative.rfind(hierarchy.mountedGroup, 0) == 0)
                relative = relative.substr(hierarchy.mountedGroup.size());
            // Appending an absolute path would discard what stands before it, so relative_path()
            // first drops the leading slash; this keeps the lookup under root.
            const auto top = (root / hierarchy.mountPoint.relative_path()).lexically_normal();
            auto dir = (top / std::filesystem::path(relative).relative_path()).lexically_normal();
            // For the group "/" the join ends in a slash, which would make dir longer than top and
            // read the top group twice.
            if (!dir.has_filename())
                dir = dir.parent_path();
            // The group and every group above it, up to the hierarchy's top.
            while (true) {
                // A group is bound by its ancestors' limits as well: 4 processors below a parent
                // allowed 1.5 gives 1.5.
                if (const auto quota = groupQuota(dir, unified))
                    smallest = std::min(smallest.value_or(*quota), *quota);
                // Each parent has a shorter path, so comparing lengths ends the climb once the top
                // itself has been read.
                if (dir.native().size() <= top.native().size())
                    break;
                dir = dir.parent_path();
            }
        }
    }
    return smallest;
}

int usableProcessorCount() {
    int count = activeProcessorCount();
    // A quota of 1.5 gives 2 threads. The small subtraction keeps a division result a hair above a
    // whole number from adding one more.
    if (const auto quota = processorQuota())
        count = std::min(count, static_cast<int>(std::ceil(*quota - 1e-9)));
    return std::max(1, count);
}

int activeProcessorCount() {
    cpu_set_t set;
    // The call fails when the kernel's mask is larger than cpu_set_t; the library's count then
    // stands in, and its 0 for unknown becomes 1.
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
        // If the file cannot be read, product stays empty and so does the answer.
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
