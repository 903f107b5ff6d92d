// Qt ends the program from inside its event loop, as it does when the display went away (a
// logout), while background work names files as a stop's save does and a finished transcript is
// on the clipboard alone: the transcript is written as at a quit and named for the next start,
// and the program ends with 1, never by a signal, whether the work stops when asked or not (it is
// then left to end with the process).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/ui/SLStore.h"
#include "tests/app/ui/UITestSupport.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::contents;
using TestSupport::entries;

TEST(ExitGuard, AnExitFromInsideQtWritesTheClipboardsTranscriptAndEndsWithoutATeardown) {
    for (const std::string work : {"stopping", "stubborn"}) {
        SCOPED_TRACE(work);
        const TestSupport::TemporaryFolder home;
        const fs::path config = home.path() / ".config";
        const fs::path data = home.path() / ".local/share";
        const auto run = AppTest::runProgram(TestPaths::exitProgram, {TestPaths::exitProgram, work},
                                             {{"HOME", home.path().string()},
                                              {"XDG_CONFIG_HOME", config.string()},
                                              {"XDG_DATA_HOME", data.string()},
                                              {"XDG_CACHE_HOME", home.file(".cache")},
                                              {"QT_QPA_PLATFORM", "offscreen"}});
        EXPECT_EQ(run.status, 1) << run.err;

        const fs::path documents = home.path() / "Documents/Sayloft";
        const auto written = entries(documents);
        ASSERT_EQ(written.size(), 1u) << run.err;
        const fs::path transcript = documents / *written.begin();
        EXPECT_TRUE(written.begin()->starts_with("Transcript ")) << *written.begin();
        EXPECT_EQ(contents(transcript), "words at the exit");
        // The store names it for the next start's panel.
        {
            const UITest::Variable settings("XDG_CONFIG_HOME", config.string());
            EXPECT_EQ(Sayloft::SLStore().takeTranscriptSavedAtQuit(), transcript);
        }
        const std::string trace = contents(data / "sayloft/logs/trace.log");
        EXPECT_NE(
            trace.find("quit — the transcript on the clipboard saved to " + transcript.string()),
            std::string::npos)
            << trace;
        EXPECT_EQ(trace.find("ends with the process") != std::string::npos, work == "stubborn")
            << trace;
    }
}

} // namespace
