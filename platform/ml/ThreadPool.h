// The runtime's one set of worker threads, made on first use with one worker fewer than the
// threads it should run (threadCount). Work is shared as jobs that any number of threads take
// part in at once, and the caller always works on its own job: parallelFor's loops hand out their
// indices one at a time, so a worker taken off its processor delays only the index it holds, and
// a job of share() (a decoder step) may finish without waiting for helpers that are away. Any
// thread may call, also from inside a job; several predictions at once share the workers. Idle
// workers poll for new jobs for a fraction of a millisecond, then sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ml/Signal.h"

namespace ML {

class ThreadPool {
public:
    // Work that several threads may take part in at once. run() works until the job needs no
    // more from the calling thread; workers call it while wantsHelp() holds.
    class Job {
    public:
        virtual ~Job() = default;
        virtual void run() = 0;
        virtual bool wantsHelp() const = 0;
    };

    static ThreadPool& shared();

    // The threads the shared pool runs, its caller included: setting (SAYLOFT_THREADS) when it
    // holds a whole number from 1 to 1024, else usable, the processors the process may use.
    static int threadCount(const char* setting, int usable);

    explicit ThreadPool(int workerCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int workerCount() const { return static_cast<int>(workers_.size()); }

    // Calls body(i) once for every i in [0, count) and returns when all calls have ended. When a
    // call throws, the calls not yet started are skipped and the first error is rethrown.
    void parallelFor(std::int64_t count, const std::function<void(std::int64_t)>& body);

    // Runs job on the calling thread and offers it to the workers meanwhile; returns when the
    // caller's run() does. Workers still inside run() keep the job alive after that, so it must
    // hold (or outlive) everything it reads.
    void share(const std::shared_ptr<Job>& job);

    // Returns once no worker is inside a job, each having let go of the jobs it helped.
    void awaitIdle();

private:
    struct Loop;

    // Held for a few instructions at a time by every thread at the start of every job, where a
    // sleeping lock would make each of them pay for a system call.
    class SpinLock {
    public:
        void lock();
        void unlock() { locked_.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> locked_{false};
    };

    void work();
    void open(const std::shared_ptr<Job>& job);
    void close(const std::shared_ptr<Job>& job);
    std::shared_ptr<Job> jobWantingHelp();

    SpinLock openLock_;
    std::vector<std::shared_ptr<Job>> open_; // guarded by openLock_
    Signal opened_;                          // a job was opened, or the pool stops
    std::atomic<int> helping_{0};            // workers holding a job
    Signal idle_;                            // helping_ fell to 0
    std::atomic<bool> stopping_{false};

    std::vector<std::thread> workers_;
};

} // namespace ML
