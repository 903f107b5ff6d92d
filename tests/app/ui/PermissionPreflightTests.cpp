#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/ui/PermissionPreflight.h"
#include "platform/audio/SoundServer.h"
#include "tests/app/ui/UITestSupport.h"

using namespace Sayloft;
using Permissions = std::vector<RequiredPermission>;

namespace {

using UITest::Variable;

TEST(PermissionPreflight, WithoutASoundServerTheMicrophoneComesFirst) {
    const Variable server("PULSE_SERVER", "unix:/nonexistent");
    EXPECT_EQ(PermissionPreflight::probe(false).missing,
              Permissions{RequiredPermission::microphone});
    // With true the probe also reports screen recording, after the microphone. The list stands in
    // parentheses because the macro would take the comma between the braces as one between its
    // arguments.
    EXPECT_EQ(PermissionPreflight::probe(true).missing,
              (Permissions{RequiredPermission::microphone, RequiredPermission::screenRecording}));
    EXPECT_FALSE(PermissionPreflight::requestMicrophone());
    EXPECT_EQ(rawValue(RequiredPermission::microphone), "microphone");
    EXPECT_EQ(rawValue(RequiredPermission::screenRecording), "screenRecording");
}

TEST(PermissionPreflightWithServer, NothingIsMissingWhenTheServerAnswers) {
    const char* state = std::getenv("SAYLOFT_SOUND_SERVER");
    if (!state)
        GTEST_SKIP() << "needs the tests' sound server: run it through ctest";
    std::string folder;
    // The variable names a file whose first line is the server's folder. An unreadable or empty
    // file leaves the string empty, which the next check reports.
    std::getline(std::ifstream(state), folder);
    ASSERT_FALSE(folder.empty()) << "the sound server did not start: " << state;
    const Variable server("PULSE_SERVER", "unix:" + folder + "/runtime/native");
    EXPECT_EQ(PermissionPreflight::probe(false), PermissionState{});
    EXPECT_EQ(PermissionPreflight::probe(true), PermissionState{});
    EXPECT_TRUE(PermissionPreflight::requestMicrophone());
}

// A server that takes the connection and never answers costs the probe no more than the sound
// server's connect deadline, so the GUI thread that asks is held that long at most.
TEST(PermissionPreflight, AServerThatNeverAnswersHoldsTheProbeNoLongerThanTheConnectDeadline) {
    QTemporaryDir folder;
    const std::string socketPath = folder.filePath("silent").toStdString();
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that one byte is left for the closing zero: copy() writes none, and the
    // zeroed address supplies it.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The system completes connections to a listening socket by itself. As accept() is not called,
    // the client gets through and then waits for an answer.
    ASSERT_EQ(listen(listener, 16), 0);
    const Variable server("PULSE_SERVER", "unix:" + socketPath);
    // Three seconds of slack for a busy machine: a deadline of 5 seconds, for example, would allow
    // less than 8. Each call is timed on its own.
    const auto limit = Platform::SoundServer::connectDeadline() + std::chrono::seconds(3);
    const auto timed = [&](const auto& body) {
        const auto start = std::chrono::steady_clock::now();
        body();
        EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
    };
    timed([] {
        EXPECT_EQ(
            PermissionPreflight::probe(true).missing,
            (Permissions{RequiredPermission::microphone, RequiredPermission::screenRecording}));
    });
    timed([] { EXPECT_FALSE(PermissionPreflight::requestMicrophone()); });
    // Closed only after both calls, since without the listener they would be refused at once and
    // not have to wait.
    close(listener);
}

// The settings start pavucontrol when it is on PATH, on the matching tab, and else say that it is
// not installed.
TEST(PermissionPreflight, TheSettingsOpenTheSoundSettingsWhenInstalled) {
    // Lives outside the inner block, so its record can still be read at the end to show that the
    // calls without it on PATH added no line.
    const UITest::StandInProgram pavucontrol("pavucontrol");
    {
        const Variable path("PATH", pavucontrol.folder());
        PermissionPreflight::openMicrophoneSettings();
        EXPECT_EQ(pavucontrol.record(1), "--tab=4\n");
        PermissionPreflight::openScreenRecordingSettings();
        EXPECT_EQ(pavucontrol.record(2), "--tab=4\n--tab=2\n");
    }
    TestSupport::TemporaryFolder empty;
    const Variable path("PATH", empty.path().string());
    for (auto open : {PermissionPreflight::openMicrophoneSettings,
                      PermissionPreflight::openScreenRecordingSettings}) {
        try {
            open();
            // Reached only when open() returned without throwing.
            ADD_FAILURE() << "no error without pavucontrol";
        } catch (const SoundSettingsError& error) {
            EXPECT_STREQ(error.what(), "No sound settings program is installed (pavucontrol).");
        }
    }
    EXPECT_EQ(pavucontrol.record(0), "--tab=4\n--tab=2\n")
        << "nothing is started without pavucontrol";
}

} // namespace
