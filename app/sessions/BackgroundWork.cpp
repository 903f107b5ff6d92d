/*
 * Runs each piece of work on a detached thread and counts the pieces, so that quitting can stop
 * them and wait. A piece is counted before its thread starts, and each drop in the count wakes the
 * waiters. Work is refused from the moment closed_ is set, before the stop is requested, so none
 * starts unnoticed.
 */
#include "app/sessions/BackgroundWork.h"

#include <system_error>
#include <thread>
#include <utility>

namespace Sayloft {

BackgroundWork& BackgroundWork::shared() {
    static auto* const instance = new BackgroundWork();
    return *instance;
}

BackgroundWork::~BackgroundWork() {
    stopAndWait();
}

void BackgroundWork::run(Work work) {
    std::stop_token quitting;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                                    "The application is quitting");
        ++running_;
        quitting = quitting_.get_token();
    }
    try {
        std::thread([this, work = std::move(work), quitting = std::move(quitting)]() mutable {
            {
                // Moved into an inner scope so that its captures are destroyed before the count
                // drops; a waiter may then free what they refer to.
                const Work job = std::exchange(work, {});
                // The work must not throw: an exception that leaves a thread ends the process.
                job(quitting);
            }
            std::lock_guard lock(mutex_);
            --running_;
            returned_.notify_all();
        }).detach();
    } catch (...) {
        // No thread was made to lower the count, and without this the waits would never end.
        std::lock_guard lock(mutex_);
        --running_;
        returned_.notify_all();
        throw;
    }
}

// The stop runs the workers' stop callbacks on this thread: outside the lock, which they may need.
bool BackgroundWork::stopAndWait(std::optional<std::chrono::milliseconds> limit) {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    quitting_.request_stop();
    if (!limit) {
        waitUntilIdle();
        return true;
    }
    std::unique_lock lock(mutex_);
    return returned_.wait_for(lock, *limit, [&] { return running_ == 0; });
}

void BackgroundWork::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return running_ == 0; });
}

} // namespace Sayloft
