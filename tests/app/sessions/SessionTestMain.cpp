// The sessions' tests run in a QCoreApplication, whose event loop carries the work that other
// threads post to the sessions, in a HOME of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/capture/Trace.h"
#include "platform/sys/System.h"
#include "tests/support/TestHome.h"

int main(int argc, char** argv) {
    // Static, so that it goes after what the process does at its exit (the trace's writer
    // writes its last lines then), not before: nothing is left behind in the temporary folder.
    static const TestSupport::TestHome home;
    testing::InitGoogleMock(&argc, argv);
    // The trace log stays where its first line went for the whole process: in the program's
    // HOME, before a test points HOME at folders of its own, so that the tests that read it find
    // it there whatever ran before them.
    Sayloft::Trace::log("the sessions' tests start");
    const auto trace = Platform::userDataDirectory() / "sayloft" / "logs" / "trace.log";
    while (!std::filesystem::exists(trace))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
