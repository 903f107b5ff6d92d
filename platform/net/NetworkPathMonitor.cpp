/*
 * Mirrors the kernel's links and default routes on a worker thread and reports when a usable route
 * appears or goes away. start() stores the handler and launches Worker::run(), which joins the
 * link and route groups before it asks for any dump, so changes made during the dumps arrive too.
 * listen() feeds each message to a RoutingView and, once both dumps are in, passes a changed
 * verdict to deliver(). The mutex covers the handler and the launch; the view belongs to the
 * worker thread alone.
 */
#include "platform/net/NetworkPathMonitor.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace Platform {
namespace {

// A default route as the kernel names it; several may exist, one per output link and metric.
struct DefaultRoute {
    int family = 0;
    std::uint32_t table = 0;
    std::uint32_t priority = 0;
    int outputLink = 0;

    // All four fields form the key in the set of routes, so a removal message has to yield the
    // same four values as the message that added the route.
    auto operator<=>(const DefaultRoute&) const = default;
};

// The kernel's view of links and default routes, kept current from netlink messages.
class RoutingView {
public:
    void clear() {
        linkFlags_.clear();
        routes_.clear();
    }

    // Dump replies and change messages carry the same types and take the same path. Seeing a route
    // twice is harmless because the set holds it once.
    void apply(const nlmsghdr& header) {
        switch (header.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            applyLink(header);
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            applyRoute(header);
            break;
        default:
            break;
        }
    }

    bool satisfied() const {
        for (const DefaultRoute& route : routes_) {
            const auto link = linkFlags_.find(route.outputLink);
            // A route whose link is not known counts as unusable.
            if (link == linkFlags_.end())
                continue;
            const unsigned flags = link->second;
            // IFF_UP is the administrative state and IFF_LOWER_UP the carrier: pulling a cable
            // clears the second and leaves the first.
            if (!(flags & IFF_LOOPBACK) && (flags & IFF_UP) && (flags & IFF_LOWER_UP))
                return true;
        }
        return false;
    }

private:
    void applyLink(const nlmsghdr& header) {
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
        if (header.nlmsg_type == RTM_NEWLINK) {
            // The kernel sends RTM_NEWLINK for changed flags as well as for new links, so the
            // entry is overwritten. A link that is still up keeps its routes.
            linkFlags_[info->ifi_index] = info->ifi_flags;
            if (info->ifi_flags & IFF_UP)
                return;
        } else {
            linkFlags_.erase(info->ifi_index);
        }
        // A link taken down or removed loses its routes, IPv4 ones without a message each.
        std::erase_if(routes_, [&](const DefaultRoute& route) {
            return route.outputLink == info->ifi_index;
        });
    }

    void applyRoute(const nlmsghdr& header) {
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return;
        const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(&header));
        // A destination length of 0 matches every address, which makes the route a default one.
        // Requiring RTN_UNICAST leaves out defaults that only reject or discard, and cloned
        // entries are cached copies.
        if (message->rtm_dst_len != 0 || message->rtm_type != RTN_UNICAST ||
            (message->rtm_flags & RTM_F_CLONED))
            return;
        // The priority stays 0 when the message has no RTA_PRIORITY, on adding and removing alike,
        // so the keys still match.
        DefaultRoute route{.family = message->rtm_family, .table = message->rtm_table};
        std::vector<int> outputLinks;
        int length = static_cast<int>(RTM_PAYLOAD(&header));
        // RTA_NEXT lowers length as it advances, and RTA_OK ends the walk before an attribute that
        // would run past the message.
        for (const rtattr* attribute = RTM_RTA(message); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            const auto payload = RTA_PAYLOAD(attribute);
            switch (attribute->rta_type) {
            case RTA_OIF:
                if (payload >= sizeof(int))
                    outputLinks.push_back(readValue<int>(attribute));
                break;
            case RTA_PRIORITY:
                if (payload >= sizeof(std::uint32_t))
                    route.priority = readValue<std::uint32_t>(attribute);
                break;
            case RTA_TABLE:
                // rtm_table has only eight bits; this attribute carries the full table number and
                // replaces it.
                if (payload >= sizeof(std::uint32_t))
                    route.table = readValue<std::uint32_t>(attribute);
                break;
            case RTA_MULTIPATH:
                addNextHops(attribute, outputLinks);
                break;
            default:
                break;
            }
        }
        // Has to wait until the attributes are read, since RTA_TABLE may have changed the table.
        if (route.table != RT_TABLE_MAIN)
            return;
        // One entry per output link: a multipath route over links 2 and 3 becomes two entries, and
        // losing link 2 leaves the other. A route that names no link stores nothing.
        for (const int link : outputLinks) {
            route.outputLink = link;
            if (header.nlmsg_type == RTM_NEWROUTE)
                routes_.insert(route);
            else
                routes_.erase(route);
        }
    }

    // Callers check the payload's size first; the copy avoids reading a typed value straight out
    // of raw bytes.
    template <typename Value>
    static Value readValue(const rtattr* attribute) {
        Value value;
        std::memcpy(&value, RTA_DATA(attribute), sizeof value);
        return value;
    }

