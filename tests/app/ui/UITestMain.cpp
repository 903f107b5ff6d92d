// The interface's tests run in a QApplication on Qt's offscreen platform, in a HOME of their own,
// so that settings never touch the user's; each test starts from empty folders and settings of its
// own, whatever ran before it in the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>

#include <csignal>
#include <cstdlib>

#include "tests/app/ui/UITestSupport.h"
#include "tests/support/TestHome.h"

int main(int argc, char** argv) {
    // Static, so that it goes after what the process does at its exit (the trace's writer
    // writes its last lines then), not before: nothing is left behind in the temporary folder.
    static const TestSupport::TestHome home;
    testing::InitGoogleMock(&argc, argv);
    // The interrupt and the hang-up come to the tests as to a program started from a terminal,
    // also in a run started with them ignored (a shell's background job, nohup).
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new UITest::FoldersOfItsOwn);
    return RUN_ALL_TESTS();
}
