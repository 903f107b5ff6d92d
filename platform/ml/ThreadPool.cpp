#include "platform/ml/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <immintrin.h>

#include "platform/sys/System.h"

namespace ML {

namespace {

// Several times the gap between the loops of a decoder step, and far below a whole step.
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

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(std::max(0, Platform::activeProcessorCount() - 1));
    return pool;
}

ThreadPool::ThreadPool(int workerCount) {
    for (int i = 0; i < workerCount; ++i)
        workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ++opened_;
    }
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
    if (count > 1 && !workers_.empty()) {
        bool anyoneSleeping = false;
        {
            std::lock_guard lock(mutex_);
            open_.push_back(loop);
            ++opened_;
            anyoneSleeping = sleeping_ > 0;
        }
        if (anyoneSleeping)
            wake_.notify_all();
    }
    runIterations(*loop);
    close(loop);
    const auto allFinished = [&] { return loop->finished.load() == loop->count; };
    if (!pollFor(allFinished)) {
        std::unique_lock lock(loop->mutex);
        loop->finishedAll.wait(lock, allFinished);
    }
    if (loop->error)
        std::rethrow_exception(loop->error);
}

void ThreadPool::work() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!open_.empty()) {
            const auto loop = open_.front();
            lock.unlock();
            runIterations(*loop);
            close(loop);
            lock.lock();
            continue;
        }
        const auto seen = opened_.load();
        lock.unlock();
        const bool opened = pollFor([&] { return opened_.load() != seen; });
        lock.lock();
        if (opened)
            continue;
        ++sleeping_;
        wake_.wait(lock, [&] { return stopping_ || !open_.empty(); });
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

void ThreadPool::close(const std::shared_ptr<Loop>& loop) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(open_.begin(), open_.end(), loop);
    if (it != open_.end())
        open_.erase(it);
}

} // namespace ML
