// Starting another program without waiting for it: the way a running application starts a new
// instance of itself. Callable from any thread.
#pragma once

#include <filesystem>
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

// Starts the executable with the arguments (argument 0 included) and this process's environment
// and standard streams, and returns at once; a thread of its own reaps it when it ends. Throws
// ProcessError when the executable cannot be run.
void startDetached(const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments);

} // namespace Platform
