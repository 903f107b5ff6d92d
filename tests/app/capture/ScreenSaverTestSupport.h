// Shared by the tests of the idle inhibition: a session bus of the test's own (dbus-daemon) with
// a stand-in for the desktop's screen saver on it (fake_screensaver.py, which logs every call),
// named by DBUS_SESSION_BUS_ADDRESS while it lives. Its processes end with it, by their ids.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/SoundServerTestSupport.h"
#include "tests/support/TestPaths.h"

namespace ScreenSaverTest {

using SoundServerTest::waitFor;
using TestSupport::TemporaryFolder;

// Sets a variable of the environment, or removes it (nothing), for as long as it lives.
class EnvironmentValue {
public:
    EnvironmentValue(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        if (value)
            setenv(name_.c_str(), value->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ~EnvironmentValue() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    EnvironmentValue(const EnvironmentValue&) = delete;
    EnvironmentValue& operator=(const EnvironmentValue&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A program run as a child with its output going to a file, ended and reaped with the object,
// and ended as well when the test program dies first.
class Child {
public:
    Child(std::vector<std::string> arguments, const std::string& output) {
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (getppid() != parent || file < 0 || dup2(file, 1) < 0 || dup2(file, 2) < 0)
                _exit(127);
            execv(argv[0], argv.data());
            _exit(127);
        }
        EXPECT_GT(pid_, 0) << arguments[0];
    }
    ~Child() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // Whether it still runs.
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid_ = -1;
};

inline bool accepts(const std::string& socketPath) {
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool connected =
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(client);
    return connected;
}

class FakeScreenSaver {
public:
    // With withService false, the bus alone.
    explicit FakeScreenSaver(bool withService = true) {
        std::ofstream(config_)
            << "<busconfig><type>session</type><listen>unix:path=" << socket_
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--nopidfile",
                                              "--config-file=" + config_},
                     output_);
        EXPECT_TRUE(waitFor([&] { return accepts(socket_) || !bus_->running(); }));
        EXPECT_TRUE(bus_->running()) << "dbus-daemon ended:\n" << contents(output_);
        address_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_);
        if (!withService)
            return;
        std::ofstream(log_).flush();
        service_.emplace(std::vector<std::string>{"/usr/bin/python3",
                                                  std::string(TestPaths::fixturesFolder) +
                                                      "/../app/capture/fake_screensaver.py",
                                                  log_},
                         output_);
        EXPECT_TRUE(waitFor([&] { return !lines().empty() || !service_->running(); }));
        EXPECT_EQ(lines(), std::vector<std::string>{"ready"})
            << "the fake screen saver did not start:\n"
            << contents(output_);
    }

    // The calls it took so far, in order: "Inhibit <cookie> <application>|<reason>" and
    // "UnInhibit <cookie>".
    std::vector<std::string> calls() const {
        auto all = lines();
        if (!all.empty())
            all.erase(all.begin());
        return all;
    }

    // The bus's socket.
    const std::string& socket() const { return socket_; }

private:
    static std::string contents(const std::string& file) {
        std::ifstream in(file);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The whole lines of the log; one being written is left for later.
    std::vector<std::string> lines() const {
        std::ifstream in(log_);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            if (!in.eof())
                all.push_back(line);
        return all;
    }

    TemporaryFolder folder_;
    const std::string config_ = folder_.file("bus.conf");
    const std::string socket_ = folder_.file("bus");
    const std::string log_ = folder_.file("calls");
    const std::string output_ = folder_.file("output");
    std::optional<Child> bus_;
    std::optional<EnvironmentValue> address_;
    std::optional<Child> service_;
};

} // namespace ScreenSaverTest
