// The sessions' tests run in a QCoreApplication, whose event loop carries the work that other
// threads post to the sessions, in a HOME of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/TestHome.h"

int main(int argc, char** argv) {
    // Static, so that it goes after what the process does at its exit (the trace's writer
    // writes its last lines then), not before: nothing is left behind in the temporary folder.
    static const TestSupport::TestHome home;
    testing::InitGoogleMock(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
