// Quitting while a recording runs: the application's event loop runs for real, the session's stop
// is the test's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/capture/SystemAudioCoordinator.h"
#include "app/sessions/TranscriptSaver.h"
#include "app/ui/ClipboardPasteboard.h"
#include "app/ui/QuitGuard.h"
#include "app/ui/SLStore.h"
#include "app/ui/TerminationSignals.h"
#include "tests/app/ui/UITestSupport.h"
#include "tests/support/TemporaryFolder.h"

using namespace Sayloft;

namespace {

class TestSession : public LiveTranscriptionSession {
public:
    TestSession() : LiveTranscriptionSession(LiveCaptureConfig{}, RecordingMode::live) {}
    using LiveTranscriptionSession::setDidFinish;
};

// A session whose running transcript the test writes.
class SpokenSession : public LiveTranscriptionSession {
public:
    using LiveTranscriptionSession::LiveTranscriptionSession;
    using LiveTranscriptionSession::setLiveTranscript;
};

class QuitGuardTest : public ::testing::Test {
protected:
    // Runs the event loop after `ask` has asked to quit; true when the loop ended by that quit
    // (a watchdog ends it otherwise).
    template <typename Ask>
    bool quitsAfter(Ask ask) {
        QTimer::singleShot(0, ask);
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        watchdog.start(20000);
        return QApplication::exec() == 0;
    }

    SLStore store;
    int stops = 0;
    // Stops like a session does: after a while it has delivered, then it calls back.
    QuitGuard guard{
        store,
        [this](LiveTranscriptionSession& session, LiveTranscriptionSession::Completion done) {
            ++stops;
            QTimer::singleShot(50, &session, [&session, done] {
                static_cast<TestSession&>(session).setDidFinish(true);
                done(nullptr);
            });
        },
        std::make_shared<ClipboardPasteboard>()};
};

TEST_F(QuitGuardTest, WithoutAnUnfinishedSessionTheQuitGoesAhead) {
    EXPECT_TRUE(quitsAfter([] { QCoreApplication::quit(); }));
    auto finished = std::make_shared<TestSession>();
    finished->setDidFinish(true);
    store.setActiveSession(finished);
    EXPECT_TRUE(quitsAfter([] { QCoreApplication::quit(); }));
    EXPECT_EQ(stops, 0);
}

TEST_F(QuitGuardTest, AQuitWaitsUntilTheRecordingIsStoppedAndDelivered) {
    auto session = std::make_shared<TestSession>();
    store.setActiveSession(session);
    bool finishedBeforeQuit = false;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit,
                     [&] { finishedBeforeQuit = session->didFinish(); });
    // Asked three times: one stop.
    EXPECT_TRUE(quitsAfter([] {
        QCoreApplication::quit();
        QCoreApplication::quit();
        QTimer::singleShot(10, [] { QCoreApplication::quit(); });
    }));
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(finishedBeforeQuit);
    QObject::disconnect(qApp, &QCoreApplication::aboutToQuit, nullptr, nullptr);
}

TEST_F(QuitGuardTest, AStopAlreadyUnderWayIsAwaitedThroughTheSessionsEnd) {
    auto session = std::make_shared<TestSession>();
    store.setActiveSession(session);
    // This stop never calls back, as a second stop() of a session does not.
    QuitGuard silent(
        store,
        [&](LiveTranscriptionSession&, LiveTranscriptionSession::Completion) {
            QTimer::singleShot(50, session.get(), [&] { session->setDidFinish(true); });
        },
        std::make_shared<ClipboardPasteboard>());
    EXPECT_TRUE(quitsAfter([] { QCoreApplication::quit(); }));
    EXPECT_TRUE(session->didFinish());
}

