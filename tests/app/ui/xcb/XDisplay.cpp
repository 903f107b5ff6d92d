/*
 * Starts an X server for the test program and plays a second client on it that owns the clipboard.
 * Both constructors throw when their display cannot be had. The second client connects and takes
 * the clipboard on the calling thread, then hands the connection to a thread that answers
 * requests. Its destructor stops and joins that thread before it closes the connection, so two
 * threads never use the connection at once.
 */
#include "tests/app/ui/xcb/XDisplay.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace XcbTest {

XDisplay::XDisplay() {
    if (server_.display().empty())
        throw std::runtime_error("Xvfb did not start");
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    ::setenv("XAUTHORITY", server_.authority().c_str(), 1);
}

OtherProgram::OtherProgram(std::string text)
    : display_(XOpenDisplay(nullptr)), text_(std::move(text)) {
    if (!display_)
        throw std::runtime_error("the other program cannot open the display");
    auto* display = static_cast<Display*>(display_);
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window, CurrentTime);
    // Waits until the server has handled the requests above, so that the clipboard has changed
    // hands before the constructor returns.
    XSync(display, False);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { answer(); });
}

OtherProgram::~OtherProgram() {
    const std::uint64_t one = 1;
    // The thread polls without a time limit, so a wake-up that failed would leave the join below
    // waiting for ever.
    if (::write(stop_, &one, sizeof one) != sizeof one)
        std::abort();
    thread_.join();
    ::close(stop_);
    XCloseDisplay(static_cast<Display*>(display_));
}

// Gives the text as UTF-8 or Latin-1, and names those two when asked which it can give.
void OtherProgram::answer() {
    auto* display = static_cast<Display*>(display_);
    const Atom targets = XInternAtom(display, "TARGETS", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (;;) {
        // Xlib may already have read events into its own queue, where a poll of the socket does
        // not see them, so the queue is emptied before each wait.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != SelectionRequest)
                continue;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = request.requestor;
            reply.selection = request.selection;
            reply.target = request.target;
            reply.time = request.time;
            // An old client may name no property; the target's atom then serves as the property,
            // as the ICCCM has it.
            const Atom property = request.property != None ? request.property : request.target;
            if (request.target == targets) {
                const Atom offered[] = {targets, utf8, XA_STRING};
                // With format 32 Xlib expects an array of C longs, which Atom is, even where a
                // long has 64 bits.
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 3);
                reply.property = property;
            } else if (request.target == utf8 || request.target == XA_STRING) {
                XChangeProperty(display, request.requestor, property, request.target, 8,
                                PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text_.data()),
                                static_cast<int>(text_.size()));
                reply.property = property;
            }
            // For any other target the reply's property is still None, which tells the requestor
            // that the conversion was refused.
            XSendEvent(display, request.requestor, False, NoEventMask,
                       reinterpret_cast<XEvent*>(&reply));
            XFlush(display);
        }
        pollfd fds[] = {{ConnectionNumber(display), POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
    }
}

} // namespace XcbTest
