/*
 * Runs jobs on a fixed set of worker threads together with the thread that brings them. A job is
 * put in open_, worked on by its caller and taken out again, while workers look there for one that
 * wantsHelp() and call its run(). Two signals carry the waiting: opened_ wakes workers for a new
 * job or the pool's end, and idle_ tells awaitIdle() that helping_ fell to 0. The destructor joins
 * the workers.
 */
#include "platform/ml/ThreadPool.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <immintrin.h>

#include "platform/sys/System.h"

namespace ML {

namespace {

// Several times the gap between a decoder's steps, and far below a whole step.
constexpr auto idlePolling = std::chrono::microseconds(150);
// A loop's caller whose last indices run on other threads.
constexpr auto finishPolling = std::chrono::microseconds(50);

} // namespace

// Held by shared_ptr because a worker may still read next and count after parallelFor has
// returned; body points to the caller's function and is used only for a claimed index below count.
struct ThreadPool::Loop : Job {
    std::int64_t count = 0;
    const std::function<void(std::int64_t)>* body = nullptr;
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<std::int64_t> finished{0};
    Signal finishedAll;

    std::mutex errorMutex;
    std::exception_ptr error;

    bool wantsHelp() const override { return next.load() < count; }

    void run() override {
        std::int64_t ran = 0;
        // Once every index is claimed no thread touches the body again, so the caller may return.
        for (std::int64_t i = next++; i < count; i = next++, ++ran) {
            // Skipped indices are still claimed and counted in ran, so finished reaches count
            // after an error too and the caller wakes.
            if (failed)
                continue;
            try {
                (*body)(i);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error)
                    error = std::current_exception();
                failed = true;
            }
        }
        // With count 10 and two threads that ran 6 and 4, the later one gets 6 back, adds its 4
        // and notifies; a thread that claimed nothing stays silent.
        if (ran != 0 && finished.fetch_add(ran) + ran == count)
            finishedAll.notify();
    }
};

void ThreadPool::SpinLock::lock() {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins)
        while (locked_.load(std::memory_order_relaxed))
            // A holder taken off the processor must not be waited for by spinning alone.
            if (spins++ < 1000)
                _mm_pause();
            else
                std::this_thread::yield();
}

int ThreadPool::threadCount(const char* setting, int usable) {
    if (setting) {
        int threads = 0;
        const auto end = setting + std::strlen(setting);
        const auto [last, error] = std::from_chars(setting, end, threads);
        // A setting of "8x" stops the parse before end and falls through to usable, as do "0" and
        // "2000".
        if (error == std::errc() && last == end && threads >= 1 && threads <= 1024)
            return threads;
    }
    return std::max(1, usable);
}

ThreadPool& ThreadPool::shared() {
    // One fewer because the caller works too: a count of 1 makes no workers, and every job runs on
    // its caller alone.
    static ThreadPool pool(
        threadCount(std::getenv("SAYLOFT_THREADS"), Platform::usableProcessorCount()) - 1);
    return pool;
}

ThreadPool::ThreadPool(int workerCount) {
    for (int i = 0; i < workerCount; ++i)
        workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    stopping_ = true;
    opened_.notify();
    for (auto& worker : workers_)
        worker.join();
}

void ThreadPool::open(const std::shared_ptr<Job>& job) {
    {
        std::lock_guard lock(openLock_);
        open_.push_back(job);
    }
    opened_.notify();
}

void ThreadPool::close(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(openLock_);
    open_.erase(std::find(open_.begin(), open_.end(), job));
}

void ThreadPool::parallelFor(std::int64_t count, const std::function<void(std::int64_t)>& body) {
    if (count <= 0)
        return;
    const auto loop = std::make_shared<Loop>();
    loop->count = count;
    loop->body = &body;
    const bool shared = count > 1 && !workers_.empty();
    if (shared)
        open(loop);
    loop->run();
    if (shared)
        close(loop);
    // Reaching count also makes every write to error visible, so it is read below without
    // errorMutex.
    loop->finishedAll.wait([&] { return loop->finished.load() == count; }, finishPolling);
    if (loop->error)
        std::rethrow_exception(loop->error);
}

void ThreadPool::share(const std::shared_ptr<Job>& job) {
    if (!workers_.empty())
        open(job);
    job->run();
    if (!workers_.empty())
        close(job);
}

std::shared_ptr<ThreadPool::Job> ThreadPool::jobWantingHelp() {
    std::lock_guard lock(openLock_);
    for (const auto& job : open_)
        if (job->wantsHelp()) {
            // Counted under openLock_, so once close() returns, any worker that took the job is
            // already in helping_ for awaitIdle() to see.
            ++helping_;
            return job;
        }
    return nullptr;
}

void ThreadPool::awaitIdle() {
    idle_.wait([&] { return helping_.load() == 0; }, std::chrono::microseconds(20));
}

void ThreadPool::work() {
    while (!stopping_) {
        // Read before looking, so that a job opened after the look changes it.
        const auto seen = opened_.epoch();
        if (auto job = jobWantingHelp()) {
            job->run();
            // Released before helping_ drops, since awaitIdle() promises that the workers have let
            // go of their jobs.
            job.reset();
            if (--helping_ == 0)
                idle_.notify();
            continue;
        }
        opened_.wait([&] { return stopping_ || opened_.epoch() != seen; }, idlePolling);
    }
}

} // namespace ML
