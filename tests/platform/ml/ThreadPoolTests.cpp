/*
 * Tests how the pool shares out loops and jobs, and how the thread count and processor quota are
 * worked out. The loop tests count calls with atomics, as the bodies run on several threads at
 * once. The job test holds a worker with flags to fix the order of events. The quota test rewrites
 * a small file tree step by step, so each expectation depends on the writes before it.
 */
#include "platform/ml/ThreadPool.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/sys/System.h"
#include "tests/platform/ml/RuntimeTestSupport.h"

using ML::ThreadPool;

TEST(ThreadPool, RunsEveryIndexOnceFromManyCallers) {
    ThreadPool pool(3);
    std::vector<std::thread> callers;
    std::vector<std::vector<std::atomic<int>>> hits(4);
    // Atomics can be neither copied nor moved, so each row is replaced by a new vector of 500
    // rather than resized.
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
    // Joining makes all the increments visible here, so the counts below are final.
    for (auto& caller : callers)
        caller.join();
    for (const auto& row : hits)
        for (const auto& count : row)
            ASSERT_EQ(count, 1);
    // An empty loop must return without calling its body.
    pool.parallelFor(0, [](std::int64_t) { FAIL(); });
}

TEST(ThreadPool, RethrowsTheFirstErrorAfterEveryCallEnded) {
    // With 0 workers the calling thread has to run the loop by itself, and the error must come out
    // the same way.
    for (const int workers : {0, 2}) {
        ThreadPool pool(workers);
        std::atomic<int> running = 0;
        EXPECT_THROW(pool.parallelFor(100,
                                      [&](std::int64_t i) {
                                          ++running;
                                          // Index 10 leaves before its decrement, so it adds 1 to
                                          // running for good.
                                          if (i == 10)
                                              throw std::runtime_error("index 10");
                                          --running;
                                      }),
                     std::runtime_error);
        // Exactly 1 means each other call that started has also ended. A higher count would mean
        // parallelFor threw while bodies still used this frame's variables.
        EXPECT_EQ(running, 1);
    }
    EXPECT_GE(ThreadPool::shared().workerCount(), 0);
}

// A job whose helper is held inside run() until released, as a worker the machine took away
// would be: the caller's share() must not wait for it.
TEST(ThreadPool, ShareReturnsWithoutWaitingForAHelperThatIsAway) {
    // The caller's run() ends as soon as a helper has arrived, and the helper's run() only once
    // released is set, so the two can't end in the wrong order by chance.
    struct HeldJob : ThreadPool::Job {
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> helped{false}, released{false}, helperLeft{false};
        bool wantsHelp() const override { return !helped; }
        void run() override {
            if (std::this_thread::get_id() == caller) {
                // Keeps the caller in the job until the worker has joined; otherwise share might
                // return before there was a helper to leave behind.
                while (!helped)
                    std::this_thread::yield();
                return;
            }
            helped = true;
            while (!released)
                std::this_thread::yield();
            helperLeft = true;
        }
    };
    ThreadPool pool(1);
    const auto job = std::make_shared<HeldJob>();
    pool.share(job);
    // released is still false, so the helper can't have left. Had share waited for it, this line
    // would never be reached.
    EXPECT_FALSE(job->helperLeft);
    job->released = true;
    // Waits for the worker to pass its last flag before the test ends.
    while (!job->helperLeft)
        std::this_thread::yield();
}

TEST(ThreadPool, CountsTheThreadsItMaySetOrUse) {
    struct Case {
        const char* setting;
        int usable;
        int threads;
    };
    // An unset or unusable setting falls back to the usable count, and that to at least 1. "16" is
    // taken although only 8 are usable, while "4x" is refused whole rather than read as 4.
    for (const auto& c :
         {Case{nullptr, 8, 8}, Case{nullptr, 0, 1}, Case{"2", 8, 2}, Case{"16", 8, 16},
          Case{"0", 8, 8}, Case{"-3", 8, 8}, Case{"4x", 8, 8}, Case{"", 8, 8}, Case{"99999", 8, 8}})
        EXPECT_EQ(ThreadPool::threadCount(c.setting, c.usable), c.threads)
            << (c.setting ? c.setting : "(unset)");
}

// A made-up /proc and cgroup tree under a temporary root.
TEST(ThreadPool, ReadsTheProcessorQuotaOfTheProcessGroups) {
    RuntimeTest::TemporaryFolder root;
    const auto write = [&](const std::string& path, const std::string& text) {
        std::filesystem::create_directories((root.path() / path).parent_path());
        std::ofstream(root.path() / path) << text;
    };
    // Declares two mounts: the unified cgroup tree, and an older one for the cpu controller, whose
    // limits lie in separate quota and period files.
    write("proc/self/mountinfo",
          "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
          "31 1 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n");
    // There is no proc/self/cgroup yet, so no group is known and no quota either.
    EXPECT_EQ(Platform::processorQuota(root.path()), std::nullopt);

    write("proc/self/cgroup", "0::/user.slice/app\n");
    write("sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n");
    EXPECT_EQ(Platform::processorQuota(root.path()), std::nullopt);
    // The limit sits on the parent group while the process's own group says "max", so ancestors
    // count too: 250000 / 100000 = 2.5.
    write("sys/fs/cgroup/user.slice/cpu.max", "250000 100000\n");
    EXPECT_EQ(Platform::processorQuota(root.path()), 2.5);
    // With limits on both levels the smaller holds, here 1.5 against the parent's 2.5.
    write("sys/fs/cgroup/user.slice/app/cpu.max", "150000 100000\n");
    EXPECT_EQ(Platform::processorQuota(root.path()), 1.5);

    // Moves the process to /batch in the older tree. The limits written above no longer lie on its
    // path, and a quota of -1 means none.
    write("proc/self/cgroup", "4:cpu,cpuacct:/batch\n0::/\n");
    write("sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "-1\n");
    write("sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(Platform::processorQuota(root.path()), std::nullopt);
    write("sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "50000\n");
    EXPECT_EQ(Platform::processorQuota(root.path()), 0.5);
    EXPECT_GE(Platform::usableProcessorCount(), 1);
}