    static void addNextHops(const rtattr* attribute, std::vector<int>& outputLinks) {
        const auto* bytes = static_cast<const unsigned char*>(RTA_DATA(attribute));
        std::size_t left = RTA_PAYLOAD(attribute);
        // Each record's length covers its own nested attributes. With 32 bytes holding two records
        // of 16, the first step leaves 16, and after the second record the step is no longer below
        // what is left, so the walk ends.
        while (left >= sizeof(rtnexthop)) {
            rtnexthop hop;
            std::memcpy(&hop, bytes, sizeof hop);
            // A length of 0 would repeat the same record forever, and one beyond the remaining
            // bytes would lead past the attribute.
            if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left)
                return;
            outputLinks.push_back(hop.rtnh_ifindex);
            const std::size_t step = RTNH_ALIGN(hop.rtnh_len);
            // Rounding up may carry the step past the end, and the unsigned subtraction below
            // would then wrap.
            if (step >= left)
                return;
            bytes += step;
            left -= step;
        }
    }

    std::map<int, unsigned> linkFlags_;
    std::set<DefaultRoute> routes_;
};

} // namespace

struct NetworkPathMonitor::Worker {
    std::mutex mutex;
    UpdateHandler handler;
    int stopEvent = -1;
    std::thread thread;

    // Wakes the thread, joins it, and only then closes the descriptor that poll() is watching.
    // Must not run inside the handler, because a thread cannot join itself.
    ~Worker() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(stopEvent, &one, sizeof one);
            thread.join();
        }
        if (stopEvent >= 0)
            ::close(stopEvent);
    }

    void deliver(const NetworkPath& path) {
        // The copy lets the handler run without the lock, so it may call start() itself. A handler
        // being replaced can therefore still be finishing a call when start() returns.
        UpdateHandler current;
        {
            std::lock_guard lock(mutex);
            current = handler;
        }
        if (current)
            current(path);
    }

    void run() {
        const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (socket < 0)
            return;
        sockaddr_nl address{};
        // nl_pid stays 0, so the kernel assigns the socket's address and several monitors can
        // coexist.
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            listen(socket);
        ::close(socket);
    }

    // Dumps links, then routes, then follows the changes until asked to stop. A lost message
    // (the socket's queue overran) starts the dumps over from an empty view.
    void listen(int socket) {
        RoutingView view;
        // Each request gets a new number, so the end of an abandoned dump is not taken for the end
        // of the current one.
        std::uint32_t sequence = 0;
        // RTM_GETLINK, then RTM_GETROUTE, then 0 once both dumps are complete.
        int pendingDump = RTM_GETLINK;
        int published = -1; // the verdict last delivered, -1 before the first
        if (!requestDump(socket, pendingDump, ++sequence))
            return;
        std::vector<unsigned char> buffer(64 * 1024);
        pollfd watched[2] = {{socket, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        while (true) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Looked at before the socket, so a steady flow of messages cannot delay the stop.
            if (watched[1].revents)
                return;
            // Does not block, which leaves poll() as the one place to wait, where the stop event
            // is heard too.
            const ssize_t received = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (received < 0 && errno == ENOBUFS) {
                view.clear();
                // Makes the next complete view go to the handler even if its verdict is the same
                // as before.
                published = -1;
                pendingDump = RTM_GETLINK;
                if (!requestDump(socket, pendingDump, ++sequence))
                    return;
                continue;
            }
            if (received < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return;
            }
            // The dump in flight ended (DONE), or was refused (an error, for instance while an
            // abandoned one still runs) and is asked for again.
            std::optional<bool> dumpEnded;
            auto length = static_cast<unsigned>(received);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
                 NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                    if (header->nlmsg_seq == sequence && pendingDump != 0)
                        dumpEnded = header->nlmsg_type == NLMSG_DONE;
                    continue;
                }
                view.apply(*header);
            }
            if (dumpEnded) {
                // A refused dump leaves pendingDump as it was, so the same one is requested again
                // below under a new number.
                if (*dumpEnded)
                    pendingDump = pendingDump == RTM_GETLINK ? RTM_GETROUTE : 0;
                if (pendingDump != 0 && !requestDump(socket, pendingDump, ++sequence))
                    return;
            }
            // A view with links but no routes yet would wrongly report that there is no path.
            if (pendingDump != 0)
                continue;
            const bool satisfied = view.satisfied();
            // The starting -1 equals neither 0 nor 1, so the first verdict is delivered whichever
            // it is.
            if (published != static_cast<int>(satisfied)) {
                published = satisfied;
                deliver(NetworkPath{.satisfied = satisfied});
            }
        }
    }

    // Returns only whether the request was sent; the replies come in through listen().
    static bool requestDump(int socket, int type, std::uint32_t sequence) {
        struct {
            nlmsghdr header;
            ifinfomsg body; // the larger of the two requests' bodies; both start with the family
        } request{};
        request.header.nlmsg_len =
            NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(rtmsg));
        request.header.nlmsg_type = static_cast<std::uint16_t>(type);
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = sequence;
        // AF_UNSPEC asks for the routes of both IPv4 and IPv6.
        request.body.ifi_family = AF_UNSPEC;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(socket, &request, request.header.nlmsg_len, 0,
                        reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
    }
};

NetworkPathMonitor::NetworkPathMonitor() : worker_(std::make_unique<Worker>()) {}

// Defined here because destroying the unique_ptr needs the complete Worker type.
NetworkPathMonitor::~NetworkPathMonitor() = default;

void NetworkPathMonitor::start(UpdateHandler handler) {
    // Held to the end, so two simultaneous first calls cannot both start a thread.
    std::lock_guard lock(worker_->mutex);
    worker_->handler = std::move(handler);
    if (worker_->thread.joinable())
        return;
    worker_->stopEvent = ::eventfd(0, EFD_CLOEXEC);
    // Without the event there would be no way to stop a thread, so none is started. The handler
    // stays stored and a later call tries again.
    if (worker_->stopEvent < 0)
        return;
    // The bare pointer stays valid because ~Worker() joins the thread before the members go away.
    worker_->thread = std::thread([worker = worker_.get()] { worker->run(); });
}

} // namespace Platform
