#include "platform/ml/ThreadPool.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

using ML::ThreadPool;

TEST(ThreadPool, RunsEveryIndexOnceFromManyCallers) {
    ThreadPool pool(3);
    std::vector<std::thread> callers;
    std::vector<std::vector<std::atomic<int>>> hits(4);
    for (auto& row : hits)
        row = std::vector<std::atomic<int>>(500);
    for (std::size_t c = 0; c < hits.size(); ++c)
        callers.emplace_back([&, c] {
            pool.parallelFor(500, [&](std::int64_t i) {
                // A nested loop on a worker must not wait for itself.
                pool.parallelFor(2, [&](std::int64_t) {});
                ++hits[c][static_cast<std::size_t>(i)];
            });
        });
    for (auto& caller : callers)
        caller.join();
    for (const auto& row : hits)
        for (const auto& count : row)
            ASSERT_EQ(count, 1);
    pool.parallelFor(0, [](std::int64_t) { FAIL(); });
}

TEST(ThreadPool, RethrowsTheFirstErrorAfterEveryCallEnded) {
    for (const int workers : {0, 2}) {
        ThreadPool pool(workers);
        std::atomic<int> running = 0;
        EXPECT_THROW(pool.parallelFor(100,
                                      [&](std::int64_t i) {
                                          ++running;
                                          if (i == 10)
                                              throw std::runtime_error("index 10");
                                          --running;
                                      }),
                     std::runtime_error);
        EXPECT_EQ(running, 1);
    }
    EXPECT_GE(ThreadPool::shared().workerCount(), 0);
}
