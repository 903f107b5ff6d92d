#include "platform/ml/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <immintrin.h>

#include "platform/sys/System.h"

namespace ML {

namespace {

// Several times the gap between a decoder's steps, and far below a whole step.
constexpr auto pollingTime = std::chrono::microseconds(200);
// After this long a polling thread also yields, so that on a busy machine it does not keep the
// thread it waits for off the processor.
constexpr auto yieldingAfter = std::chrono::microseconds(40);

// Polls until done() holds or the polling time has passed; tells which.
template <typename Done>
bool pollFor(const Done& done) {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        for (int i = 0; i < 64; ++i) {
            if (done())
                return true;
            _mm_pause();
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= pollingTime)
            return done();
        if (waited >= yieldingAfter)
            std::this_thread::yield();
    }
}

} // namespace

struct ThreadPool::Loop {
    std::int64_t count = 0;
    const std::function<void(std::int64_t)>* body = nullptr;
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<std::int64_t> finished{0};

    std::mutex mutex;
    std::condition_variable finishedAll;
    std::exception_ptr error;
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

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(std::max(0, Platform::activeProcessorCount() - 1));
    return pool;
}

ThreadPool::ThreadPool(int workerCount) {
    for (int i = 0; i < workerCount; ++i)
        workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    stopping_ = true;
    { std::lock_guard lock(sleepMutex_); }
    wake_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

void ThreadPool::parallelFor(std::int64_t count, const std::function<void(std::int64_t)>& body) {
    if (count <= 0)
        return;
    auto loop = std::make_shared<Loop>();
    loop->count = count;
    loop->body = &body;
    const bool shared = count > 1 && !workers_.empty();
    if (shared) {
        {
            std::lock_guard lock(openLock_);
            open_.push_back(loop);
        }
        ++opened_;
        // A worker counts itself sleeping before it checks opened_ under sleepMutex_, so either
        // it sees the new loop or it is woken here.
        if (sleeping_ > 0) {
            { std::lock_guard lock(sleepMutex_); }
            wake_.notify_all();
        }
    }
    runIterations(*loop);
    if (shared) {
        std::lock_guard lock(openLock_);
        open_.erase(std::find(open_.begin(), open_.end(), loop));
    }
    const auto allFinished = [&] { return loop->finished.load() == loop->count; };
    if (!pollFor(allFinished)) {
        std::unique_lock lock(loop->mutex);
        loop->finishedAll.wait(lock, allFinished);
    }
    if (loop->error)
        std::rethrow_exception(loop->error);
}

std::shared_ptr<ThreadPool::Loop> ThreadPool::openLoopWithWorkLeft() {
    std::lock_guard lock(openLock_);
    for (const auto& loop : open_)
        if (loop->next.load() < loop->count)
            return loop;
    return nullptr;
}

void ThreadPool::work() {
    while (!stopping_) {
        // Read before looking, so that a loop opened after the look changes it.
        const auto seen = opened_.load();
        if (const auto loop = openLoopWithWorkLeft()) {
            runIterations(*loop);
            continue;
        }
        const auto opened = [&] { return opened_.load() != seen || stopping_; };
        if (pollFor(opened))
            continue;
        std::unique_lock lock(sleepMutex_);
        ++sleeping_;
        wake_.wait(lock, opened);
        --sleeping_;
    }
}

void ThreadPool::runIterations(Loop& loop) {
    std::int64_t ran = 0;
    // Once every index is claimed no thread touches the body again, so the caller may return.
    for (std::int64_t i = loop.next++; i < loop.count; i = loop.next++, ++ran) {
        if (loop.failed)
            continue;
        try {
            (*loop.body)(i);
        } catch (...) {
            std::lock_guard lock(loop.mutex);
            if (!loop.error)
                loop.error = std::current_exception();
            loop.failed = true;
        }
    }
    if (ran == 0 || loop.finished.fetch_add(ran) + ran != loop.count)
        return;
    // The caller may be waiting on the condition: notify under its mutex so it cannot miss it.
    std::lock_guard lock(loop.mutex);
    loop.finishedAll.notify_all();
}

} // namespace ML
