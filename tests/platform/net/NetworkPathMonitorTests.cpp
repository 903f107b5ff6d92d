// The monitor against a real kernel: the outer test runs this program again inside a new,
// empty network namespace (root only), where the inner test builds links and routes with ip(8).
#include "platform/net/NetworkPathMonitor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace Platform {
namespace {

// Follows the monitor's verdicts through real link and route changes, and counts the threads it
// starts. The outer test sets this variable and runs the same program under unshare with a filter
// for the inner test, which skips itself when the variable is absent so that it leaves the host's
// own links alone. The outcome comes back as exit status and printed text, and the outer test
// needs both.
constexpr const char* insideNamespace = "SAYLOFT_NETNS_HELPER";

// The latest verdict the monitor delivered, awaited with a deadline.
class Verdicts {
public:
    void record(const NetworkPath& path) {
        std::lock_guard lock(mutex_);
        latest_ = path.satisfied;
        changed_.notify_all();
    }

    // The predicate is tested before any waiting, so a verdict that already came counts. Until the
    // first one, latest_ is empty and equals neither true nor false, so waiting for false still
    // needs a delivery.
    bool reaches(bool satisfied, std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return latest_ == satisfied; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> latest_;
};

// A failed assertion here returns from this helper only: the test records the failure and goes on
// with its next step.
void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
}

TEST(NetworkPathMonitorNamespace, FollowsLinksAndDefaultRoutes) {
    if (!std::getenv(insideNamespace))
        GTEST_SKIP() << "runs inside the namespace made by NetworkPathMonitor.InEmptyNamespace";
    // Declared before the monitor and so destroyed after it, because the callback keeps a
    // reference to it.
    Verdicts verdicts;
    NetworkPathMonitor monitor;
    monitor.start([&](const NetworkPath& path) { verdicts.record(path); });
    ASSERT_TRUE(verdicts.reaches(false, std::chrono::seconds(1))) << "only lo, down";

    if (std::system("ip link add hubv0 type veth peer name hubv1 2>/dev/null") != 0)
        GTEST_SKIP() << "veth links cannot be made here";
    run("ip addr add 10.77.0.1/24 dev hubv0");
    run("ip link set hubv1 up");
    run("ip link set hubv0 up");
    run("ip route add default via 10.77.0.2 dev hubv0");
    EXPECT_TRUE(verdicts.reaches(true, std::chrono::seconds(1))) << "veth up with default route";

    // hubv0 itself stays up here; a veth end loses its carrier when its peer goes down.
    run("ip link set hubv1 down");
    EXPECT_TRUE(verdicts.reaches(false, std::chrono::seconds(1))) << "peer down, no carrier";

    run("ip link set hubv1 up");
    EXPECT_TRUE(verdicts.reaches(true, std::chrono::seconds(1))) << "carrier back";

    run("ip link set hubv0 down");
    EXPECT_TRUE(verdicts.reaches(false, std::chrono::seconds(1))) << "link down";
}

TEST(NetworkPathMonitor, InEmptyNamespace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for unshare -n and veth links";
    if (std::system("command -v unshare >/dev/null && command -v ip >/dev/null") != 0)
        GTEST_SKIP() << "needs unshare(1) and ip(8)";
    // Resolved here because in the child /proc/self would mean the child's own program.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(insideNamespace) + "=1 unshare -n '" + self +
                                "' --gtest_filter=NetworkPathMonitorNamespace.* 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> chunk;
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
        output.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    if (output.find("unshare failed") != std::string::npos)
        GTEST_SKIP() << "no network namespaces here: " << output;
    if (output.find("[  SKIPPED ] 1 test") != std::string::npos)
        GTEST_SKIP() << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // A filter that matches no test also exits with 0, so the passed count is what proves that the
    // inner test ran.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(NetworkPathMonitor, StartingAgainAddsNoThread) {
    const auto threads = [] {
        const std::filesystem::directory_iterator tasks("/proc/self/task");
        return std::distance(begin(tasks), end(tasks));
    };
    // A sanitizer's runtime starts a thread of its own with the process's first thread: let it
    // come before counting.
    std::thread([] {}).join();
    const auto before = threads();
    NetworkPathMonitor monitor;
    monitor.start([](const NetworkPath&) {});
    EXPECT_EQ(threads(), before + 1);
    monitor.start([](const NetworkPath&) {});
    EXPECT_EQ(threads(), before + 1);
}

} // namespace
} // namespace Platform
