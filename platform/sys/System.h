// Queries about the machine and the running process, read from /proc and /sys.
// Pure reads: callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// The process's resident memory in bytes (VmRSS), or nothing when it cannot be read.
std::optional<std::uint64_t> residentMemoryBytes();

// The memory figure of trace lines: resident memory in MiB (bytes / 1048576), or -1 when it
// cannot be read.
double residentMemoryMiB();

// When the process with that id started, in clock ticks after boot (field 22 of
// /proc/<id>/stat), or nothing when no such process runs. A later process given the same id has
// a later start.
std::optional<std::uint64_t> processStartTime(std::int64_t process);

// The user's data folder: $XDG_DATA_HOME when it holds an absolute path, else ~/.local/share.
std::filesystem::path userDataDirectory();
// The user's configuration folder: $XDG_CONFIG_HOME when it holds an absolute path, else
// ~/.config.
std::filesystem::path userConfigDirectory();
// The user's runtime folder: $XDG_RUNTIME_DIR when it holds an absolute path; none otherwise.
std::optional<std::filesystem::path> userRuntimeDirectory();
// The user's cache folder: $XDG_CACHE_HOME when it holds an absolute path, else ~/.cache.
std::filesystem::path userCacheDirectory();

// Processors this process may run on.
int activeProcessorCount();

// The processors' worth of time the CPU quota of this process's control groups allows
// (cgroup v2 "cpu.max", v1 "cpu.cfs_quota_us" over "cpu.cfs_period_us"; the smallest along the
// group's path), read under root ("/" but in tests); none when no quota is set or readable.
std::optional<double> processorQuota(const std::filesystem::path& root = "/");

// The threads worth running at once: the processors this process may run on, lowered to its
// processor quota rounded up; at least 1.
int usableProcessorCount();

// A system parameter by the name the other platform's sysctl gives it: "hw.model" (the DMI
// product name), "machdep.cpu.brand_string", "machdep.cpu.core_count",
// "machdep.cpu.thread_count", "machdep.cpu.vendor", "machdep.cpu.family". Unknown names and
// unreadable values give an empty text.
std::string systemParameter(std::string_view name);

} // namespace Platform
