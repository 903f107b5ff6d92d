// The application's background threads: each piece of work runs on a thread of its own that no
// caller waits for, but the application does at quit: it asks every piece to stop and waits
// until all have returned, before the engine and the other process-wide objects they use go.
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace Sayloft {

class BackgroundWork {
public:
    using Work = std::function<void(std::stop_token quitting)>;

    // The process's instance, made on first use and never released: its last workers still
    // touch it after the wait for them ended.
    static BackgroundWork& shared();

    BackgroundWork() = default;
    // Waits for the work still running, as stopAndWait does.
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Runs the work on a new thread; what it holds is released before it counts as returned.
    // Throws std::system_error when no thread can be made, and once stopAndWait was called;
    // the work does not run then.
    void run(Work work);
    // Requests a stop of every piece running, takes no more work and returns once every piece
    // has returned, or once `limit` has passed: whether all returned. Calling it again waits
    // again.
    bool stopAndWait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // Returns once no piece is running, taking work meanwhile and after: for the owner of what
    // the pieces use (a test's fakes), before it goes.
    void waitUntilIdle();

private:
    std::mutex mutex_;
    std::condition_variable returned_;
    std::stop_source quitting_;
    std::size_t running_ = 0;
    bool closed_ = false;
};

} // namespace Sayloft
