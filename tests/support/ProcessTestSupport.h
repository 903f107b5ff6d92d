// Shared by the application's tests: running a program as a child process with an environment
// of the test's own, and audio files that no decoder accepts.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <poll.h>

namespace AppTest {

// poll() until the deadline, going on when a signal interrupts it: 0 once the deadline has
// passed, else what poll gives.
int pollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline);

struct ProgramRun {
    int status = -1; // the exit status, or -1 when the program did not exit normally
    std::string out; // what it wrote to standard output
    std::string err; // and to standard error
};

// Runs the executable with the arguments (argument 0 included) and that environment, plus the
// test's own sanitizer options, temporary folder and runtime folder where it names none, so that
// the program leaves nothing behind outside the test's folders. A program that has not ended when
// nine tenths of its test's time-out have passed is taken for hung: it is killed and a failure is
// recorded with what it wrote, before the test itself is killed. That bound is a guard against a
// hang, not a timer: under a sanitizer on a busy machine, one self-test took over four minutes.
ProgramRun runProgram(const std::filesystem::path& executable, std::vector<std::string> arguments,
                      const std::map<std::string, std::string>& environment);

// The text's lines, without their line feeds.
std::vector<std::string> lines(const std::string& text);

// Paths that do not lead to decodable audio, written into `folder` (which must exist): the
// folder itself, an empty file, a WAV cut inside its header, a WAV cut inside its samples (made
// from `speech`, a WAV file), a text file named .wav, and a file that does not exist.
std::vector<std::string> unreadableAudio(const std::filesystem::path& folder,
                                         const std::filesystem::path& speech);

} // namespace AppTest
