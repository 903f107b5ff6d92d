#include "platform/ml/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "platform/sys/System.h"

namespace ML {

struct ThreadPool::Loop {
    std::int64_t count = 0;
    const std::function<void(std::int64_t)>* body = nullptr;
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> failed{false};

    std::mutex mutex;
    std::condition_variable finishedAll;
    std::int64_t finished = 0;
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
        {
            std::lock_guard lock(mutex_);
            open_.push_back(loop);
        }
        wake_.notify_all();
    }
    runIterations(*loop);
    close(loop);
    std::unique_lock lock(loop->mutex);
    loop->finishedAll.wait(lock, [&] { return loop->finished == loop->count; });
    if (loop->error)
        std::rethrow_exception(loop->error);
}

void ThreadPool::work() {
    while (true) {
        std::shared_ptr<Loop> loop;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !open_.empty(); });
            if (stopping_)
                return;
            loop = open_.front();
        }
        runIterations(*loop);
        close(loop);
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
    if (ran == 0)
        return;
    std::lock_guard lock(loop.mutex);
    loop.finished += ran;
    if (loop.finished == loop.count)
        loop.finishedAll.notify_all();
}

void ThreadPool::close(const std::shared_ptr<Loop>& loop) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(open_.begin(), open_.end(), loop);
    if (it != open_.end())
        open_.erase(it);
}

} // namespace ML
