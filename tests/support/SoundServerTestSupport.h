// Shared by the tests that record: the tests' private sound server (tests/sound-server), a
// server address and connect deadline of the test's own, a server that never answers, shell
// commands, a private temporary folder and waits bounded for a loaded machine.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/SoundServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

namespace SoundServerTest {

using namespace std::chrono_literals;

// Bounds for waits on a heavily loaded machine; they never time the code.
constexpr auto patience = std::chrono::seconds(90);

template <typename Condition>
bool waitFor(Condition condition, std::chrono::nanoseconds limit = patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// What the command writes to standard output, without the last line feed; nothing on failure.
inline std::optional<std::string> output(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string text;
    char chunk[256];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        text.append(chunk, n);
    if (::pclose(pipe) != 0)
        return std::nullopt;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Points the client at the given server for as long as it lives.
class ServerAddress {
public:
    explicit ServerAddress(const std::string& address) {
        if (const char* old = std::getenv("PULSE_SERVER"))
            old_ = old;
        setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~ServerAddress() {
        if (old_)
            setenv("PULSE_SERVER", old_->c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
    }
    ServerAddress(const ServerAddress&) = delete;
    ServerAddress& operator=(const ServerAddress&) = delete;

private:
    std::optional<std::string> old_;
};

// Sets the sound server's connect deadline for as long as it lives.
class ConnectDeadline {
public:
    explicit ConnectDeadline(std::chrono::milliseconds deadline)
        : old_(Platform::SoundServer::connectDeadline()) {
        Platform::SoundServer::setConnectDeadline(deadline);
    }
    ~ConnectDeadline() { Platform::SoundServer::setConnectDeadline(old_); }
    ConnectDeadline(const ConnectDeadline&) = delete;
    ConnectDeadline& operator=(const ConnectDeadline&) = delete;

private:
    std::chrono::milliseconds old_;
};

// A socket that takes connections and never answers, held by the test.
class SilentServer {
public:
    explicit SilentServer(const std::string& path) : listener_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof address.sun_path);
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 64), 0);
    }
    ~SilentServer() { close(listener_); }
    int listener() const { return listener_; }

    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

private:
    int listener_;
};

// The threads of this process.
inline int threadCount() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                          std::filesystem::directory_iterator()));
}

// The folder of the sound server the state file names (written by tests/sound-server start).
inline std::string serverFolder(const std::string& stateFile) {
    std::ifstream in(stateFile);
    std::string folder;
    std::getline(in, folder);
    return folder;
}

inline std::string serverAddress(const std::string& folder) {
    return "unix:" + folder + "/runtime/native";
}

using TestSupport::TemporaryFolder;

// A daemon of the test's own (tests/sound-server with a state file of its own), which the
// client is pointed at while it lives and which the test may kill; ended with it.
class PrivateSoundServer {
public:
    PrivateSoundServer() {
        EXPECT_TRUE(run("'" + script() + "' start '" + state_ + "'"));
        const std::string folder = serverFolder(state_);
        std::ifstream(folder + "/pid") >> pid_;
        address_.emplace(serverAddress(folder));
    }
    ~PrivateSoundServer() {
        address_.reset();
        EXPECT_TRUE(run("'" + script() + "' stop '" + state_ + "'"));
    }
    // Kills it at once, and waits until it is gone.
    void kill() {
        EXPECT_EQ(::kill(pid_, SIGKILL), 0);
        EXPECT_TRUE(waitFor([&] { return ::kill(pid_, 0) != 0; }));
    }

    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

private:
    static std::string script() { return std::string(TestPaths::testsFolder) + "/sound-server"; }

    TemporaryFolder folder_;
    std::string state_ = folder_.file("state");
    pid_t pid_ = 0;
    std::optional<ServerAddress> address_;
};

// A test on the tests' sound server: its address for the test's duration, and a default source
// of the test's choosing, put back afterwards with every module the test loaded.
class OnSoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        const char* state = std::getenv("SAYLOFT_SOUND_SERVER");
        if (!state)
            GTEST_SKIP() << "needs the tests' sound server: run it through ctest";
        const std::string folder = serverFolder(state);
        ASSERT_FALSE(folder.empty()) << "the sound server did not start: " << state;
        address_.emplace(serverAddress(folder));
    }
    void TearDown() override {
        for (const auto& module : modules_)
            run("pactl unload-module " + module);
        if (address_)
            run("pactl set-default-source sayloft_test.monitor");
    }

    // Loads a module, whose source (when it has one) becomes the default.
    void load(const std::string& module, const std::string& defaultSource = "") {
        const auto index = output("pactl load-module " + module);
        ASSERT_TRUE(index) << module;
        modules_.push_back(*index);
        if (!defaultSource.empty()) {
            ASSERT_TRUE(run("pactl set-default-source " + defaultSource));
        }
    }

    TemporaryFolder files;

private:
    std::optional<ServerAddress> address_;
    std::vector<std::string> modules_;
};

} // namespace SoundServerTest
