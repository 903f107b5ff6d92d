/*
 * Counts units of work under one mutex per object and passes completion up a tree of progresses.
 * setCompletedUnitCount() and childFinished() end in complete(), which may call the parent's
 * childFinished() and so climb further. A parent owns its unfinished children, while a child
 * refers back weakly, so the two do not keep each other alive.
 */
#include "core/support/Progress.h"

#include <algorithm>

namespace OndrelCore {

namespace {

bool finished(std::int64_t completed, std::int64_t total) {
    // Without the first test, a new progress with 0 of 0 units would count as finished.
    return total > 0 && completed >= total;
}

} // namespace

Progress::Progress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(std::int64_t count) {
    std::unique_lock lock(mutex_);
    const bool wasFinished = finished(completed_, total_);
    total_ = count;
    if (!wasFinished)
        complete(lock, completed_);
}

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t count) {
    std::unique_lock lock(mutex_);
    complete(lock, count);
}

// Expects the lock to be held, and releases it before calling the parent, so the climb never holds
// two of these mutexes at once.
void Progress::complete(std::unique_lock<std::mutex>& lock, std::int64_t completed) {
    const bool wasFinished = finished(completed_, total_);
    completed_ = completed;
    if (wasFinished || !finished(completed_, total_))
        return;
    const auto parent = parent_.lock();
    lock.unlock();
    if (parent)
        parent->childFinished(this);
}

void Progress::addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount) {
    if (!child || child.get() == this)
        return;
    {
        std::lock_guard childLock(child->mutex_);
        // A child whose former parent has been destroyed may be added again.
        if (!child->parent_.expired())
            return;
        child->parent_ = weak_from_this();
    }
    {
        std::lock_guard lock(mutex_);
        children_.push_back({child, pendingUnitCount});
    }
    // A child that finished before it was listed here has not told us.
    if (child->isFinished())
        childFinished(child.get());
}

void Progress::childFinished(const Progress* child) {
    std::unique_lock lock(mutex_);
    const auto it = std::find_if(children_.begin(), children_.end(),
                                 [&](const Child& entry) { return entry.progress.get() == child; });
    // Both addChild() and the finishing child may report the same completion; the second finds the
    // entry erased, so the pending units count once.
    if (it == children_.end())
        return;
    const auto pending = it->pendingUnitCount;
    children_.erase(it);
    complete(lock, completed_ + pending);
}

double Progress::fractionCompleted() const {
    std::vector<Child> children;
    std::int64_t total = 0;
    double done = 0;
    {
        // One consistent copy lets the children be queried without holding this lock. A child that
        // finishes meanwhile adds its full share through the copy, not twice. With 4 of 10 units
        // done and a half-finished child worth 4, the result is (4 + 2) / 10 = 0.6.
        std::lock_guard lock(mutex_);
        children = children_;
        total = total_;
        done = static_cast<double>(completed_);
    }
    if (total <= 0)
        return 0;
    for (const auto& child : children)
        done += child.progress->fractionCompleted() * static_cast<double>(child.pendingUnitCount);
    return std::clamp(done / static_cast<double>(total), 0.0, 1.0);
}

bool Progress::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished(completed_, total_);
}

void Progress::setUserInfo(const std::string& key, double value) {
    std::lock_guard lock(mutex_);
    userInfo_[key] = value;
}

std::optional<double> Progress::userInfo(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = userInfo_.find(key);
    return it == userInfo_.end() ? std::nullopt : std::optional(it->second);
}

} // namespace OndrelCore
