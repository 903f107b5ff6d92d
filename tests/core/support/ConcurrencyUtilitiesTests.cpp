/*
 * Exercises the locking and ownership rules of the small concurrency helpers: release on a throw,
 * whole reads under contention, independent copies, weak holding and flags kept per request. Each
 * test builds its own objects, so none relies on another's state or order. Only the torn-value
 * test starts threads; the rest check their rules on one thread.
 */
#include "core/support/ConcurrencyUtilities.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace OndrelCore;

TEST(UnfairLock, ThrowingBodyReleasesTheLock) {
    UnfairLock lock;
    EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("body"); }),
                 std::runtime_error);
    // This second call needs the same lock, so it gets to return 7 because unwinding gave the lock
    // back.
    EXPECT_EQ(lock.withLock([] { return 7; }), 7);
}

TEST(PropertyLock, ConcurrentReadersNeverSeeATornValue) {
    // Each written string is one letter repeated: a reader that sees two letters saw a tear.
    PropertyLock<std::string> property(std::string(4096, 'a'));
    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    std::vector<std::jthread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            // The length runs from 1024 to 4096 in steps of 512 while the letter changes too, so a
            // torn read could mix sizes as well as letters. No string is empty, which keeps
            // front() valid in the readers.
            for (int i = 0; i < 2000; ++i)
                property.set(
                    std::string(1024 + (i % 7) * 512, static_cast<char>('a' + (i + w) % 26)));
        });
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([&] {
            while (!done) {
                const auto value = property.get();
                if (value.find_first_not_of(value.front()) != std::string::npos)
                    ++torn;
            }
        });
    threads[0].join();
    threads[1].join();
    // Order matters here. The writers, threads 0 and 1, are joined first, then the flag stops the
    // readers, and clear() joins them before torn is read.
    done = true;
    threads.clear();
    EXPECT_EQ(torn, 0);
}

TEST(PropertyLock, ModifyAndCopies) {
    PropertyLock<std::vector<int>> property(std::vector<int>{1});
    property.modify([](auto& values) { values.push_back(2); });
    EXPECT_EQ(property.get(), (std::vector<int>{1, 2}));
    auto copy = property;
    copy.set({9});
    EXPECT_EQ(property.get(), (std::vector<int>{1, 2}));
}

TEST(PropertyLock, EncodesAsTheBareValue) {
    struct Record {
        PropertyLock<std::string> text;
        PropertyLock<std::vector<int>> tokens;
    };
    Record record{std::string("hello"), std::vector<int>{1, 2}};
    const nlohmann::json json{{"text", record.text}, {"tokens", record.tokens}};
    EXPECT_EQ(json.dump(), R"({"text":"hello","tokens":[1,2]})");
    EXPECT_EQ(json.at("text").get<PropertyLock<std::string>>().get(), "hello");
    EXPECT_THROW(nlohmann::json(3).get<PropertyLock<std::string>>(), nlohmann::json::exception);
}

TEST(WeakSendableWrapper, NeverKeepsItsObjectAlive) {
    EXPECT_EQ(WeakSendableWrapper<int>().value(), nullptr);
    auto object = std::make_shared<int>(5);
    WeakSendableWrapper<int> box(object);
    EXPECT_EQ(*box.value(), 5);
    object.reset();
    EXPECT_EQ(box.value(), nullptr);
    auto other = std::make_shared<int>(6);
    box.setValue(other);
    EXPECT_EQ(*box.value(), 6);
}

TEST(EarlyStopActor, FlagsPerRequest) {
    EarlyStopActor actor;
    const auto a = UUID::make();
    const auto b = UUID::make();
    ASSERT_NE(a, b);
    actor.set(true, a);
    EXPECT_TRUE(actor.get(a));
    EXPECT_FALSE(actor.get(b));
    actor.set(false, a);
    EXPECT_FALSE(actor.get(a));
    // remove returns the flag it took out, or nullopt if there was none. get answers false in both
    // cases.
    EXPECT_EQ(actor.remove(a), false);
    EXPECT_FALSE(actor.get(a));
    EXPECT_EQ(actor.remove(a), std::nullopt);
}

TEST(ConcurrencyUtilities, ActiveProcessorCount) {
    EXPECT_GE(ConcurrencyUtilities::activeProcessorCount(), 1);
}
