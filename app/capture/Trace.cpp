#include "app/capture/Trace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/FileDescriptor.h"
#include "platform/sys/System.h"
#include "platform/text/Graphemes.h"

namespace Sayloft::Trace {
namespace {

using Clock = std::chrono::steady_clock;

void writeToConsole(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// The one thread that touches the trace file. Lines are written in the order they were queued.
class Writer {
public:
    Writer() : thread_([this] { run(); }) {}

    void enqueue(std::string line) {
        {
            std::lock_guard lock(mutex_);
            if (finishing_)
                return;
            pending_.push_back(std::move(line));
        }
        wake_.notify_one();
    }

    // Writes what is queued, then ends the thread; once.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            if (finishing_)
                return;
            finishing_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return finishing_ || !pending_.empty(); });
            if (pending_.empty())
                return;
            std::string line = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            write(line);
            lock.lock();
        }
    }

    void write(const std::string& line) {
        if (!opened_) {
            opened_ = true;
            open();
        }
        if (!file_)
            return;
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t written = ::write(file_.get(), data, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return;
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }

    void open() {
        const std::filesystem::path path = filePath();
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
        // Only a regular file of the user's: never through a link, and never waiting for a pipe.
        file_ = Platform::openOwnFile(AT_FDCWD, path.string(), O_WRONLY | O_CREAT | O_APPEND, 0644)
                    .descriptor;
        if (file_)
            writeToConsole("Sayloft: trace log → " + path.string() + "\n");
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> pending_;
    bool finishing_ = false;
    // Touched only by the writer thread.
    bool opened_ = false;
    Platform::FileDescriptor file_;
    std::thread thread_;
};

// The process-wide values, made by the first call and kept until the process ends.
struct Process {
    explicit Process(Clock::time_point start) : start(start), pid(::getpid()) {
        ::tzset();
        std::atexit([] { shared({}).finishAtExit(); }); // made by then: the instant is unused
    }

    // The values; the first call's instant becomes the start.
    static Process& shared(Clock::time_point now) {
        static Process* process = new Process(now);
        return *process;
    }

    void finishAtExit() {
        // A forked child inherits these values but not the writer thread.
        if (::getpid() == pid)
            writer.finish();
    }

    const Clock::time_point start;
    const pid_t pid;
    Writer writer;
};

std::string localTimeStamp(std::chrono::system_clock::time_point time) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(milliseconds % 1000));
    return stamp;
}

} // namespace

void finish() {
    try {
        Process::shared(Clock::now()).finishAtExit();
    } catch (...) {
        // The trace log never fails its caller.
    }
}

std::filesystem::path filePath() {
    return Platform::userDataDirectory() / "sayloft" / "logs" / "trace.log";
}

void log(std::string_view message) {
    try {
        const auto wallClock = std::chrono::system_clock::now();
        const auto now = Clock::now();
        // The first call's instant is the start; a call that read the clock just before it, on
        // another thread, counts from the start as well.
        Process& process = Process::shared(now);
        const std::string text = Platform::escapedControls(message);

        char elapsed[64];
        std::snprintf(
            elapsed, sizeof elapsed, " +%.1fs] ",
            std::chrono::duration<double>(std::max(now, process.start) - process.start).count());
        std::string line;
        line.reserve(text.size() + 32);
        line.append("[").append(localTimeStamp(wallClock)).append(elapsed).append(text);
        line += '\n';

        writeToConsole("Sayloft TRACE: " + text + '\n');
        process.writer.enqueue(std::move(line));
    } catch (...) {
        // The trace log never fails its caller.
    }
}

} // namespace Sayloft::Trace
