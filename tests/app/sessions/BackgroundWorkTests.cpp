// The background work the application waits for at quit: stopping asks every piece to stop, waits
// until each has returned and released what it held, and takes no work afterwards; waiting until
// idle waits the same way without stopping anything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/sessions/BackgroundWork.h"

using Sayloft::BackgroundWork;

// Work that runs until it is asked to stop, and work that ignores the stop and finishes on its
// own: the wait returns only once both returned and released what they held.
TEST(BackgroundWork, StoppingWaitsUntilEveryPieceReturnedAndReleasedWhatItHeld) {
    BackgroundWork work;
    std::mutex mutex;
    std::condition_variable_any changed;
    int started = 0;
    std::atomic<int> returned = 0;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    work.run([&, held](std::stop_token quitting) {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, quitting, [] { return false; });
        ++returned;
    });
    work.run([&, held = std::move(held)](std::stop_token) {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [&] { return started == 2; });
        ++returned;
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started == 2; });
    }
    work.stopAndWait();
    EXPECT_EQ(returned, 2);
    EXPECT_TRUE(watched.expired()) << "a piece still held its state after the wait";
}

// A stop with a limit gives up on a piece that ignores it once the limit passed, and waits to
// the end for one that returns.
TEST(BackgroundWork, AStopWithALimitGivesUpOnAPieceThatKeepsRunning) {
    BackgroundWork work;
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    work.run([&](std::stop_token) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
    });
    EXPECT_FALSE(work.stopAndWait(std::chrono::milliseconds(50)));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(work.stopAndWait(std::chrono::hours(1)));
}

// Once stopped, work is refused and never runs; stopping again with nothing running returns.
TEST(BackgroundWork, WorkAfterTheStopIsRefused) {
    BackgroundWork work;
    work.stopAndWait();
    std::atomic<bool> ran = false;
    EXPECT_THROW(work.run([&](std::stop_token) { ran = true; }), std::system_error);
    work.stopAndWait();
    EXPECT_FALSE(ran);
}

// Waiting until idle stops nothing: it returns once the piece running finished on its own and
// released what it held, and work is taken afterwards.
TEST(BackgroundWork, WaitingUntilIdleStopsNothingAndTakesWorkAfterwards) {
    BackgroundWork work;
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool stopRequested = true;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    work.run([&, held = std::move(held)](std::stop_token quitting) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
        stopRequested = quitting.stop_requested();
    });
    std::atomic<bool> waited = false;
    std::thread waiter([&] {
        work.waitUntilIdle();
        waited = true;
    });
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(waited) << "returned while the piece was held";
        release = true;
    }
    changed.notify_all();
    waiter.join();
    EXPECT_FALSE(stopRequested);
    EXPECT_TRUE(watched.expired()) << "the piece still held its state after the wait";

    std::atomic<bool> ran = false;
    work.run([&](std::stop_token) { ran = true; });
    work.waitUntilIdle();
    EXPECT_TRUE(ran);
}
