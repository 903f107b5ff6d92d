// The tests of this folder run in a QApplication on Qt's xcb platform, on an X display of the
// program's own (XDisplay.h) without a session bus, in a HOME of their own; each test starts from
// empty folders and settings of its own. Listing the tests needs no display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <optional>

#include "tests/app/ui/UITestSupport.h"
#include "tests/app/ui/xcb/XDisplay.h"
#include "tests/support/TestHome.h"

int main(int argc, char** argv) {
    // Static, so that it goes after what the process does at its exit (the trace's writer
    // writes its last lines then), not before: nothing is left behind in the temporary folder.
    static const TestSupport::TestHome home;
    testing::InitGoogleMock(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    const XcbTest::XDisplay display;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus: with a display and no bus address, libdbus would launch a bus for the
    // display, which the tests do not want, and keep memory it never frees.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sayloft-test-bus", 1);
    QApplication application(argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new UITest::FoldersOfItsOwn);
    return RUN_ALL_TESTS();
}
