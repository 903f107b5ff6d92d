#include "tests/support/TestHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace TestSupport {
namespace {

const char* const variables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                 "XDG_STATE_HOME"};

void pointHomeAt(const std::filesystem::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local" / "state").c_str(), 1);
}

} // namespace

TestHome::TestHome() {
    pointHomeAt(home_.path());
    // Without a runtime folder, Qt and the sound server's clients make one in the temporary
    // folder, which would outlive the test program.
    const auto runtime = home_.path() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

TestFolders::TestFolders() {
    for (const char* variable : variables) {
        const char* value = std::getenv(variable);
        old_[variable] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("test");
    std::replace(name.begin(), name.end(), '/', '_');
    // A test run again in the same process (--gtest_repeat) gets a new folder: what the last run
    // left, and what a cache holds of it, is not there.
    static std::atomic<int> made = 0;
    name += "-" + std::to_string(++made);
    const char* home = std::getenv("HOME");
    const std::filesystem::path folder =
        (home ? std::filesystem::path(home) : std::filesystem::temp_directory_path()) / "tests" /
        name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    pointHomeAt(folder);
}

TestFolders::~TestFolders() {
    for (const auto& [variable, value] : old_) {
        if (value)
            ::setenv(variable.c_str(), value->c_str(), 1);
        else
            ::unsetenv(variable.c_str());
    }
}

} // namespace TestSupport
