/*
 * Reads this process's executable path and arguments from /proc, and starts programs in sessions
 * of their own. What the two readers return can be passed to startDetached(), which spawns the
 * child and leaves the waiting to a detached thread. That thread holds its own copies of the
 * process id and the callback, so it needs nothing from the caller's stack.
 */
#include "platform/sys/Process.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace Platform {

std::filesystem::path currentExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

std::vector<std::string> currentArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < all.size();) {
        const auto end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        // Without a closing NUL the last argument runs to the end of the text; going on would wrap
        // npos + 1 to 0 and start over.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return arguments;
}

void startDetached(const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments, Ended ended) {
    std::vector<std::string> texts = arguments;
    if (texts.empty())
        texts.push_back(executable.string());
    // These pointers lead into the strings of texts, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    // glibc reports a failed exec here, so a missing or unrunnable file throws.
    const int error =
        posix_spawn(&child, executable.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw ProcessError(executable.string() + ": " + std::strerror(error));
    // Reaped when it ends, so that a long-lived caller keeps no finished child behind.
    std::thread([child, ended = std::move(ended)] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            // An interrupted wait is taken up again; after another error the thread ends without
            // calling ended.
            if (errno != EINTR)
                return;
        }
        if (ended)
            ended(WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt);
    }).detach();
}

} // namespace Platform
