// An X display of the test program's own, and another program on it. GUI thread only.
#pragma once

#include <string>
#include <thread>

#include "tests/app/ui/UITestSupport.h"

namespace XcbTest {

// The test program's display: an X server of its own (UITest::XServer) whose DISPLAY and
// XAUTHORITY it sets for as long as it lives. Made before anything of the program runs a thread.
class XDisplay {
public:
    XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

private:
    UITest::XServer server_;
};

// Another client of the display that takes the clipboard with `text`, as another program's copy
// does: a thread of its own answers every request for the clipboard's content with it. It gives
// the clipboard up when it goes.
class OtherProgram {
public:
    explicit OtherProgram(std::string text = "another program's copy");
    ~OtherProgram();
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

private:
    void answer();

    void* display_; // Xlib's Display, kept out of sight: its header's macros clash with Qt's
    const std::string text_;
    int stop_ = -1; // an eventfd that ends the thread
    std::thread thread_;
};

} // namespace XcbTest
