/*
 * Checks how published states travel from a broadcaster to the queue of each subscription. A new
 * subscription first gets the latest state or, before any was published, what the initial function
 * yields; after that it gets each later state in order. The tests read with next(), which blocks
 * until a state comes or its stop token is triggered. The last two tests run publishers and
 * listeners on threads of their own, and there the order of subscribing, publishing and joining
 * decides what may be expected.
 */
#include "core/hub/Broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/hub/DownloadState.h"

using namespace OndrelCore;
using namespace std::chrono_literals;

namespace {

Broadcaster<DownloadState> downloadBroadcaster() {
    return Broadcaster<DownloadState>([] { return DownloadState::notStarted(); });
}

// A default stop token can never be triggered, so this blocks for good if no state comes; call it
// only where one is due.
std::optional<DownloadState> nextState(Broadcaster<DownloadState>::Subscription& subscription) {
    return subscription.next(std::stop_token());
}

TEST(Broadcaster, NewSubscriberStartsWithNotStartedOrTheLatestState) {
    auto broadcaster = downloadBroadcaster();
    // This subscription reads its initial state before anything is published, while the late one
    // is made after two broadcasts and must start with the second.
    auto early = broadcaster.subscribe();
    EXPECT_TRUE(std::holds_alternative<DownloadState::NotStarted>(nextState(early)->value));

    broadcaster.broadcast(DownloadState::downloading(0.5, 2e6));
    broadcaster.broadcast(DownloadState::completed("/mirror/a.bin"));
    auto late = broadcaster.subscribe();
    const auto first = nextState(late);
    ASSERT_TRUE(std::holds_alternative<DownloadState::Completed>(first->value));
    EXPECT_EQ(std::get<DownloadState::Completed>(first->value).fileURL, "/mirror/a.bin");

    // The early subscriber got both states after its replay, in order, and no repeat.
    const auto progress = nextState(early);
    ASSERT_TRUE(std::holds_alternative<DownloadState::Downloading>(progress->value));
    EXPECT_EQ(std::get<DownloadState::Downloading>(progress->value).fraction, 0.5);
    EXPECT_EQ(std::get<DownloadState::Downloading>(progress->value).speed, 2e6);
    EXPECT_TRUE(std::holds_alternative<DownloadState::Completed>(nextState(early)->value));
}

TEST(Broadcaster, PublishingWithoutSubscribersOnlyRecordsTheLatestState) {
    auto broadcaster = downloadBroadcaster();
    broadcaster.broadcast(DownloadState::downloading(0.25));
    // This replaces the state of the line before, which no queue held, so the later subscriber
    // must never see the 0.25.
    broadcaster.broadcast(
        DownloadState::failed(std::make_exception_ptr(std::runtime_error("cut off"))));
    auto subscription = broadcaster.subscribe();
    const auto first = nextState(subscription);
    ASSERT_TRUE(std::holds_alternative<DownloadState::Failed>(first->value));
    try {
        std::rethrow_exception(std::get<DownloadState::Failed>(first->value).error);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "cut off");
    }
    // With a token that is already stopped, next() returns nothing instead of blocking on the
    // empty queue.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(subscription.next(stop.get_token())) << "only the latest state is replayed";
}

TEST(Broadcaster, InitialFunctionYieldingNothingLeavesTheQueueEmpty) {
    // The initial function returns an empty optional, so the first value to arrive is the 7 and
    // not a placeholder.
    Broadcaster<int> broadcaster([] { return std::optional<int>(); });
    auto subscription = broadcaster.subscribe();
    broadcaster.broadcast(7);
    EXPECT_EQ(subscription.next(std::stop_token()), 7);
}

TEST(Broadcaster, DroppedSubscriptionIsUnregistered) {
    // Counting the owners of a published state shows whether any queue still holds it.
    Broadcaster<std::shared_ptr<int>> broadcaster([] { return std::nullopt; });
    auto kept = broadcaster.subscribe();
    {
        auto dropped = broadcaster.subscribe();
        auto published = std::make_shared<int>(1);
        broadcaster.broadcast(published);
        EXPECT_EQ(published.use_count(), 4); // here, the latest state and two queues
    }
    // This is a new object with a count of its own; the first one, still waiting in the kept
    // queue, does not add to it. A queue left over from the dropped subscription would make the
    // count 4.
    auto published = std::make_shared<int>(2);
    broadcaster.broadcast(published);
    EXPECT_EQ(published.use_count(), 3); // here, the latest state and the kept queue
    // The first star opens the optional that next() returns, the second the shared pointer in it.
    EXPECT_EQ(**kept.next(std::stop_token()), 1);
    EXPECT_EQ(**kept.next(std::stop_token()), 2);
}

