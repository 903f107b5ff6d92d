/*
 * Chooses a mode from the arguments and runs it, turning the outcome into an exit status. choose
 * only reads the arguments; main then calls the bundle check, the self-test or the application
 * function it was handed. The self-test loads the model through the shared engine, transcribes a
 * file if one was given, and reports failures as a line and a status instead of an exception.
 */
#include "app/cli/SayloftMain.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>
#include <thread>

#include "app/engine/StandInModel.h"
#include "app/engine/WhisperEngine.h"
#include "app/values/WhisperError.h"

namespace Sayloft {

namespace {

// One write per line, so that lines of several threads never interleave.
void printLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

int checkBundle() {
    int status = 0;
    for (const WhisperModel model : {WhisperModel::small, WhisperModel::base}) {
        const auto& folder = WhisperEngine::bundledModelFolderURL();
        const std::string name(model.rawValue());
        if (folder) {
            printLine("OK   " + name + " -> " + folder->string());
        } else {
            printLine("FAIL " + name + " -> not found");
            status = 1;
        }
    }
    return status;
}

// The error as the self-test names it: the application's error by its own form, any other by its
// message.
std::string description(const std::exception_ptr& error) {
    // Rethrowing is how the type behind an exception_ptr is found. The application's own error is
    // caught first, so the general handler cannot take it.
    try {
        std::rethrow_exception(error);
    } catch (const WhisperError& failure) {
        return failure.description();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

int runSelfTest(const std::string& audioPath) {
    const auto& folder = WhisperEngine::bundledModelFolderURL();
    printLine("modelFolder: " + (folder ? folder->string() : std::string("nil")));
    try {
        auto& engine = WhisperEngine::shared();
        engine.prepare([](WhisperServer::StartupPhase phase) {
            printLine("phase: " + std::string(rawValue(phase)));
        });
        printLine("OK   model loaded offline");
        // Without an audio file, a model that loads is already a pass.
        if (audioPath.empty())
            return 0;
        printLine("TRANSCRIPT: " + engine.transcribe(audioPath));
        // Comes after the transcript so that an empty one is explained right below it.
        if (folder && StandInModel::isStandIn(*folder))
            printLine(StandInModel::notice(*folder));
        return 0;
    } catch (...) {
        printLine("FAIL " + description(std::current_exception()));
        return 2;
    }
}

int selfTest(const std::string& audioPath) {
    // Unbuffered, so each line shows at once and none is lost if the process dies while the model
    // loads. It has to precede the first output to the stream.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int status = 2;
    // The worker writes status and the join comes before the read, so the two threads never touch
    // it at the same time.
    std::thread worker([&] { status = runSelfTest(audioPath); });
    worker.join();
    return status;
}

} // namespace

SayloftMain::Choice SayloftMain::choose(const std::vector<std::string>& arguments) {
    // Tested first, so it wins even when "--selftest" stands earlier in the list.
    if (std::find(arguments.begin(), arguments.end(), "--check-bundle") != arguments.end())
        return {Mode::checkBundle, {}};
    const auto flag = std::find(arguments.begin(), arguments.end(), "--selftest");
    // "--selftest a.wav" gives "a.wav"; with the flag as the last argument there is nothing after
    // it to read, and the path is empty.
    if (flag != arguments.end())
        return {Mode::selfTest, flag + 1 != arguments.end() ? *(flag + 1) : std::string()};
    return {Mode::application, {}};
}

int SayloftMain::main(const std::vector<std::string>& arguments,
                      const std::function<int()>& application) {
    const Choice choice = choose(arguments);
    switch (choice.mode) {
    case Mode::checkBundle:
        return checkBundle();
    case Mode::selfTest:
        return selfTest(choice.audioPath);
    case Mode::application:
        break;
    }
    return application();
}

} // namespace Sayloft
