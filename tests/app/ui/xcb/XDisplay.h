// An X display of the test program's own, and another program on it. GUI thread only.
#pragma once

#include <string>

#include "tests/support/TemporaryFolder.h"

namespace XcbTest {

// Xvfb on a display that nothing else on the machine can take or break: it listens on its
// abstract socket alone and never resets, and clients prove themselves with a cookie of its own.
// Sets DISPLAY and XAUTHORITY for as long as it lives; ends with the test program, even one that
// crashed. Made before anything of the program runs a thread.
class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

private:
    TestSupport::TemporaryFolder folder_;
    int pid_ = -1;
};

// Another client of the display that takes the clipboard, as another program's copy does, and
// gives it up when it goes.
class OtherProgram {
public:
    OtherProgram();
    ~OtherProgram();
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

private:
    void* display_; // Xlib's Display, kept out of sight: its header's macros clash with Qt's
};

} // namespace XcbTest
