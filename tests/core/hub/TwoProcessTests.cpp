// Two real processes mirroring one repository into one download base.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/hub/Downloader.h"
#include "core/hub/LocalMirror.h"
#include "core/support/FoundationExtensions.h"
#include "tests/core/hub/HubTestSupport.h"
#include "tests/core/hub/support/FakeHub.h"
#include "tests/support/TestPaths.h"

extern char** environ;

namespace OndrelCore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HubTest::FakeHub;
using HubTest::patternBytes;
using Server = HubTest::FakeHub::Server;

constexpr std::size_t fileSize = 4 << 20;

// A running hub_snapshot_process.
class Process {
public:
    Process(const std::string& endpoint, const fs::path& base) {
        std::vector<std::string> arguments = {TestPaths::hubSnapshotProcess, endpoint,
                                              base.string(), "o/r"};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the snapshot process");
    }
    ~Process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void kill() { ::kill(pid_, SIGKILL); }
    // Whether the process has the file open.
    bool holdsOpen(const fs::path& file) const {
        std::error_code error, unreadable;
        for (fs::directory_iterator entry("/proc/" + std::to_string(pid_) + "/fd", error), end;
             !error && entry != end; entry.increment(error))
            if (fs::equivalent(entry->path(), file, unreadable))
                return true;
        return false;
    }
    // The exit status, or -1 when a signal ended it.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// A repository o/r of one 4 MiB file, and its mirror under a temporary download base. The first
// transfer of the body holds after 1 MiB until the test releases it.
class TwoProcesses : public ::testing::Test {
protected:
    TwoProcesses() {
        environment.set("HOME", home.path().string());
        hub.serve(
            {.id = "o/r",
             .commit = std::string(40, 'c'),
             .files = {{.name = "w/model.bin", .body = patternBytes(0, fileSize), .etag = "e1"}}});
    }

    // Waits until the condition holds; a minute without it fails the test.
    static void waitUntil(const std::function<bool()>& condition, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!condition()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
            std::this_thread::sleep_for(5ms);
        }
    }
    // Waits until the server has seen `count` requests of the method for the file.
    void waitForRequests(const FakeHub& server, const std::string& method,
                         std::size_t count) const {
        waitUntil([&] { return requestsOf(server, method).size() >= count; }, "no " + method);
    }
    std::vector<HubTest::LoggedRequest> requestsOf(const FakeHub& server,
                                                   const std::string& method) const {
        std::vector<HubTest::LoggedRequest> found;
        for (const auto& request : server.requests())
            if (request.method == method && request.target == target)
                found.push_back(request);
        return found;
    }
    fs::path folder() const { return base.path() / "models" / "o" / "r"; }

    const std::string target = "/o/r/resolve/main/w/model.bin";
    HubTest::TemporaryFolder home;
    HubTest::TemporaryFolder base;
    HubTest::ScopedEnvironment environment;
    FakeHub hub;
    // A server of its own for the case whose held transfer is never released.
    FakeHub killedHub;
};

// The second process waits for the first: one transfer, or after a SIGKILL of the first, a
// resume from what it left. Either way the file is whole, with its sidecar.
TEST_F(TwoProcesses, TheSecondWaitsForTheFirst) {
    for (const bool killFirst : {false, true}) {
        SCOPED_TRACE(killFirst ? "first killed" : "both finish");
        FakeHub& server = killFirst ? killedHub : hub;
        if (killFirst)
            server.serve(
                {.id = "o/r",
                 .commit = std::string(40, 'c'),
                 .files = {
                     {.name = "w/model.bin", .body = patternBytes(0, fileSize), .etag = "e1"}}});
        server.answerInTurn(Server::hub, "GET", target,
                            {{.patternSize = fileSize, .honourRange = true, .holdAfter = 1 << 20},
                             {.patternSize = fileSize, .honourRange = true}});
        fs::remove_all(base.path() / "models");
        Process first(server.url(), base.path());
        waitForRequests(server, "GET", 1);
        Process second(server.url(), base.path());
        // The second waits at the lock the first holds.
        const auto metadata = Hub::metadataFolder(folder());
        waitUntil([&] { return second.holdsOpen(Hub::lockPath(metadata, "w/model.bin")); },
                  "the second never came to the lock");
        if (killFirst) {
            const auto partial = metadata / "w" / "model.bin.e1.incomplete";
            waitUntil([&] { return Downloader::incompleteFileSize(partial) > 0; },
                      "nothing written");
            first.kill();
            EXPECT_EQ(first.wait(), -1);
        } else {
            server.release();
        }
        EXPECT_EQ(second.wait(), 0);
        if (!killFirst) {
            EXPECT_EQ(first.wait(), 0);
        }

        EXPECT_EQ(readWholeFile(folder() / "w" / "model.bin"), patternBytes(0, fileSize));
        const auto sidecar =
            Hub::readDownloadMetadata(Hub::metadataFolder(folder()) / "w" / "model.bin.metadata");
        ASSERT_TRUE(sidecar);
        EXPECT_EQ(sidecar->etag, "e1");
        EXPECT_FALSE(fs::exists(Hub::metadataFolder(folder()) / "w" / "model.bin.e1.incomplete"));
        const auto gets = requestsOf(server, "GET");
        if (killFirst) {
            ASSERT_EQ(gets.size(), 2u);
            const auto range = gets[1].header("Range");
            ASSERT_TRUE(range) << "the second resumed";
            EXPECT_NE(*range, "bytes=0-");
        } else {
            EXPECT_EQ(gets.size(), 1u) << "the second found the file fetched";
        }
    }
}

} // namespace
} // namespace OndrelCore
