// The X server ends alone, as at a logout without a session manager, while the program waits in
// its event loop with a finished transcript on the clipboard alone (helper/DisplayEndProgram.cpp),
// on a display of the round's own. However the end reaches the program, the clipboard lost as the
// server closes its clients or the connection broken first, the transcript is written as at a
// quit, traced and named for the next start, and the program ends with Qt's 1 (or 0), never by a
// signal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/ui/SLStore.h"
#include "tests/app/ui/UITestSupport.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::contents;

// Which comes first differs from end to end; the clipboard's loss came first in about one end in
// five: 24 rounds all miss it less than once in a hundred runs.
TEST(DisplayEnd, TheClipboardsTranscriptIsWrittenWhenTheXServerEnds) {
    for (int round = 1; round <= 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const TestSupport::TemporaryFolder home;
        const fs::path config = home.path() / ".config";
        const fs::path data = home.path() / ".local/share";
        const UITest::XServer display;
        const std::string program = TestPaths::displayEndProgram;
        const auto run = AppTest::runProgram(
            program, {program, std::to_string(display.pid())},
            {{"HOME", home.path().string()},
             {"XDG_CONFIG_HOME", config.string()},
             {"XDG_DATA_HOME", data.string()},
             {"XDG_CACHE_HOME", home.file(".cache")},
             {"QT_QPA_PLATFORM", "xcb"},
             {"DISPLAY", display.display()},
             {"XAUTHORITY", display.authority()},
             // No session bus, as the test program has none (XcbTestMain.cpp).
             {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")}});
        ASSERT_TRUE(run.status == 1 || run.status == 0) << run.status << '\n' << run.err;

        ASSERT_TRUE(fs::is_directory(home.path() / "Documents/Sayloft"))
            << "nothing written; the program said:\n"
            << run.err;
        const auto [transcript, words] = UITest::onlyTranscript(home);
        EXPECT_EQ(words, "words at the display's end") << run.err;
        EXPECT_EQ(UITest::savedAtQuit(home, Sayloft::QuitTranscript::clipboard), transcript);
        const std::string trace = contents(data / "sayloft/logs/trace.log");
        EXPECT_NE(
            trace.find("quit — the transcript on the clipboard saved to " + transcript.string()),
            std::string::npos)
            << trace;
    }
}

} // namespace
