// The progress of a piece of work in units, with child progresses that each stand for a number
// of the parent's units: what transcriptions and hub downloads report to their callers.
// Made with std::make_shared (a child tells its parent through a weak reference); every member
// may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace OndrelCore {

class Progress : public std::enable_shared_from_this<Progress> {
public:
    // The user-information key of a transfer's speed, in bytes per second.
    static constexpr const char* throughputKey = "throughput";

    explicit Progress(std::int64_t totalUnitCount = 0);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t count);
    // The units done, children that finished counted with their pending units.
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t count);

    // `child` stands for `pendingUnitCount` of this progress's units: its fraction counts toward
    // this one's in proportion, and once it finishes those units count as completed here.
    // A child has one parent: adding it to a second one changes nothing.
    void addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount);

    // Completed units, plus each unfinished child's fraction of its pending units, over the
    // total; 0 while the total is 0 or less, at most 1.
    double fractionCompleted() const;
    // Whether a positive total is reached.
    bool isFinished() const;

    void setUserInfo(const std::string& key, double value);
    std::optional<double> userInfo(const std::string& key) const;

private:
    struct Child {
        std::shared_ptr<Progress> progress;
        std::int64_t pendingUnitCount;
    };

    // Called by a child that has just finished.
    void childFinished(const Progress* child);
    // Sets the completed units; tells the parent when that finishes this progress.
    void complete(std::unique_lock<std::mutex>& lock, std::int64_t completed);

    mutable std::mutex mutex_;
    std::int64_t total_;
    std::int64_t completed_ = 0;
    std::vector<Child> children_;
    std::weak_ptr<Progress> parent_;
    std::map<std::string, double> userInfo_;
};

} // namespace OndrelCore
