// Watches the kernel's links and routes over a NETLINK_ROUTE socket and tells whether the
// machine has a usable path to the network: a default route through a link that is not the
// loopback, is up and has carrier. One thread per monitor delivers the updates; start(), the
// destructor and the readers may be called from any thread.
#pragma once

#include <functional>
#include <memory>

namespace Platform {

struct NetworkPath {
    bool satisfied = true;
    bool isExpensive = false;
    bool isConstrained = false;
};

class NetworkPathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;

    NetworkPathMonitor();
    ~NetworkPathMonitor();
    NetworkPathMonitor(const NetworkPathMonitor&) = delete;
    NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

    // Installs the handler, which the monitor's thread calls after the first full view of links
    // and routes and after every change of the verdict. The first call starts the thread; later
    // calls only replace the handler. A socket that cannot be opened leaves the monitor silent.
    void start(UpdateHandler handler);

private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

} // namespace Platform
