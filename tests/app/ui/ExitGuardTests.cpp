// Qt ends the program from inside its event loop, as it does when the display went away (a
// logout), while background work names files as a stop's save does and a finished transcript is
// on the clipboard alone: the transcript is written as at a quit and named for the next start,
// and the program ends with 1, never by a signal, whether the work stops when asked or not (it is
// then left to end with the process). A live take keeps its words when its display ends under it
// (an Xvfb of the test's own) as when a session manager of the test's own logs the desktop out.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/ui/SLStore.h"
#include "tests/app/ui/UITestSupport.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/SoundServerTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using Sayloft::QuitTranscript;
using TestSupport::contents;

// The session manager of the test's own (session_manager), for as long as the object lives.
class SessionManager {
public:
    SessionManager() {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes for the session manager";
            return;
        }
        char* argv[] = {const_cast<char*>(TestPaths::sessionManager), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int spawned =
            posix_spawn(&pid_, TestPaths::sessionManager, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        input_ = in[1];
        output_ = out[0];
        if (spawned != 0) {
            pid_ = 0;
            ADD_FAILURE() << "cannot start the session manager";
            return;
        }
        // Its first line is its address, written once it listens.
        char c = 0;
        while (read(output_, &c, 1) == 1 && c != '\n')
            address_ += c;
        EXPECT_FALSE(address_.empty()) << "the session manager gave no address";
    }
    ~SessionManager() { end(); }
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // What SESSION_MANAGER holds for its clients.
    const std::string& address() const { return address_; }
    int pid() const { return pid_; }
    // Ends it; what it said after its address, line by line.
    std::vector<std::string> end() {
        if (input_ >= 0)
            close(std::exchange(input_, -1));
        std::string said;
        char buffer[256];
        for (ssize_t count; output_ >= 0 && (count = read(output_, buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<std::size_t>(count));
        if (output_ >= 0)
            close(std::exchange(output_, -1));
        if (pid_ > 0)
            waitpid(std::exchange(pid_, 0), nullptr, 0);
        return AppTest::lines(said);
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    std::string address_;
};

// The environment of a program of the application on the display and the sound server of the
// test's own, in `home`; the session bus it would find on the display is none.
std::map<std::string, std::string> desktop(const TestSupport::TemporaryFolder& home,
                                           const UITest::XServer& display) {
    const fs::path runtime = home.path() / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    return {{"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", home.file(".config")},
            {"XDG_DATA_HOME", home.file(".local/share")},
            {"XDG_CACHE_HOME", home.file(".cache")},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"DISPLAY", display.display()},
            {"XAUTHORITY", display.authority()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"PULSE_SERVER", std::getenv("PULSE_SERVER")},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sayloft-test-bus"}};
}

TEST(ExitGuard, AnExitFromInsideQtWritesTheClipboardsTranscriptAndEndsWithoutATeardown) {
    for (const std::string work : {"stopping", "stubborn"}) {
        SCOPED_TRACE(work);
        const TestSupport::TemporaryFolder home;
        const fs::path config = home.path() / ".config";
        const fs::path data = home.path() / ".local/share";
        const auto run = AppTest::runProgram(TestPaths::exitProgram, {TestPaths::exitProgram, work},
                                             {{"HOME", home.path().string()},
                                              {"XDG_CONFIG_HOME", config.string()},
                                              {"XDG_DATA_HOME", data.string()},
                                              {"XDG_CACHE_HOME", home.file(".cache")},
                                              {"QT_QPA_PLATFORM", "offscreen"}});
        EXPECT_EQ(run.status, 1) << run.err;

        const auto [transcript, words] = UITest::onlyTranscript(home);
        EXPECT_EQ(words, "words at the exit") << run.err;
        // The store names it for the next start's panel.
        EXPECT_EQ(UITest::savedAtQuit(home, QuitTranscript::clipboard), transcript);
        const std::string trace = contents(data / "sayloft/logs/trace.log");
        EXPECT_NE(
            trace.find("quit — the transcript on the clipboard saved to " + transcript.string()),
            std::string::npos)
            << trace;
        EXPECT_EQ(trace.find("ends with the process") != std::string::npos, work == "stubborn")
            << trace;
    }
}

// The display of a live take ends (its X server is killed) once its window shows the words of a
// first chunk, while a second is being transcribed: Qt ends the program, and the exit writes the
// take's words, the second chunk's with them as it ends within the exit's wait, to a file that
// the trace log and the store name, and ends with 1.
TEST(ExitGuard, ALiveTakeWhoseDisplayEndsKeepsItsWordsWithThoseOfChunksEndingInTheWait) {
    const TestSupport::TemporaryFolder home;
    const UITest::XServer display;
    const SoundServerTest::PrivateSoundServer sound;
    const auto run = AppTest::runProgram(
        TestPaths::liveTakeProgram, {TestPaths::liveTakeProgram, std::to_string(display.pid())},
        desktop(home, display));
    EXPECT_EQ(run.status, 1) << run.err;
    const auto [transcript, words] = UITest::onlyTranscript(home);
    EXPECT_EQ(words, "first words later words") << run.err;
    EXPECT_EQ(UITest::savedAtQuit(home, QuitTranscript::liveTake), transcript);
    EXPECT_FALSE(UITest::savedAtQuit(home, QuitTranscript::clipboard));
    const std::string trace = contents(home.path() / ".local/share/sayloft/logs/trace.log");
    EXPECT_NE(trace.find("exit — the running live take's transcript so far saved to " +
                         transcript.string()),
              std::string::npos)
        << trace;
}

// A logout with the session manager's word: the manager asks the program to save for a shutdown
// and then to die while a live take runs, a chunk still being transcribed. The program stops the
// take as its Stop button does, delivers it whole and ends by itself with 0, its display still
// there; the clipboard's transcript is the file that keeps it.
TEST(ExitGuard, ALogoutWithTheSessionManagersWordDeliversALiveTakeWholeBeforeTheDisplayEnds) {
    const TestSupport::TemporaryFolder home;
    const UITest::XServer display;
    const SoundServerTest::PrivateSoundServer sound;
    SessionManager manager;
    auto environment = desktop(home, display);
    environment["SESSION_MANAGER"] = manager.address();
    const auto run = AppTest::runProgram(
        TestPaths::liveTakeProgram, {TestPaths::liveTakeProgram, std::to_string(manager.pid())},
        environment);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(kill(display.pid(), 0), 0) << "the display ended first";
    EXPECT_EQ(manager.end(), (std::vector<std::string>{"registered", "saved 1", "died"}));
    const auto [transcript, words] = UITest::onlyTranscript(home);
    EXPECT_EQ(words, "first words later words") << run.err;
    EXPECT_EQ(UITest::savedAtQuit(home, QuitTranscript::clipboard), transcript);
}

} // namespace
