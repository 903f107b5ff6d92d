/*
 * Passes path updates from the platform monitor into a mutex-guarded copy, from which the
 * connectivity queries and the offline decision read. shared() starts the monitor before handing
 * it out, so its callers need no start call of their own.
 */
#include "core/hub/NetworkMonitor.h"

#include <cstdlib>
#include <cstring>

namespace OndrelCore {

void NetworkStateActor::update(const Platform::NetworkPath& path) {
    std::lock_guard lock(mutex_);
    path_ = path;
}

bool NetworkStateActor::isConnected() const {
    std::lock_guard lock(mutex_);
    return path_.satisfied;
}

bool NetworkStateActor::isExpensive() const {
    std::lock_guard lock(mutex_);
    return path_.isExpensive;
}

bool NetworkStateActor::isConstrained() const {
    std::lock_guard lock(mutex_);
    return path_.isConstrained;
}

bool NetworkStateActor::shouldUseOfflineMode() const {
    const char* disabled = std::getenv("CI_DISABLE_NETWORK_MONITOR");
    if (disabled && std::strcmp(disabled, "1") == 0)
        return false;
    // isConnected() takes the lock itself; holding mutex_ here as well would lock a non-recursive
    // mutex twice.
    return !isConnected();
}

NetworkMonitor& NetworkMonitor::shared() {
    // Never destroyed: the monitor's thread may run until the process ends.
    static NetworkMonitor* const monitor = [] {
        auto* created = new NetworkMonitor();
        created->startMonitoring();
        return created;
    }();
    return *monitor;
}

NetworkMonitor::NetworkMonitor() = default;

void NetworkMonitor::startMonitoring() {
    monitor_.start([this](const Platform::NetworkPath& path) { state_.update(path); });
}

} // namespace OndrelCore
