// The program's entry: picks one of three modes from the command line. The bundle check and the
// self-test write plain lines to standard output and give an exit status; without either flag
// the tray application, which the caller hands in, runs. Call once, from the process's main
// thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Sayloft {

class SayloftMain {
public:
    SayloftMain() = delete;

    enum class Mode { checkBundle, selfTest, application };
    struct Choice {
        Mode mode;
        std::string audioPath; // the self-test's; empty when none was given
    };

    // The mode the arguments select (argument 0, the program path, included):
    //   "--check-bundle" anywhere: the bundle check, even beside "--selftest";
    //   else "--selftest" [path]: the self-test, the argument right after the first
    //     "--selftest" being the audio file, whatever it looks like;
    //   else the tray application.
    // Flags match exactly and case-sensitively.
    static Choice choose(const std::vector<std::string>& arguments);

    // Runs the mode the arguments select (argument 0, the program path, included) and gives the
    // process's exit status: 0 success, 1 bundle check without the model folder, 2 self-test
    // failure; in the application mode, what `application` gives. A self-test on the build's
    // stand-in model says so on the line after its transcript.
    static int main(const std::vector<std::string>& arguments,
                    const std::function<int()>& application);
};

} // namespace Sayloft
