// Starting another program without waiting for it: the way a running application starts a new
// instance of itself. Callable from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Platform {

// A program that could not be started; what() names it and says why.
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// This process's executable and its arguments as it was started (argument 0 included), byte for
// byte; empty when they cannot be read.
std::filesystem::path currentExecutable();
std::vector<std::string> currentArguments();

// How a program ended: its exit status, or nothing when a signal ended it.
using Ended = std::function<void(std::optional<int> exitStatus)>;

// Starts the executable with the arguments (argument 0 included) and this process's environment
// and standard streams, in a session of its own (what ends this process's terminal session or
// process group leaves it be), and returns at once; a thread of its own reaps it when it ends
// and then calls `ended`, when given, on that thread. Nothing waits for it: a program still
// running when this process ends goes on. Throws ProcessError when the executable cannot be run.
void startDetached(const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments, Ended ended = {});

} // namespace Platform