TEST(Broadcaster, SubscribersOutliveTheirBroadcaster) {
    auto broadcaster = std::make_unique<Broadcaster<int>>([] { return std::optional<int>(); });
    auto subscription = broadcaster->subscribe();
    broadcaster->broadcast(1);
    // The queue must live on without the broadcaster: the 1 published before is still delivered,
    // and the next wait can still be stopped.
    broadcaster.reset();
    EXPECT_EQ(subscription.next(std::stop_token()), 1);
    std::stop_source stop;
    // The stop comes a little later, mostly while the next() waits; either way it ends it.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_EQ(subscription.next(stop.get_token()), std::nullopt);
}

// Several publisher threads and two listener threads: every listener sees every state published
// after it subscribed, all listeners in the same order, each publisher's states in its own order.
TEST(Broadcaster, ConcurrentPublishersReachEveryListenerInOneOrder) {
    constexpr int publishers = 4;
    constexpr int perPublisher = 2000;
    Broadcaster<int> broadcaster([] { return std::optional<int>(-1); });
    std::vector<std::vector<int>> seen(2);
    std::vector<Broadcaster<int>::Subscription> subscriptions;
    // Both subscribe before any publisher starts, so each is owed all the states: 4 * 2000
    // published and the initial -1, which makes 8001.
    for (std::size_t i = 0; i < seen.size(); ++i)
        subscriptions.push_back(broadcaster.subscribe());

    std::vector<std::jthread> listeners;
    for (std::size_t i = 0; i < seen.size(); ++i)
        listeners.emplace_back([&, i] {
            // Each listener writes only its own vector, and the vectors are read after the threads
            // are joined, so no lock is needed.
            while (seen[i].size() < publishers * perPublisher + 1)
                seen[i].push_back(*subscriptions[i].next(std::stop_token()));
        });
    {
        std::vector<std::jthread> threads;
        for (int p = 0; p < publishers; ++p)
            threads.emplace_back([&, p] {
                // The number carries its origin: 4500 is state 500 of publisher 2, as 4500 / 2000
                // is 2 and the remainder is 500.
                for (int k = 0; k < perPublisher; ++k)
                    broadcaster.broadcast(p * perPublisher + k);
            });
    }
    // Destroying the jthreads joins them; the publishers were joined at the end of the block
    // above.
    listeners.clear();

    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0].front(), -1);
    // Holds the next number due from each publisher; a state that is lost, repeated or out of turn
    // breaks the count.
    std::vector<int> next(publishers, 0);
    for (std::size_t k = 1; k < seen[0].size(); ++k) {
        const int publisher = seen[0][k] / perPublisher;
        EXPECT_EQ(seen[0][k] % perPublisher, next[publisher]++);
    }
}

// A listener stopped part-way returns from its blocking wait while publishers go on, and
// publishers never wait for a listener.
TEST(Broadcaster, ListenerStoppedPartWay) {
    Broadcaster<int> broadcaster([] { return std::optional<int>(0); });
    std::atomic<int> received = 0;
    std::atomic<bool> finished = false;
    std::jthread listener([&](std::stop_token stop) {
        auto subscription = broadcaster.subscribe();
        // The loop tests whether there is a value, not the value itself, so the initial 0 does not
        // end it.
        while (subscription.next(stop))
            ++received;
        finished = true;
    });
    // Waits until the listener has subscribed and read its initial state; without this the stop
    // could come before it received anything.
    while (received == 0)
        std::this_thread::yield();
    for (int k = 1; k <= 100; ++k)
        broadcaster.broadcast(k);
    listener.request_stop();
    listener.join();
    EXPECT_TRUE(finished);
    EXPECT_GE(received, 1);
    for (int k = 101; k <= 200; ++k)
        broadcaster.broadcast(k);
    // The listener can have read the initial state and the first 100 at most, as its subscription
    // was gone before the second hundred.
    EXPECT_LE(received, 101);
}

} // namespace