// The window's own stop runs when the quit comes, and then fails (the capture is gone): the quit
// still ends the program once the session delivered what it had, and so does every later one.
TEST_F(QuitGuardTest, AQuitDuringAStopThatFailsStillEndsTheProgram) {
    SystemAudioCoordinator nothingRecorded;
    for (int quit = 0; quit < 2; ++quit) {
        SCOPED_TRACE(quit);
        auto session = std::make_shared<LiveTranscriptionSession>(
            LiveCaptureConfig{.source = AppAudioSource::allApps()}, RecordingMode::live,
            LiveTranscriptionSession::Services{
                .engine = nullptr, .coordinator = &nothingRecorded, .pasteboard = nullptr});
        store.setActiveSession(session);
        const QuitGuard real(
            store,
            [](LiveTranscriptionSession& stopping, LiveTranscriptionSession::Completion done) {
                stopping.stop(std::move(done));
            },
            std::make_shared<ClipboardPasteboard>());
        int windowStops = 0;
        EXPECT_TRUE(quitsAfter([&] {
            session->stop([&](std::exception_ptr error) { windowStops += error ? 1 : 0; });
            QCoreApplication::quit();
        }));
        EXPECT_EQ(windowStops, 1);
        EXPECT_TRUE(session->didFinish());
        EXPECT_EQ(session->statusMessage(), "No speech detected.");
        EXPECT_TRUE(quitsAfter([] { QCoreApplication::quit(); }));
    }
}

TEST_F(QuitGuardTest, TerminationSignalsQuitThroughTheGuard) {
    TerminationSignals::quitOnTerminationSignals();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        auto session = std::make_shared<TestSession>();
        store.setActiveSession(session);
        const int before = stops;
        EXPECT_TRUE(quitsAfter([signal] { std::raise(signal); })) << signal;
        EXPECT_EQ(stops, before + 1);
        EXPECT_TRUE(session->didFinish());
    }
}

// A quit that has a running session deliver its transcript, while transcripts are not saved to
// files, writes it to one through the clipboard's road, which the store keeps for the next start
// to tell of, once, also when the user's own stop was under way; with saving on, the session's
// own file holds it and nothing is kept.
TEST_F(QuitGuardTest, ATranscriptThatOnlyTheQuitSavedIsKeptForTheNextStart) {
    SystemAudioCoordinator nothingRecorded;
    for (const auto& [saveToFile, userStop] :
         {std::pair{false, false}, {true, false}, {false, true}}) {
        SCOPED_TRACE(std::string(saveToFile ? "saving on" : "saving off") +
                     (userStop ? ", the user's stop under way" : ""));
        const auto clipboard = std::make_shared<ClipboardPasteboard>();
        auto session = std::make_shared<SpokenSession>(
            LiveCaptureConfig{.source = AppAudioSource::allApps(), .saveToFile = saveToFile},
            RecordingMode::live,
            LiveTranscriptionSession::Services{
                .engine = nullptr, .coordinator = &nothingRecorded, .pasteboard = clipboard});
        session->setLiveTranscript(QStringLiteral("kept words"));
        store.setActiveSession(session);
        const QuitGuard real(
            store,
            [](LiveTranscriptionSession& stopping, LiveTranscriptionSession::Completion done) {
                stopping.stop(std::move(done));
            },
            clipboard);
        EXPECT_TRUE(quitsAfter([&, userStop = userStop] {
            if (userStop)
                session->stop([](std::exception_ptr) {});
            QCoreApplication::quit();
        }));
        EXPECT_EQ(session->savedFileURL().has_value(), saveToFile);
        const auto kept = store.takeTranscriptSavedAtQuit(QuitTranscript::clipboard);
        ASSERT_EQ(kept.has_value(), !saveToFile);
        if (kept) {
            EXPECT_EQ(TestSupport::contents(*kept), "kept words");
        }
        EXPECT_FALSE(store.takeTranscriptSavedAtQuit(QuitTranscript::clipboard));
        store.setActiveSession(nullptr);
    }
}

namespace fs = std::filesystem;
using TestSupport::contents;

