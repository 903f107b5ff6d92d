#include "tests/app/ui/xcb/XDisplay.h"

#include <cstdlib>
#include <stdexcept>

#include <X11/Xlib.h>

namespace XcbTest {

XDisplay::XDisplay() {
    if (server_.display().empty())
        throw std::runtime_error("Xvfb did not start");
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    ::setenv("XAUTHORITY", server_.authority().c_str(), 1);
}

OtherProgram::OtherProgram() : display_(XOpenDisplay(nullptr)) {
    if (!display_)
        throw std::runtime_error("the other program cannot open the display");
    auto* display = static_cast<Display*>(display_);
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window, CurrentTime);
    XSync(display, False);
}

OtherProgram::~OtherProgram() {
    XCloseDisplay(static_cast<Display*>(display_));
}

} // namespace XcbTest
