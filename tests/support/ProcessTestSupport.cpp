/*
 * Starts a program with its own arguments and environment, collects what it writes through two
 * pipes, and turns its end into a ProgramRun. runProgram builds the argument and environment
 * arrays, spawns the child, then hands both read ends to drain, which waits through pollUntil up
 * to the moment hangDeadline gives. Only after that is the child reaped and its status read. Two
 * smaller helpers split text into lines and write damaged audio files.
 */
#include "tests/support/ProcessTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace AppTest {

namespace {

// The result points into the strings of `texts`, so that vector must outlive it and stay
// unchanged. The closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Reads both pipes to their ends; false when the deadline came first.
bool drain(int out, int err, ProgramRun& run, std::chrono::steady_clock::time_point deadline) {
    // Both pipes are watched together: read one after the other, a child that filled the second
    // pipe would block while the first stayed open.
    pollfd fds[] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sinks[] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (pollUntil(fds, 2, deadline) <= 0)
            return false;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up may still have bytes before
            // it, and the read that returns 0 is what ends the pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else {
                // poll() skips negative descriptors and sets their revents to 0, so a finished
                // pipe no longer wakes the loop. The caller still closes the real descriptor.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

// When the running test reaches nine tenths of its time-out (SAYLOFT_TEST_TIMEOUT seconds, counted
// from its start); outside a test, nine tenths of a time-out from now.
std::chrono::steady_clock::time_point hangDeadline() {
    using namespace std::chrono;
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    // Multiplied before dividing, in whole seconds: a time-out of 300 gives 270.
    const auto bound = seconds(SAYLOFT_TEST_TIMEOUT) * 9 / 10;
    if (test == nullptr)
        return steady_clock::now() + bound;
    const system_clock::time_point start{milliseconds(test->result()->start_timestamp())};
    // The start time is wall-clock time while the deadline is steady, so only the remaining span
    // is carried over. With a bound of 270 s and a test begun 100 s ago, the deadline is 170 s
    // from now.
    return steady_clock::now() +
           duration_cast<steady_clock::duration>(start + bound - system_clock::now());
}

} // namespace

int pollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each round, so interruptions do not extend the wait. Less than a
        // millisecond left truncates to 0 and counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 0;
        const int polled = poll(fds, count, static_cast<int>(left.count()));
        if (polled >= 0 || errno != EINTR)
            return polled;
    }
}

ProgramRun runProgram(const fs::path& executable, std::vector<std::string> arguments,
                      const std::map<std::string, std::string>& environment) {
    auto variables = environment;
    // try_emplace keeps an entry the caller gave and fills in only the missing ones.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
                             "TMPDIR", "XDG_RUNTIME_DIR"})
        if (const char* value = std::getenv(name))
            variables.try_emplace(name, value);
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : variables)
        environmentTexts.push_back(name + "=" + value);
    auto argv = pointers(arguments);
    auto envp = pointers(environmentTexts);

    ProgramRun run;
    int out[2], err[2];
    // The close-on-exec flag keeps the pipe's own descriptors out of the program; the copies that
    // adddup2 puts at 1 and 2 do not carry it.
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends before draining, or the reads would never reach the end
    // of the pipes.
    close(out[1]);
    close(err[1]);
    if (spawned == 0) {
        if (!drain(out[0], err[0], run, hangDeadline())) {
            // Killed before waitpid, which would otherwise wait on the hung program. ADD_FAILURE
            // does not return, so the child is still reaped.
            kill(child, SIGKILL);
            ADD_FAILURE() << executable << " did not end before its test's time-out drew near;"
                          << " it wrote:\n"
                          << run.out << run.err;
        }
        int status = 0;
        waitpid(child, &status, 0);
        // An exit with 3 gives 3; an end by a signal, such as the SIGKILL above, gives -1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        ADD_FAILURE() << "cannot start " << executable;
    }
    close(out[0]);
    close(err[0]);
    return run;
}

// Empty lines are kept and a final line feed adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

std::vector<std::string> unreadableAudio(const fs::path& folder, const fs::path& speech) {
    std::string bytes;
    {
        std::ifstream in(speech, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto write = [&](const std::string& name, const std::string& content) {
        std::ofstream(folder / name, std::ios::binary) << content;
        return (folder / name).string();
    };
    return {
        folder.string(),
        write("empty.wav", ""),
        write("header cut.wav", bytes.substr(0, 30)),
        write("samples cut.wav", bytes.substr(0, bytes.size() / 3)),
        write("notes.wav", "These are my notes, not audio.\n"),
        (folder / "missing.wav").string(),
    };
}

} // namespace AppTest
