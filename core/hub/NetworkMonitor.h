// The hub client's view of the network: one process-wide monitor of the kernel's links and
// routes, whose last verdict decides whether a snapshot works offline. Every member may be
// called from any thread.
#pragma once

#include <mutex>

#include "platform/net/NetworkPathMonitor.h"

namespace OndrelCore {

// The last known network path. Before the first update the machine counts as connected.
class NetworkStateActor {
public:
    void update(const Platform::NetworkPath& path);

    bool isConnected() const;
    bool isExpensive() const;
    bool isConstrained() const;

    // False when CI_DISABLE_NETWORK_MONITOR is exactly "1"; otherwise whether the last known
    // path is unusable.
    bool shouldUseOfflineMode() const;

private:
    mutable std::mutex mutex_;
    Platform::NetworkPath path_;
};

class NetworkMonitor {
public:
    // Created and started on first use; lives until the process ends.
    static NetworkMonitor& shared();

    // Installs the update handler again; the monitor keeps running on its one thread.
    void startMonitoring();

    NetworkStateActor& state() { return state_; }

private:
    NetworkMonitor();

    NetworkStateActor state_;
    Platform::NetworkPathMonitor monitor_;
};

} // namespace OndrelCore