// A finished transcript that went to the clipboard alone leaves with the program on a desktop
// without a clipboard manager: however the program quits, the quit writes it to the transcripts
// folder and the store keeps it for the next start's panel. When a file holds it already, or the
// clipboard holds something else by then, the quit writes nothing.
TEST_F(QuitGuardTest, ATranscriptOnTheClipboardAloneIsWrittenAtTheQuit) {
    TerminationSignals::quitOnTerminationSignals();
    const auto quit = [] { QCoreApplication::quit(); };
    const auto terminate = [] { std::raise(SIGTERM); };
    const auto interrupt = [] { std::raise(SIGINT); };
    const auto hangUp = [] { std::raise(SIGHUP); };
    const auto copyElse = [] { QGuiApplication::clipboard()->setText(QStringLiteral("else")); };
    struct Case {
        std::string what;
        bool saveToFile;
        std::function<void()> afterStop, ask;
        bool written;
    };
    const std::vector<Case> cases = {
        {"saving off, Quit Sayloft", false, [] {}, quit, true},
        {"saving off, SIGTERM", false, [] {}, terminate, true},
        {"saving off, SIGINT", false, [] {}, interrupt, true},
        {"saving off, SIGHUP", false, [] {}, hangUp, true},
        {"saving on", true, [] {}, quit, false},
        {"copied over", false, copyElse, quit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto clipboard = std::make_shared<ClipboardPasteboard>();
        const QString words = QStringLiteral("finished words, ") + QString::fromStdString(c.what);
        // A microphone session that never started: its stop has nothing to end.
        auto session = std::make_shared<SpokenSession>(
            LiveCaptureConfig{.saveToFile = c.saveToFile}, RecordingMode::live,
            LiveTranscriptionSession::Services{.pasteboard = clipboard});
        session->setLiveTranscript(words);
        store.setActiveSession(session);
        const QuitGuard real(
            store, [](LiveTranscriptionSession&, LiveTranscriptionSession::Completion) {},
            clipboard);
        const auto before = UITest::transcripts();
        EXPECT_TRUE(quitsAfter([&] {
            session->stop([&](std::exception_ptr) {
                c.afterStop();
                c.ask();
            });
        }));
        ASSERT_TRUE(session->didFinish());
        EXPECT_EQ(session->statusMessage().startsWith(QStringLiteral("Copied to clipboard")),
                  c.written);
        const auto after = UITest::transcripts();
        const auto next = SLStore().takeTranscriptSavedAtQuit(QuitTranscript::clipboard);
        if (c.written) {
            ASSERT_EQ(after.size(), before.size() + 1);
            ASSERT_TRUE(next);
            EXPECT_EQ(contents(*next), words.toStdString());
            EXPECT_EQ(next->parent_path(), TranscriptSaver::defaultDirectory());
        } else {
            EXPECT_EQ(after.size(), before.size() + (c.saveToFile ? 1 : 0));
            EXPECT_FALSE(next);
        }
        // Told once: a second quit finds it written.
        EXPECT_TRUE(quitsAfter(quit));
        EXPECT_EQ(UITest::transcripts().size(), after.size());
        store.setActiveSession(nullptr);
    }
}

// A transcript that cannot be written at the quit is still not lost: its words go to standard
// error and the trace log with the system's reason, which the store keeps for the next start,
// and the program quits.
TEST_F(QuitGuardTest, ATranscriptTheQuitCannotWriteIsTracedWhole) {
    const auto clipboard = std::make_shared<ClipboardPasteboard>();
    const QuitGuard real(
        store, [](LiveTranscriptionSession&, LiveTranscriptionSession::Completion) {}, clipboard);
    const fs::path folder = TranscriptSaver::defaultDirectory();
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "a file where the folder would be";
    const TestSession session;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(quitsAfter([&] {
        clipboard->setString(session, QStringLiteral("words"),
                             QStringLiteral("words and their note"));
        QCoreApplication::quit();
    }));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string reason = std::make_error_code(std::errc::not_a_directory).message();
    EXPECT_NE(said.find("quit — the transcript on the clipboard could not be saved to " +
                        folder.string() + " (" + reason +
                        "); it leaves with the clipboard. Its text: words and their note"),
              std::string::npos)
        << said;
    SLStore next;
    EXPECT_FALSE(next.takeTranscriptSavedAtQuit(QuitTranscript::clipboard));
    EXPECT_EQ(next.takeTranscriptLostAtQuit(QuitTranscript::clipboard),
              QString::fromStdString(reason));
    EXPECT_FALSE(next.takeTranscriptLostAtQuit(QuitTranscript::clipboard));
}

// An end of the process from inside the event loop writes the running live take's transcript so
// far as a quit writes the clipboard's, told apart from it: a file the store names for the next
// start, or, when it cannot be written, its whole text in the trace log with the system's reason.
// A take that finished, delivered to the clipboard, is written as the clipboard's alone.
TEST_F(QuitGuardTest, ARunningLiveTakesTranscriptIsKeptAtAnExit) {
    enum class Take { running, unwritable, finished };
    const fs::path folder = TranscriptSaver::defaultDirectory();
    const std::string reason = std::make_error_code(std::errc::not_a_directory).message();
    for (const Take take : {Take::running, Take::unwritable, Take::finished}) {
        SCOPED_TRACE(static_cast<int>(take));
        const auto clipboard = std::make_shared<ClipboardPasteboard>();
        QuitGuard real(
            store, [](LiveTranscriptionSession&, LiveTranscriptionSession::Completion) {},
            clipboard);
        auto session = std::make_shared<SpokenSession>(
            LiveCaptureConfig{}, RecordingMode::live,
            LiveTranscriptionSession::Services{.pasteboard = clipboard});
        session->setLiveTranscript(QStringLiteral(" spoken so far "));
        store.setActiveSession(session);
        if (take == Take::finished) {
            session->stop([](std::exception_ptr) {});
            ASSERT_TRUE(QTest::qWaitFor([&] { return session->didFinish(); }));
        }
        fs::create_directories(folder.parent_path());
        if (take == Take::unwritable) {
            fs::remove_all(folder);
            std::ofstream(folder) << "a file where the folder would be";
        }
        const auto before = UITest::transcripts();
        testing::internal::CaptureStderr();
        real.writeAtExit(std::chrono::steady_clock::now());
        const std::string said = testing::internal::GetCapturedStderr();
        SLStore next;
        const auto kept = next.takeTranscriptSavedAtQuit(QuitTranscript::liveTake);
        const auto delivered = next.takeTranscriptSavedAtQuit(QuitTranscript::clipboard);
        switch (take) {
        case Take::running:
            ASSERT_TRUE(kept);
            EXPECT_EQ(contents(*kept), "spoken so far");
            EXPECT_EQ(UITest::transcripts().size(), before.size() + 1);
            EXPECT_NE(said.find("exit — the running live take's transcript so far saved to " +
                                kept->string()),
                      std::string::npos)
                << said;
            EXPECT_FALSE(delivered);
            break;
        case Take::unwritable:
            EXPECT_FALSE(kept);
            EXPECT_EQ(next.takeTranscriptLostAtQuit(QuitTranscript::liveTake),
                      QString::fromStdString(reason));
            EXPECT_NE(said.find("exit — the running live take's transcript so far could not be "
                                "saved to " +
                                folder.string() + " (" + reason +
                                "); it leaves with the program. Its text: spoken so far"),
                      std::string::npos)
                << said;
            fs::remove(folder);
            break;
        case Take::finished:
            EXPECT_FALSE(kept);
            ASSERT_TRUE(delivered);
            EXPECT_EQ(contents(*delivered), "spoken so far");
            EXPECT_EQ(UITest::transcripts().size(), before.size() + 1);
            break;
        }
        store.setActiveSession(nullptr);
    }
}

} // namespace
