// Progress: units, children weighed by their pending units, finishing, and concurrent updates.
#include "core/support/Progress.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using OndrelCore::Progress;

TEST(Progress, FractionIsCompletedUnitsPlusUnfinishedChildrenOverTheTotal) {
    const auto overall = std::make_shared<Progress>(4);
    EXPECT_EQ(overall->fractionCompleted(), 0.0);
    std::vector<std::shared_ptr<Progress>> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(std::make_shared<Progress>(100));
        overall->addChild(files.back(), 1);
    }
    // Half of a child that holds 1 of 4 units: 0.5 * 1 / 4 = 0.125.
    files[0]->setCompletedUnitCount(50);
    EXPECT_DOUBLE_EQ(overall->fractionCompleted(), 0.125);
    // Once finished, the child's share moves into the completed count and must not be added a
    // second time as a fraction: 1 / 4 = 0.25.
    files[0]->setCompletedUnitCount(100);
    EXPECT_DOUBLE_EQ(overall->fractionCompleted(), 0.25);
    EXPECT_EQ(overall->completedUnitCount(), 1); // a finished child counts its pending units
    EXPECT_FALSE(overall->isFinished());
    for (int i = 1; i < 4; ++i)
        files[i]->setCompletedUnitCount(100);
    EXPECT_TRUE(overall->isFinished());
    EXPECT_DOUBLE_EQ(overall->fractionCompleted(), 1.0);
}

TEST(Progress, EdgeCases) {
    const auto empty = std::make_shared<Progress>();
    // With a total of 0 the fraction is defined as 0, not the result of dividing by zero.
    EXPECT_EQ(empty->fractionCompleted(), 0.0);
    EXPECT_FALSE(empty->isFinished()); // a total of 0 is never reached

    const auto over = std::make_shared<Progress>(2);
    // 5 of 2 units would be 2.5; the fraction is capped at 1.
    over->setCompletedUnitCount(5);
    EXPECT_EQ(over->fractionCompleted(), 1.0);

    // A child that finished before it was added counts at once; a second parent is refused.
    const auto parent = std::make_shared<Progress>(2);
    const auto done = std::make_shared<Progress>(1);
    done->setCompletedUnitCount(1);
    parent->addChild(done, 1);
    EXPECT_EQ(parent->completedUnitCount(), 1);
    const auto other = std::make_shared<Progress>(1);
    // The refusal is silent: nothing is thrown, and the finished child adds nothing to this second
    // parent.
    other->addChild(done, 1);
    EXPECT_EQ(other->completedUnitCount(), 0);

    // Finishing propagates through grandparents; raising a total reopens a progress.
    const auto root = std::make_shared<Progress>(1);
    const auto middle = std::make_shared<Progress>(1);
    const auto leaf = std::make_shared<Progress>(10);
    root->addChild(middle, 1);
    middle->addChild(leaf, 1);
    // Finishing the leaf completes the single unit of middle, which in turn completes the single
    // unit of root.
    leaf->setCompletedUnitCount(10);
    EXPECT_TRUE(root->isFinished());
    // The completed unit is kept when the total grows, so the fraction drops from 1 to 1 / 2.
    root->setTotalUnitCount(2);
    EXPECT_FALSE(root->isFinished());
    EXPECT_DOUBLE_EQ(root->fractionCompleted(), 0.5);
}

TEST(Progress, UserInformation) {
    Progress progress;
    // A key that was never set gives an empty result.
    EXPECT_FALSE(progress.userInfo(Progress::throughputKey));
    progress.setUserInfo(Progress::throughputKey, 1e6);
    EXPECT_EQ(progress.userInfo(Progress::throughputKey), 1e6);
}

TEST(Progress, ChildrenFinishingOnManyThreadsAreEachCountedOnce) {
    constexpr int children = 64;
    const auto overall = std::make_shared<Progress>(children);
    std::vector<std::jthread> threads;
    for (int i = 0; i < children; ++i) {
        const auto child = std::make_shared<Progress>(10);
        // Capturing the shared pointer by value keeps the child alive after this loop iteration
        // ends.
        threads.emplace_back([child] {
            for (int unit = 1; unit <= 10; ++unit)
                child->setCompletedUnitCount(unit);
        });
        // The thread is already running, so the child may finish before, during or after it is
        // added. Whichever happens, it must credit its parent with exactly one unit; a lost or
        // doubled credit would show in the final count.
        overall->addChild(child, 1);
        (void)overall->fractionCompleted();
    }
    // Destroying a jthread joins it, so the updates are done before the totals are checked.
    threads.clear();
    EXPECT_EQ(overall->completedUnitCount(), children);
    EXPECT_TRUE(overall->isFinished());
}
