// The runtime's one set of worker threads, made on first use with one worker fewer than the
// processors this process may run on. parallelFor may be called from any thread, also from
// inside a parallelFor body: the caller works on its own loop while the workers help whichever
// loops are open, so several predictions at once share the workers instead of each starting
// threads of its own. Idle workers poll for new loops for a fraction of a millisecond before
// they sleep, so that loops in quick succession (a decoder's steps) do not each pay for a wake-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ML {

class ThreadPool {
public:
    static ThreadPool& shared();

    explicit ThreadPool(int workerCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int workerCount() const { return static_cast<int>(workers_.size()); }

    // Calls body(i) once for every i in [0, count) and returns when all calls have ended. When a
    // call throws, the calls not yet started are skipped and the first error is rethrown.
    void parallelFor(std::int64_t count, const std::function<void(std::int64_t)>& body);

private:
    struct Loop;

    // Held for a few instructions at a time by every thread at the start of every loop, where a
    // sleeping lock would make each of them pay for a system call.
    class SpinLock {
    public:
        void lock();
        void unlock() { locked_.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> locked_{false};
    };

    void work();
    std::shared_ptr<Loop> openLoopWithWorkLeft();
    static void runIterations(Loop& loop);

    SpinLock openLock_;
    std::vector<std::shared_ptr<Loop>> open_; // guarded by openLock_
    // Counts the loops ever opened, so that idle workers see a new one without any lock.
    std::atomic<std::uint64_t> opened_{0};
    std::atomic<bool> stopping_{false};

    std::mutex sleepMutex_;
    std::condition_variable wake_;
    std::atomic<int> sleeping_{0};

    std::vector<std::thread> workers_;
};

} // namespace ML
