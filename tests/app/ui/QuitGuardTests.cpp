// Quitting while a recording runs: the application's event loop runs for real, the session's stop
// is the test's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <memory>

#include "app/capture/SystemAudioCoordinator.h"
#include "app/ui/QuitGuard.h"
#include "app/ui/SLStore.h"
#include "app/ui/TerminationSignals.h"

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
    QuitGuard guard{store, [this](LiveTranscriptionSession& session,
                                  LiveTranscriptionSession::Completion done) {
                        ++stops;
                        QTimer::singleShot(50, &session, [&session, done] {
                            static_cast<TestSession&>(session).setDidFinish(true);
                            done(nullptr);
                        });
                    }};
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
    QuitGuard silent(store, [&](LiveTranscriptionSession&, LiveTranscriptionSession::Completion) {
        QTimer::singleShot(50, session.get(), [&] { session->setDidFinish(true); });
    });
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
        const QuitGuard real(store, [](LiveTranscriptionSession& stopping,
                                       LiveTranscriptionSession::Completion done) {
            stopping.stop(std::move(done));
        });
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
    for (const int signal : {SIGTERM, SIGINT}) {
        auto session = std::make_shared<TestSession>();
        store.setActiveSession(session);
        const int before = stops;
        EXPECT_TRUE(quitsAfter([signal] { std::raise(signal); })) << signal;
        EXPECT_EQ(stops, before + 1);
        EXPECT_TRUE(session->didFinish());
    }
}

// A quit that delivers a transcript while transcripts are not saved to files writes it to one,
// which the store keeps for the next start to tell of, once; with saving on, nothing is kept.
TEST_F(QuitGuardTest, ATranscriptThatOnlyTheQuitSavedIsKeptForTheNextStart) {
    SystemAudioCoordinator nothingRecorded;
    for (const bool saveToFile : {false, true}) {
        SCOPED_TRACE(saveToFile ? "saving on" : "saving off");
        auto session = std::make_shared<SpokenSession>(
            LiveCaptureConfig{.source = AppAudioSource::allApps(), .saveToFile = saveToFile},
            RecordingMode::live,
            LiveTranscriptionSession::Services{
                .engine = nullptr, .coordinator = &nothingRecorded, .pasteboard = nullptr});
        session->setLiveTranscript(QStringLiteral("kept words"));
        store.setActiveSession(session);
        const QuitGuard real(store, [](LiveTranscriptionSession& stopping,
                                       LiveTranscriptionSession::Completion done) {
            stopping.stop(std::move(done), LiveTranscriptionSession::StopCause::quit);
        });
        EXPECT_TRUE(quitsAfter([] { QCoreApplication::quit(); }));
        ASSERT_TRUE(session->savedFileURL());
        EXPECT_EQ(store.takeTranscriptSavedAtQuit(),
                  saveToFile ? std::nullopt : session->savedFileURL());
        EXPECT_FALSE(store.takeTranscriptSavedAtQuit());
        store.setActiveSession(nullptr);
    }
}

} // namespace
