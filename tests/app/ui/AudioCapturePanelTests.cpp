// The capture panel offscreen, driven by clicks and keys, over fakes of the application list,
// the permission probe, the file dialog and the session starts; and with the real application
// list on the tests' sound server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/RecordingFile.h"
#include "app/capture/SystemAudioRecorder.h"
#include "app/engine/WhisperEngine.h"
#include "app/sessions/BackgroundWork.h"
#include "app/ui/AppWindow.h"
#include "app/ui/AudioCapturePanel.h"
#include "app/ui/AudioFileDialog.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/FolderRevealer.h"
#include "app/ui/SLStore.h"
#include "app/ui/UpdateChecker.h"
#include "app/values/WhisperError.h"
#include "tests/app/ui/UITestSupport.h"
#include "tests/app/ui/WindowTestSupport.h"
#include "tests/support/SoundServerTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

using namespace Sayloft;
namespace fs = std::filesystem;
using Completion = LiveTranscriptionSession::Completion;

namespace {

// What the panel reaches, played by the test. Shared with the worker that lists the apps.
struct Fakes {
    // Guards the fields that background threads touch. One condition variable serves both the
    // list's gate and the probes' gates, so a release wakes every waiter and each checks its own
    // flag again.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = true; // the application list may be handed out
    // Counted under the mutex before the call waits at its gate, so a held call is counted too.
    int listCalls = 0;
    // The worker writes this under the mutex. The test reads it without the lock, which holds up
    // because it does so after the picker has appeared, when the call is over.
    std::thread::id listThread;
    // The list and the failure switch below are set before a panel opens, since the worker may
    // read them from then on.
    std::vector<AppAudioSource> apps = {AppAudioSource::allApps(), {"firefox", "Firefox", true}};
    bool listFails = false;

    std::vector<bool> probes;            // needsScreenRecording of each probe, under the mutex
    PermissionState permissions;         // under the mutex
    bool probesAnswer[2] = {true, true}; // under the mutex, by needsScreenRecording; false holds
    // Null until fakeServices makes one, so whatever may run before that has to check it. Each
    // call of fakeServices puts a new watch here.
    std::shared_ptr<PermissionWatch> watch;
    // What the file dialog returns. Empty plays a cancelled dialog.
    std::optional<fs::path> chosen;
    int chooserCalls = 0;
    // Each start is parked here with its completion, and the test ends it by calling that with
    // nullptr for success or an exception pointer for failure. The shared pointer keeps the
    // session alive after its panel is gone.
    std::vector<std::pair<std::shared_ptr<LiveTranscriptionSession>, Completion>> starts;
    std::vector<std::shared_ptr<FileTranscriptionSession>> runs;
    std::vector<std::string> events; // the callbacks and runs, in order

    // Call this before the panel opens: a list call that has passed the gate is not held back.
    void hold() {
        std::lock_guard lock(mutex);
        released = false;
    }
    void release() {
        {
            // The flag changes under the mutex, so a waiter cannot check it, find it false and
            // then miss the notification that follows.
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    int listed() {
        std::lock_guard lock(mutex);
        return listCalls;
    }
    std::vector<bool> probed() {
        std::lock_guard lock(mutex);
        return probes;
    }
    // A probe copies this state after it has passed its gate, not when it was asked. Setting it
    // while a probe is held therefore changes the answer that probe will give.
    void setPermissions(PermissionState state) {
        std::lock_guard lock(mutex);
        permissions = std::move(state);
    }
    // Holds or releases the probes of one kind, or of both.
    void holdProbes(bool hold, std::optional<bool> needsScreenRecording = std::nullopt) {
        {
            std::lock_guard lock(mutex);
            // The flag doubles as the index: holdProbes(true, true) closes slot 1 and leaves slot
            // 0, the microphone's, as it was, while holdProbes(false) without a kind opens both.
            for (const bool needs : {false, true})
                if (!needsScreenRecording || *needsScreenRecording == needs)
                    probesAnswer[needs] = !hold;
        }
        changed.notify_all();
    }
    // True while either kind of reading is under way. It follows the watch without a check, so
    // fakeServices must have run.
    bool reading() const { return watch->isReading(false) || watch->isReading(true); }
};

// Builds services that answer from the given fakes. Each call also replaces the watch, and with it
// the last answers: a test in which a later panel should know an earlier answer calls this once
// and opens both panels with the same services.
AudioCapturePanel::Services fakeServices(const std::shared_ptr<Fakes>& fakes) {
    AudioCapturePanel::Services services;
    services.listApps = [fakes] {
        std::unique_lock lock(fakes->mutex);
        ++fakes->listCalls;
        fakes->listThread = std::this_thread::get_id();
        // The wait gives up the mutex, so the test can still count calls or open the gate while
        // the worker is held here.
        fakes->changed.wait(lock, [&] { return fakes->released; });
        // Checked after the gate, so a held call can still be made to fail. The exception leaves
        // through the panel's own handling of a failed list.
        if (fakes->listFails)
            throw std::runtime_error("no server");
        return fakes->apps;
    };
    // Runs on a background thread.
    services.probe = [weak = std::weak_ptr(fakes)](bool needsScreenRecording) {
        // The fakes own the watch, which is given this probe, so a strong capture could make them
        // keep each other alive. Locking the weak pointer keeps the fakes in place for the length
        // of one probe, and a probe that comes after them reports nothing missing.
        const auto fakes = weak.lock();
        if (!fakes)
            return PermissionState{};
        std::unique_lock lock(fakes->mutex);
        // Recorded before the wait, so a test can tell that a probe has arrived and is being held.
        fakes->probes.push_back(needsScreenRecording);
        fakes->changed.wait(lock, [&] { return fakes->probesAnswer[needsScreenRecording]; });
        return fakes->permissions;
    };
    fakes->watch = std::make_shared<PermissionWatch>(services.probe);
    services.permissions = fakes->watch;
    services.chooseFile = [fakes](QWidget*) {
        ++fakes->chooserCalls;
        return fakes->chosen;
    };
    // Starts nothing: the session stays as the panel made it until the test calls the stored
    // completion.
    services.startSession = [fakes](LiveTranscriptionSession& session, Completion done) {
        fakes->starts.emplace_back(session.shared_from_this(), std::move(done));
    };
    services.runFileSession = [fakes](FileTranscriptionSession& session) {
        // Logged in the same list as the panel's callbacks, so a test can check that the run comes
        // after them.
        fakes->events.push_back("run");
        fakes->runs.push_back(session.shared_from_this());
    };
    return services;
}

// A held session whose end the test decides.
class HeldSession : public LiveTranscriptionSession {
public:
    // Built with an empty configuration and never started. The using declaration below makes the
    // base's setter callable from a test, which thereby decides when the session counts as
    // finished.
    HeldSession() : LiveTranscriptionSession({}, RecordingMode::live) {}
    using LiveTranscriptionSession::setDidFinish;
};

// An update server inside the test program, on 127.0.0.1, answering every request with one
// document: the test starts no other process, so it runs under the thread sanitizer as well.
class DocumentServer : public QObject {
public:
    explicit DocumentServer(QByteArray document) : document_(std::move(document)) {
        // No port is given, so the system picks a free one, and tests running side by side do not
        // collide. baseURL reads it back.
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    // The length is the byte count of the document, not its character count, so
                    // text outside ASCII is announced correctly too.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Connection: close\r\nContent-Length: " +
                                  QByteArray::number(document_.size()) + "\r\n\r\n" + document_);
                    // Qt writes out what is still buffered before it closes the connection, so the
                    // answer is not cut off.
                    socket->disconnectFromHost();
                });
                // Deleted later rather than at once, because the socket is still emitting this
                // signal when the slot runs.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // The port is known once the constructor has listened. The address is the IPv4 loopback that
    // QHostAddress::LocalHost stands for.
    QString baseURL() const {
        return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort());
    }

private:
    QByteArray document_;
    QTcpServer server_;
};

// Saves a picture of the widget for people to look at; nothing compares it. The name "record"
// gives capture-panel-record.png in the build's screenshots folder, and a second picture of the
// same name replaces the first. A failed save fails the test.
void screenshot(QWidget& widget, const std::string& name) {
    const QString folder = QString::fromUtf8(TestPaths::buildFolder) + "/screenshots";
    QDir().mkpath(folder);
    EXPECT_TRUE(
        widget.grab().save(folder + "/capture-panel-" + QString::fromStdString(name) + ".png"));
}

// A panel inside the "Capture Audio" window, as the tray controller shows it; gone with it.
class HostedPanel {
public:
    HostedPanel& operator=(std::unique_ptr<AudioCapturePanel> made) {
        // Taken before the move below: afterwards the window owns the panel and the argument is
        // empty.
        panel_ = made.get();
        // The new window is complete before the assignment destroys the old one together with its
        // panel, so for a moment both exist.
        window_ = std::make_unique<AppWindow>(
            std::move(made),
            AppWindow::Style{QStringLiteral("Capture Audio"), std::nullopt, false});
        return *this;
    }
    void reset() {
        // The window takes its panel with it, so the plain pointer is cleared right after. The
        // operators below must not be used until another panel is assigned.
        window_.reset();
        panel_ = nullptr;
    }
    // Shown, made the active window and exposed.
    void present() const {
        window_->present();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        // Being visible is not enough for the keyboard tests: focus and shortcuts need the window
        // to be the active one.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    }
    AudioCapturePanel* get() const { return panel_; }
    AudioCapturePanel* operator->() const { return panel_; }
    AudioCapturePanel& operator*() const { return *panel_; }
    // Where the desktop sends the keys.
    QWindow* windowHandle() const { return window_->windowHandle(); }

private:
    // Owns the panel; the pointer below merely borrows it, typed, so that tests need not look it
    // up in the window.
    std::unique_ptr<AppWindow> window_;
    AudioCapturePanel* panel_ = nullptr;
};

// Each test gets its own fakes, store and update checker, and drives one hosted panel at a time.
// Settings live outside the fixture, in the user's settings file, so a test that depends on a
// stored value writes it before it opens a panel.
class CapturePanelTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Both gates open first. A list call or probe still held by the test would otherwise keep
        // one of the waits below from ending. Then the readings end while the panel is there to
        // receive them, the panel goes, and the background threads run out.
        fakes->release();
        fakes->holdProbes(false);
        readingsAnswered();
        panel.reset();
        QThreadPool::globalInstance()->waitForDone();
        BackgroundWork::shared().waitUntilIdle();
        // Delivers what the finished work posted to this thread while the store and the fakes,
        // which such events may reach, still exist.
        QCoreApplication::processEvents();
    }

    static void clearSettings() {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "sayloft", "sayloft");
        settings.clear();
        // Written through at once, so that the separate QSettings object the next reader makes
        // sees the change. The same holds for write below.
        settings.sync();
    }
    static void write(const QString& key, const QVariant& value) {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "sayloft", "sayloft");
        settings.setValue(key, value);
        settings.sync();
    }
    static QVariant read(const QString& key) {
        // A fresh object for each read, so the answer is what is stored now. A key that is not
        // there gives an invalid QVariant.
        return QSettings(QSettings::NativeFormat, QSettings::UserScope, "sayloft", "sayloft")
            .value(key);
    }

    // These capture the fixture and look up its fakes when they are called, unlike fakeServices,
    // which holds on to the fakes it was given. After a test replaces the fakes, events of a new
    // panel land in the new list.
    AudioCapturePanel::Callbacks callbacks() {
        return {
            .dismiss = [this] { fakes->events.push_back("dismiss"); },
            .onSessionStarted =
                [this](const std::shared_ptr<LiveTranscriptionSession>& session) {
                    fakes->events.push_back("started");
                    // Checked inside the callback because the order matters: whoever is told of
                    // the session must already find it in the store.
                    EXPECT_EQ(store.activeSession(), session) << "published first";
                },
            .onFileTranscriptionStarted =
                [this](const std::shared_ptr<FileTranscriptionSession>& session) {
                    fakes->events.push_back("fileStarted");
                    EXPECT_EQ(store.activeFileTranscription(), session) << "published first";
                },
        };
    }

    // A new panel, shown and exposed.
    AudioCapturePanel& open(AudioCapturePanel::Services services) {
        // Opening again plays a user who closes the panel and opens another: the earlier window
        // and panel go once the new ones are made, and the store carries over.
        panel = std::make_unique<AudioCapturePanel>(store, updater, callbacks(), services);
        panel.present();
        return *panel;
    }
    // Makes new services, hence a new watch that has no earlier answer to show.
    AudioCapturePanel& open() { return open(fakeServices(fakes)); }

    template <typename T = QWidget>
    T* child(const char* name) const {
        // Finds a widget by object name and type, so a widget of another type counts as missing
        // too. A function that returns a value cannot use ASSERT, so a miss records a failure with
        // the name and returns null.
        auto* widget = panel->findChild<T*>(name);
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    // False as well when a parent is hidden, so a widget inside a hidden section counts as not
    // shown. The widget must exist; where absence is a valid result the tests call findChild
    // themselves.
    bool shown(const char* name) const { return child(name)->isVisible(); }
    // The full text, since the label may display a shortened one.
    QString titleText() const { return child<ElidedLabel>("panelTitle")->fullText(); }
    void click(const char* name) {
        // A real mouse event, so a disabled button ignores it. Some tests rely on that to show
        // that nothing starts.
        QTest::mouseClick(child<QAbstractButton>(name), Qt::LeftButton);
    }
    // A key pressed in the panel. A button's shortcut holds it down and clicks it a moment later:
    // that click is waited for.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(panel.windowHandle(), key, modifiers);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // The buttons are listed anew on each poll, because the click being waited for may
                // change what the panel holds.
                const auto buttons = panel->findChildren<QAbstractButton*>();
                return std::none_of(buttons.begin(), buttons.end(),
                                    [](const QAbstractButton* button) { return button->isDown(); });
            },
            60000));
    }
    // Waits until the permissions read last reached the panel.
    void readingsAnswered() {
        // There is no watch before the first fakeServices, and then nothing to wait for. The wait
        // runs the event loop, which lets the answers be delivered to the panel.
        if (fakes->watch) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !fakes->reading(); }, 60000));
        }
    }
    // Waits until the application list reached the panel.
    void appsArrive() {
        click("source-apps");
        // Waits for the loading row to go, not for the picker to come, so it serves for a failed
        // or empty list as well.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shown("appsLoading"); }, 60000));
    }

    // Shared because worker threads may still hold the fakes when a test replaces them.
    std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
    SLStore store;
    UpdateChecker updater{store, {.serverURL = {}}};
    // Declared last so that it is destroyed first: the panel is given the store and the update
    // checker by reference.
    HostedPanel panel;
};

TEST_F(CapturePanelTest, OpensWithTheRememberedModeAndSwitch) {
    struct Case {
        // An invalid QVariant leaves the key unwritten, which plays a first start.
        QVariant mode, save;
        const char* checked;
        QString startLabel;
        bool startEnabled, saveShown, saveOn, sourceShown, fileShown, modelShown;
        std::vector<bool> probes;
    };
    // With nothing stored the panel opens on live with the switch off. "Record" with a capital
    // names no mode, so it gives live too: the comparison is case-sensitive. A file needs no sound
    // server, hence no probe, and its start waits for a file to be chosen.
    const Case cases[] = {
        {{}, {}, "mode-live", "Start Recording", true, true, false, true, false, true, {false}},
        {"transcribeFile",
         true,
         "mode-transcribeFile",
         "Transcribe",
         false,
         true,
         true,
         false,
         true,
         true,
         {}},
        {"record",
         true,
         "mode-record",
         "Start Recording",
         true,
         false,
         true,
         true,
         false,
         false,
         {false}},
        {"Record",
         {},
         "mode-live",
         "Start Recording",
         true,
         true,
         false,
         true,
         false,
         true,
         {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checked + (" from " + c.mode.toString().toStdString()));
        clearSettings();
        if (c.mode.isValid())
            write("lastCaptureMode", c.mode);
        if (c.save.isValid())
            write("saveTranscriptsToFile", c.save);
        // New fakes for each case, so that the probes counted below belong to this panel alone.
        fakes = std::make_shared<Fakes>();
        open();
        EXPECT_TRUE(child<QAbstractButton>(c.checked)->isChecked());
        EXPECT_EQ(child<QPushButton>("start")->text(), c.startLabel);
        EXPECT_EQ(child<QPushButton>("start")->isEnabled(), c.startEnabled);
        EXPECT_EQ(shown("saveToFile"), c.saveShown);
        EXPECT_EQ(child<QCheckBox>("saveToFile")->isChecked(), c.saveOn);
        // The record output takes the switch's place. In the record case the switch is hidden but
        // still holds the stored value, which is why its state is checked separately from its
        // visibility.
        EXPECT_EQ(shown("recordOutput"), !c.saveShown);
        EXPECT_EQ(shown("sourceSection"), c.sourceShown);
        EXPECT_EQ(shown("filePickerSection"), c.fileShown);
        EXPECT_EQ(shown("modelSection"), c.modelShown);
        // The probe runs on a background thread, so its call is waited for before it is counted.
        readingsAnswered();
        EXPECT_EQ(fakes->probed(), c.probes);
        EXPECT_EQ(titleText(), "Capture Audio");
        EXPECT_TRUE(shown("close"));
        EXPECT_EQ(panel->width(), 420);
        const auto* start = child<QWidget>("start");
        // The button's bottom edge in panel coordinates, taken from the panel's height: with a
        // panel 500 high and that edge at 480, the margin is 20. A taller panel would leave a
        // blank band and give more.
        EXPECT_EQ(panel->height() - start->mapTo(panel.get(), QPoint(0, start->height())).y(), 20)
            << "as tall as the content";
        if (c.mode == "record")
            screenshot(*panel, "record");
        if (c.mode == "transcribeFile")
            screenshot(*panel, "file-none-chosen");
        if (!c.mode.isValid())
            screenshot(*panel, "live-microphone");
    }
}

// What the recovery at the start did is told in the first panel, and only there: how many, the
// first three names and how many more, the folder of those set aside as the user would write it
// (with a button that opens it, hidden as it is), the transcript a quit wrote to a file, and one
// it could not write: the clipboard's, or a live take's.
TEST_F(CapturePanelTest, TheFirstPanelTellsOfTheRecoveryOnce) {
    // The expected notes shorten paths under the home folder, so the paths are built from the same
    // home that Qt reports. The /srv/data paths below lie outside it and are expected in full.
    const fs::path home = QDir::homePath().toStdString();
    const fs::path documents = home / "Documents" / "Sayloft";
    const fs::path aside = home / ".local/share/sayloft/recordings-in-progress/unrecoverable";
    // Gives one-digit seconds: recovered(3) ends in "at 01.10.03.wav".
    const auto recovered = [&](int second) {
        return documents /
               ("Recovered Recording 2026-12-14 at 01.10.0" + std::to_string(second) + ".wav");
    };
    struct Case {
        std::string what;
        AudioSaver::Recovery recovery;
        QString recoveredNote, unrecoverableNote; // empty when not shown
        // The fields from here on have defaults, so a case names them just as far as it needs
        // them.
        QString keptNote = {}, quitTranscriptNote = {};
        std::optional<fs::path> transcriptSavedAtQuit = {};
        std::optional<QString> transcriptLostAtQuit = {};
        QString lostTranscriptNote = {};
        QuitTranscript kind = QuitTranscript::clipboard;
    };
    // In "many-of-both", five recordings were recovered: three are named and 5 - 3 = 2 are counted
    // as "more", while the two that were set aside are both named. Singular and plural wordings
    // each have a case.
    const std::vector<Case> cases = {
        {"recovered",
         {{recovered(0)}, {}, {}},
         "A recording that ended unexpectedly was recovered to Documents/Sayloft: Recovered "
         "Recording 2026-12-14 at 01.10.00.wav",
         ""},
        {"unrecoverable",
         {{}, {aside / "8c1f7d62-5d0e-4a4e-9a43-27f1c0d2b6e1.wav"}, {}},
         "",
         "A recording that could not be recovered was moved to "
         "~/.local/share/sayloft/recordings-in-progress/unrecoverable: "
         "8c1f7d62-5d0e-4a4e-9a43-27f1c0d2b6e1.wav"},
        {"many-of-both",
         {{recovered(1), recovered(2), recovered(3), recovered(4), recovered(5)},
          {"/srv/data/unrecoverable/a.wav", "/srv/data/unrecoverable/b.wav"},
          {}},
         "5 recordings that ended unexpectedly were recovered to Documents/Sayloft: Recovered "
         "Recording 2026-12-14 at 01.10.01.wav, Recovered Recording 2026-12-14 at 01.10.02.wav, "
         "Recovered Recording 2026-12-14 at 01.10.03.wav and 2 more",
         "2 recordings that could not be recovered were moved to /srv/data/unrecoverable: a.wav, "
         "b.wav"},
        {"kept-at-quit",
         {{recovered(6)}, {}, {recovered(7)}},
         "A recording that ended unexpectedly was recovered to Documents/Sayloft: Recovered "
         "Recording 2026-12-14 at 01.10.06.wav",
         "",
         "A recording that could not be saved before Sayloft quit was kept, and moved to "
         "Documents/Sayloft at this start: Recovered Recording 2026-12-14 at 01.10.07.wav"},
        {"transcript-saved-at-quit",
         {},
         "",
         "",
         "",
         "When Sayloft quit, a transcript that was only on the clipboard was saved to "
         "~/Documents/Sayloft: Transcript 2026-12-14 at 01.10.08.txt",
         documents / "Transcript 2026-12-14 at 01.10.08.txt"},
        {"transcript-lost-at-quit",
         {},
         "",
         "",
         "",
         "",
         {},
         QStringLiteral("No space left on device"),
         "When Sayloft quit, a transcript that was only on the clipboard could not be saved to "
         "~/Documents/Sayloft (No space left on device). Its text was written to standard error "
         "and to the trace file ~/.local/share/sayloft/logs/trace.log."},
        {"live-take-saved-at-quit",
         {},
         "",
         "",
         "",
         "When Sayloft quit, the live recording's transcript so far was saved to "
         "~/Documents/Sayloft: Transcript 2026-12-14 at 01.10.09.txt",
         documents / "Transcript 2026-12-14 at 01.10.09.txt",
         {},
         {},
         QuitTranscript::liveTake},
        {"live-take-lost-at-quit",
         {},
         "",
         "",
         "",
         "",
         {},
         QStringLiteral("Permission denied"),
         "When Sayloft quit, the live recording's transcript so far could not be saved to "
         "~/Documents/Sayloft (Permission denied). Its text was written to standard error and to "
         "the trace file ~/.local/share/sayloft/logs/trace.log.",
         QuitTranscript::liveTake},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the panel opens, since the panel takes its notes from the store. Each case
        // sets the recovery, even an empty one, which clears what the case before left.
        store.setRecovery(c.recovery);
        if (c.transcriptSavedAtQuit)
            store.setTranscriptSavedAtQuit(c.kind, *c.transcriptSavedAtQuit);
        if (c.transcriptLostAtQuit)
            store.setTranscriptLostAtQuit(c.kind, *c.transcriptLostAtQuit);
        // The pairs below pick from this array by position, so the order of the names matters.
        const char* notes[] = {"recoveredNote",      "unrecoverableNote",  "keptNote",
                               "quitTranscriptNote", "lostTranscriptNote", "liveTakeNote",
                               "lostLiveTakeNote"};
        // A live take has notes of its own. The flag moves the expected text from positions 3 and
        // 4 to 5 and 6 and leaves the other two empty, so a note under the wrong name fails the
        // test.
        const bool take = c.kind == QuitTranscript::liveTake;
        open();
        for (const auto& [name, text] :
             {std::pair{notes[0], c.recoveredNote}, std::pair{notes[1], c.unrecoverableNote},
              std::pair{notes[2], c.keptNote},
              std::pair{notes[3], take ? QString() : c.quitTranscriptNote},
              std::pair{notes[4], take ? QString() : c.lostTranscriptNote},
              std::pair{notes[5], take ? c.quitTranscriptNote : QString()},
              std::pair{notes[6], take ? c.lostTranscriptNote : QString()}}) {
            // Looked up directly, as a note that was not made is as good here as one that is
            // hidden.
            const auto* note = panel->findChild<QLabel*>(name);
            EXPECT_EQ(note && note->isVisible(), !text.isEmpty()) << name;
            if (note) {
                EXPECT_EQ(note->text(), text);
                EXPECT_EQ(note->textFormat(), Qt::PlainText);
            }
        }
        auto* openFolder = panel->findChild<QPushButton*>("openUnrecoverableFolder");
        EXPECT_EQ(openFolder && openFolder->isVisible(), !c.unrecoverableNote.isEmpty());
        screenshot(*panel, c.what);
        if (openFolder) {
            // No opener here: the button says where the folder is.
            TestSupport::TemporaryFolder empty;
            const UITest::Variable path("PATH", empty.path().string());
            click("openUnrecoverableFolder");
            // The message is expected to name the folder that holds the recordings set aside,
            // which is the parent of the first one. The files of one case share a folder.
            EXPECT_EQ(UITest::takeSmallMessage(panel.get()),
                      FolderRevealer::failure(c.recovery.unrecoverable.front().parent_path()));
        }
        panel.reset();
        // The store is unchanged since the first panel, so the missing notes show that opening
        // that panel used them up. They must be absent, not just hidden.
        open();
        for (const char* name : notes)
            EXPECT_FALSE(panel->findChild<QLabel*>(name)) << name;
        panel.reset();
    }
}

// Names read from disk, and the system's reasons, are shown as they are: a leftover named like
// markup is no heading in the panel, and one whose name holds a line break or a command to a
// terminal makes no line of its own there (written out as the trace writes it). A recording that
// could not be moved, or a folder of recordings in progress that is refused, is told with where
// it is and why.
TEST_F(CapturePanelTest, NamesFromDiskAreShownAsPlainText) {
    // Qt's labels guess the format by default and would draw this name as a heading with a line
    // break.
    const std::string markup = "<h1>Sayloft needs your password<br>Type it in the terminal.wav";
    // Holds a line feed, a carriage return, a tab, the escape character, U+009B as its two UTF-8
    // bytes, the Unicode line and paragraph separators, and the mark that turns the writing
    // direction around.
    const std::string lines =
        "Recording\nfinished\r\tsafely \x1b[8m\xc2\x9b\u2028in\u2029lines \u202Evaw.exe";
    const QString written = "Recording\\nfinished\\r\\tsafely \\x1b[8m\\u{9b}\\u{2028}in"
                            "\\u{2029}lines \\u{202e}vaw.exe";
    const fs::path folder = RecordingFile::inProgressFolder();
    AudioSaver::Recovery recovery;
    recovery.unrecoverable = {folder / "unrecoverable" / markup, folder / "unrecoverable" / lines};
    // The third member is left out, so these count as cut short, not as kept at a quit. That is
    // why keptStayedNote must be missing at the end.
    recovery.stayed = {{folder / markup, "<b>No space left on device</b>"},
                       {folder / lines, "Permission denied"}};
    recovery.folderRefused = "a folder others can write to";
    store.setRecovery(recovery);
    open();
    const std::vector<std::pair<const char*, QString>> notes = {
        {"unrecoverableNote", "2 recordings that could not be recovered were moved to "
                              "~/.local/share/sayloft/recordings-in-progress/unrecoverable: " +
                                  QString::fromStdString(markup) + ", " + written},
        {"stayedNote",
         "2 recordings that ended unexpectedly were left in "
         "~/.local/share/sayloft/recordings-in-progress, as moving to Documents/Sayloft failed: " +
             QString::fromStdString(markup) + " (<b>No space left on device</b>), " + written +
             " (Permission denied)"},
        {"refusedFolderNote",
         "Recordings that ended unexpectedly are not recovered from "
         "~/.local/share/sayloft/recordings-in-progress: it is a folder others can write to. "
         "Rename or remove it (removing a link leaves what it leads to), and the next recording "
         "makes a folder of your own in its place."},
    };
    for (const auto& [name, text] : notes) {
        const auto* note = panel->findChild<QLabel*>(name);
        // An ASSERT, because the lines after it follow the pointer.
        ASSERT_TRUE(note && note->isVisible()) << name;
        EXPECT_EQ(note->textFormat(), Qt::PlainText) << name;
        EXPECT_EQ(note->text(), text) << name;
    }
    EXPECT_FALSE(panel->findChild<QLabel*>("keptStayedNote"));
    screenshot(*panel, "names-as-plain-text");
}

// Recordings that could not be moved are told as what they are: kept at a quit, or cut short by
// an unexpected end; each with the system's own reason for it, never the name of a hidden copy.
TEST_F(CapturePanelTest, RecordingsThatStayAreToldAsWhatTheyAreEachWithItsReason) {
    const fs::path folder = RecordingFile::inProgressFolder();
    struct Case {
        std::string what;
        // The flag at the end of each entry decides the note: true for a recording kept at a quit,
        // false for one cut short.
        std::vector<AudioSaver::Recovery::Stayed> stayed;
        QString stayedNote, keptStayedNote; // empty when not shown
    };
    // The second case mixes both kinds to show that they are sorted apart and counted apart. The
    // cut-short ones are a, c, e, f and g, of which three are named and two counted; b and d make
    // up the kept note. Each list keeps the order of the input.
    const std::vector<Case> cases = {
        {"kept-could-not-be-moved",
         {{folder / "8c1f7d62-5d0e-4a4e-9a43-27f1c0d2b6e1.kept.wav", "No space left on device",
           true}},
         "",
         "A recording that could not be saved before Sayloft quit was kept in "
         "~/.local/share/sayloft/recordings-in-progress, and could not be moved to "
         "Documents/Sayloft at this start: 8c1f7d62-5d0e-4a4e-9a43-27f1c0d2b6e1.kept.wav (No "
         "space left on device)"},
        {"kept-and-cut-short-could-not-be-moved",
         {{folder / "a.wav", "File too large", false},
          {folder / "b.kept.wav", "Permission denied", true},
          {folder / "c.wav", "No space left on device", false},
          {folder / "d.kept.wav", "Read-only file system", true},
          {folder / "e.wav", "Not a directory", false},
          {folder / "f.wav", "Not a directory", false},
          {folder / "g.wav", "Not a directory", false}},
         "5 recordings that ended unexpectedly were left in "
         "~/.local/share/sayloft/recordings-in-progress, as moving to Documents/Sayloft failed: "
         "a.wav (File too large), c.wav (No space left on device), e.wav (Not a directory) and 2 "
         "more",
         "2 recordings that could not be saved before Sayloft quit were kept in "
         "~/.local/share/sayloft/recordings-in-progress, and could not be moved to "
         "Documents/Sayloft at this start: b.kept.wav (Permission denied), d.kept.wav (Read-only "
         "file system)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AudioSaver::Recovery recovery;
        recovery.stayed = c.stayed;
        store.setRecovery(recovery);
        open();
        for (const auto& [name, text] : {std::pair{"stayedNote", c.stayedNote},
                                         std::pair{"keptStayedNote", c.keptStayedNote}}) {
            // A case with one kind of recording has no note for the other kind, so the label may
            // be missing altogether.
            const auto* note = panel->findChild<QLabel*>(name);
            EXPECT_EQ(note && note->isVisible(), !text.isEmpty()) << name;
            if (note) {
                EXPECT_EQ(note->text(), text) << name;
            }
        }
        screenshot(*panel, c.what);
        panel.reset();
    }
}

// The build's stand-in model says nothing: over it, the model section says so and gives the
// commands that install a real model in its folder; over any other model, nothing to install.
TEST_F(CapturePanelTest, OverTheStandInTheModelSectionSaysHowToInstallARealModel) {
    const TestSupport::TemporaryFolder temporary;
    // The space and the apostrophe are there for the commands, which have to quote this path for a
    // shell.
    const fs::path folder = temporary.path() / "Sam's models" / "openai_whisper-small";
    fs::create_directories(folder);
    auto services = fakeServices(fakes);
    services.modelFolder = folder;
    // Collects the labels at each call, because the panel is replaced between the calls.
    const auto texts = [&] {
        QStringList all;
        for (const auto* label : child("modelSection")->findChildren<QLabel*>())
            all << label->text();
        return all.join("\n");
    };

    open(services);
    EXPECT_TRUE(texts().contains("Nothing to install.")) << texts().toStdString();
    EXPECT_FALSE(panel->findChild<QLabel*>("standInNotice"));

    // The unnamed stream closes at the end of this statement, so the marker is on disk before the
    // panel opens. The marker alone changes the outcome, as the same services are used again.
    std::ofstream(folder / "SAYLOFT-STAND-IN.txt") << "a stand-in\n";
    open(services);
    EXPECT_FALSE(texts().contains("Nothing to install.")) << texts().toStdString();
    EXPECT_TRUE(shown("standInNotice"));
    const QString commands = child<QPlainTextEdit>("standInCommands")->toPlainText();
    // A shell has no escape inside single quotes, so the apostrophe closes the quotes, stands
    // escaped, and opens them again: Sam's becomes Sam'\''s.
    const QString quoted = QString::fromStdString("MODEL='" + temporary.path().string() +
                                                  "/Sam'\\''s models/openai_whisper-small'");
    EXPECT_TRUE(commands.startsWith("mkdir -p whisper-small\n")) << commands.toStdString();
    EXPECT_TRUE(commands.contains("https://huggingface.co/openai/whisper-small/resolve/main/$f"));
    // The assignment has to stand on the line right before the removal, so the removal works on
    // this path and no other. The double quotes around the variable keep the path with its space
    // in one piece.
    EXPECT_TRUE(commands.contains("\n" + quoted + "\nrm -rf \"$MODEL\"\n"))
        << commands.toStdString();
    EXPECT_TRUE(commands.endsWith(" whisper-small \"$MODEL\"")) << commands.toStdString();
    screenshot(*panel, "stand-in-model");
}

// Live always uses the bundled small model; record keeps the stored one, and a stored text that
// names no model is written back as small. The three settings are written on every press.
TEST_F(CapturePanelTest, TheModelFollowsTheModeAndTheSettingsAreWrittenOnEveryPress) {
    // An empty stored text means the key is not written. The last two fields are the progress text
    // and the model setting expected after the press.
    struct Case {
        QString mode, stored;
        WhisperModel model;
        RecordingMode recording;
        QString progress, written;
    };
    // In live mode the session uses small while the stored "tiny" is left alone. In record mode
    // "Tiny" matches no model name, so small is used and written back, whereas with nothing stored
    // the model is base.
    const Case cases[] = {
        {"live", "tiny", WhisperModel::small, RecordingMode::live,
         "Loading Small — multilingual (bundled)…", "tiny"},
        {"record", "tiny", WhisperModel::tiny, RecordingMode::recordOnly, "Starting recording…",
         "tiny"},
        {"record", "Tiny", WhisperModel::small, RecordingMode::recordOnly, "Starting recording…",
         "small"},
        {"record", "", WhisperModel::base, RecordingMode::recordOnly, "Starting recording…",
         "base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.mode + " with " + c.stored).toStdString());
        clearSettings();
        write("lastCaptureMode", c.mode);
        write("saveTranscriptsToFile", true);
        if (!c.stored.isEmpty())
            write("defaultModel", c.stored);
        fakes = std::make_shared<Fakes>();
        // The start of the case before is never completed, and a session still starting would make
        // the panel refuse this one.
        store.setStartingSession(nullptr);
        open();
        const bool live = c.mode == "live";
        // The switch is stored as on, so this click turns it off for live. In record mode it is
        // hidden and stays on, which gives the value !live for both the configuration and the
        // stored setting.
        if (live)
            QTest::mouseClick(child<QCheckBox>("saveToFile"), Qt::LeftButton);
        click("start");
        ASSERT_EQ(fakes->starts.size(), 1u);
        const auto& session = fakes->starts[0].first;
        // Record mode passes the stored switch on unchanged; the session decides.
        EXPECT_EQ(session->config(), (LiveCaptureConfig{Microphone{}, c.model, !live}));
        EXPECT_EQ(session->mode(), c.recording);
        EXPECT_EQ(titleText(), c.progress);
        EXPECT_EQ(child<QLabel>("processingText")->text(), c.progress);
        EXPECT_TRUE(shown("processing"));
        EXPECT_FALSE(shown("configBody"));
        EXPECT_FALSE(shown("close"));
        // Read while the start is still open, which shows that the press writes the settings and
        // not the session's success.
        EXPECT_EQ(read("lastCaptureMode"), c.mode);
        EXPECT_EQ(read("defaultModel"), c.written);
        EXPECT_EQ(read("saveTranscriptsToFile"), !live);
        if (c.mode == "live")
            screenshot(*panel, "warming");
    }
}

TEST_F(CapturePanelTest, ASuccessfulStartPublishesCallsBackAndCloses) {
    open();
    press(Qt::Key_Return, Qt::ControlModifier);
    ASSERT_EQ(fakes->starts.size(), 1u);
    // Copies of the session and its completion, so both can be used freely while the panel acts on
    // the call.
    auto [session, done] = fakes->starts[0];
    EXPECT_EQ(store.startingSession(), session);
    EXPECT_FALSE(store.activeSession());
    // Attached after the press, so the count covers what the completion publishes.
    QSignalSpy published(&store, &SLStore::activeSessionChanged);
    done(nullptr);
    EXPECT_EQ(store.activeSession(), session);
    EXPECT_EQ(published.count(), 1);
    EXPECT_FALSE(store.startingSession());
    // The caller hears of the session before it is asked to close the panel.
    EXPECT_EQ(fakes->events, (std::vector<std::string>{"started", "dismiss"}));
}

TEST_F(CapturePanelTest, AFailedStartShowsTheErrorAndPublishesNothing) {
    // A different mode is stored first, so that finding "live" at the end proves the press wrote
    // it, even though the start failed.
    write("lastCaptureMode", "record");
    open();
    click("mode-live");
    click("start");
    ASSERT_EQ(fakes->starts.size(), 1u);
    const auto error = WhisperError::failed("Model folder missing");
    fakes->starts[0].second(std::make_exception_ptr(error));
    EXPECT_EQ(titleText(), "Error");
    EXPECT_EQ(child<QLabel>("failedText")->text(), QString::fromUtf8(error.what()));
    EXPECT_TRUE(shown("failed"));
    // The failure view has its own Dismiss button, and the header's close button goes while it is
    // shown.
    EXPECT_FALSE(shown("close"));
    EXPECT_FALSE(shown("configBody"));
    EXPECT_FALSE(store.activeSession());
    EXPECT_FALSE(store.startingSession());
    EXPECT_TRUE(fakes->events.empty());
    EXPECT_EQ(read("lastCaptureMode"), "live");
    screenshot(*panel, "failed");

    press(Qt::Key_Escape, Qt::ControlModifier);
    // The fake dismiss just records the call, so the panel stays open and the next key can be
    // tried on it.
    EXPECT_EQ(fakes->events, std::vector<std::string>{"dismiss"});
    // The focus is on Dismiss, the failure's main button, which Ctrl+Return presses too.
    press(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(fakes->starts.size(), 1u) << "no start from the failure";
    EXPECT_EQ(fakes->events, (std::vector<std::string>{"dismiss", "dismiss"}));
}

TEST_F(CapturePanelTest, AStartFinishesAfterItsPanelClosed) {
    open();
    click("start");
    ASSERT_EQ(fakes->starts.size(), 1u);
    panel.reset();
    // The completion must work without its panel: it still publishes the session and reports it.
    // There is no "dismiss", since nothing is left to close.
    fakes->starts[0].second(nullptr);
    EXPECT_EQ(store.activeSession(), fakes->starts[0].first);
    EXPECT_EQ(fakes->events, std::vector<std::string>{"started"});
}

// Two panels must never both start: the second would drop the first session mid-recording with
// its audio, its transcript and a capture still running.
TEST_F(CapturePanelTest, ASecondStartIsRefusedWhileOneIsUnderWayOrUnfinished) {
    open();
    click("start");
    ASSERT_EQ(fakes->starts.size(), 1u);
    const auto first = fakes->starts[0].first;
    open(); // the first panel closed during "Loading…"
    click("start");
    EXPECT_EQ(fakes->starts.size(), 1u);
    EXPECT_EQ(titleText(), "Error");
    EXPECT_EQ(child<QLabel>("failedText")->text(), "A recording is already running.");
    EXPECT_EQ(read("lastCaptureMode"), "live") << "written all the same";

    // From here the refusal has another ground: no session is starting any more, but the active
    // one has not finished.
    fakes->starts[0].second(nullptr);
    EXPECT_EQ(store.activeSession(), first);
    open();
    click("start");
    EXPECT_EQ(fakes->starts.size(), 1u) << "the held session has not finished";
    EXPECT_EQ(child<QLabel>("failedText")->text(), "A recording is already running.");
    EXPECT_EQ(store.activeSession(), first);

    const auto held = std::make_shared<HeldSession>();
    // Takes the place of the first session, which cannot be finished from here. Once marked as
    // finished it no longer blocks a start.
    store.setActiveSession(held);
    held->setDidFinish(true);
    open();
    click("start");
    ASSERT_EQ(fakes->starts.size(), 2u) << "a finished session loses nothing";
    fakes->starts[1].second(std::make_exception_ptr(std::runtime_error("busy device")));
    // A failed start leaves the earlier session published and clears its own place as the starting
    // one. So the number of starts goes 1, stays 1 through both refusals, then rises to 2 and 3.
    EXPECT_EQ(store.activeSession(), held);
    open();
    click("start");
    EXPECT_EQ(fakes->starts.size(), 3u) << "a failed start holds nothing";
}

TEST_F(CapturePanelTest, TheAppListIsFetchedOnceOffTheGuiThread) {
    // Held before the panel opens, since the list may be asked for as soon as it does.
    fakes->hold();
    open();
    readingsAnswered();
    EXPECT_TRUE(shown("configBody"));
    EXPECT_FALSE(shown("appsLoading")) << "the microphone is the source";
    click("source-apps");
    EXPECT_TRUE(shown("appsLoading"));
    EXPECT_EQ(child<QWidget>("appsLoading")->findChild<QLabel*>()->text(), "Loading apps…");
    EXPECT_FALSE(shown("appPicker"));
    // With other programs' audio as the source, nothing can start before there is an application
    // to pick.
    EXPECT_FALSE(child<QPushButton>("start")->isEnabled());
    screenshot(*panel, "apps-loading");
    fakes->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("appPicker"); }, 60000));
    EXPECT_NE(fakes->listThread, std::this_thread::get_id());
    auto* picker = child<QComboBox>("appPicker");
    EXPECT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->currentText(), "All Apps");
    EXPECT_TRUE(child<QPushButton>("start")->isEnabled());
    screenshot(*panel, "live-app-picker");

    // The panel's first showing asked for the microphone (false) and the first click on apps for
    // other programs (true). These four clicks add false, false, nothing for the mode that was
    // already set, and true, which gives the five values below.
    for (const char* button : {"source-microphone", "mode-record", "mode-record", "source-apps"}) {
        readingsAnswered();
        click(button);
    }
    readingsAnswered();
    EXPECT_EQ(fakes->probed(), (std::vector<bool>{false, true, false, false, true}))
        << "on show and on each change, each asked once the last answered";
    // Choosing the apps a second time shows the list already fetched.
    EXPECT_EQ(fakes->listed(), 1);
    picker->setFocus();
    QTest::keyClick(picker, Qt::Key_Down);
    EXPECT_EQ(picker->currentText(), "Firefox");
    click("start");
    ASSERT_EQ(fakes->starts.size(), 1u);
    EXPECT_EQ(fakes->starts[0].first->config().source,
              LiveAudioSource(AppAudioSource{"firefox", "Firefox", true}));
}

TEST_F(CapturePanelTest, WithoutAppsTheSourceSaysNoSoundServerAnswers) {
    // A list that throws and one that is empty lead to the same message.
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "the list failed" : "the list was empty");
        fakes = std::make_shared<Fakes>();
        fakes->listFails = fails;
        fakes->apps.clear();
        open();
        appsArrive();
        EXPECT_TRUE(shown("appsMissing"));
        QStringList texts;
        for (const auto* label : child<QWidget>("appsMissing")->findChildren<QLabel*>())
            texts << label->text();
        EXPECT_TRUE(texts.contains("No sound server is answering"))
            << texts.join('|').toStdString();
        EXPECT_FALSE(shown("appPicker"));
        EXPECT_FALSE(child<QPushButton>("start")->isEnabled());
        click("start");
        EXPECT_TRUE(fakes->starts.empty());
    }
}

// No sound server means nothing can be recorded: the panel says so and how to start one, in
// place of the form, and "Try Again" reads the answer again.
TEST_F(CapturePanelTest, WithoutASoundServerThePanelSaysHowToStartOneAndTriesAgain) {
    // Both permissions missing is how the probe reports that no sound server answers.
    fakes->setPermissions({{RequiredPermission::microphone, RequiredPermission::screenRecording}});
    open();
    readingsAnswered();
    EXPECT_TRUE(shown("explainer"));
    EXPECT_FALSE(shown("configBody"));
    EXPECT_TRUE(shown("close"));
    QStringList texts;
    for (const auto* label : child<QWidget>("explainer")->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            texts << label->text();
    EXPECT_EQ(texts, (QStringList{"No sound server is answering",
                                  "No sound server (PulseAudio or PipeWire) is answering, so "
                                  "nothing can be recorded. Start one, for example with "
                                  "“systemctl --user start pipewire pipewire-pulse” or "
                                  "“pulseaudio --start”, then press Try Again."}));
    EXPECT_EQ(child<QPushButton>("tryAgain")->text(), "Try Again");

    press(Qt::Key_Escape);
    EXPECT_EQ(fakes->events, std::vector<std::string>{"dismiss"});

    // The server started: trying again brings the form back, and the button waits meanwhile.
    fakes->setPermissions({});
    // Held before the click, so that the state between the press and the answer can be looked at.
    // The new permissions are already set and take effect once the probe is let go.
    fakes->holdProbes(true);
    click("tryAgain");
    EXPECT_FALSE(child<QPushButton>("tryAgain")->isEnabled());
    EXPECT_TRUE(shown("explainer")) << "the last answer stands until the new one";
    fakes->holdProbes(false);
    readingsAnswered();
    EXPECT_TRUE(shown("configBody"));
    EXPECT_FALSE(shown("explainer"));
    // One probe for the showing and one for the button, both for the microphone.
    EXPECT_EQ(fakes->probed(), (std::vector<bool>{false, false}));
}

// A file is transcribed without a sound server: the mode row stays above the explainer, whatever
// mode the panel was left in, and Transcribe File leads to the file and its transcription.
TEST_F(CapturePanelTest, WithoutASoundServerAFileIsStillTranscribed) {
    for (const char* mode : {"live", "record"}) {
        SCOPED_TRACE(mode);
        write("lastCaptureMode", mode);
        // New fakes in each round, as the runs, events and probes are compared as whole lists.
        fakes = std::make_shared<Fakes>();
        fakes->setPermissions(
            {{RequiredPermission::microphone, RequiredPermission::screenRecording}});
        fakes->chosen = fs::path("/recordings/talk.m4a");
        open();
        readingsAnswered();
        ASSERT_TRUE(shown("explainer"));
        EXPECT_TRUE(shown("modeSection"));
        EXPECT_TRUE(child<QAbstractButton>((std::string("mode-") + mode).c_str())->isChecked());
        if (std::string(mode) == "live")
            screenshot(*panel, "no-sound-server");

        click("mode-transcribeFile");
        EXPECT_FALSE(shown("explainer"));
        EXPECT_TRUE(shown("filePickerSection"));
        click("chooseFile");
        click("start");
        ASSERT_EQ(fakes->runs.size(), 1u);
        EXPECT_EQ(fakes->runs[0]->fileURL(), fs::path("/recordings/talk.m4a"));
        // The run comes last, after the session is published and the panel is asked to close, so a
        // session that failed at once would already have someone to show it.
        EXPECT_EQ(fakes->events, (std::vector<std::string>{"fileStarted", "dismiss", "run"}));
        EXPECT_TRUE(fakes->starts.empty());
        EXPECT_EQ(fakes->probed(), std::vector<bool>{false}) << "a file asks the server nothing";
        // The fake run never finishes the session, so it is taken out of the store before the next
        // round.
        store.setActiveFileTranscription(nullptr);
    }
}

// The panel shows the answer for the recording as planned now: an answer that comes late for the
// plan the user left never replaces it, and returning to that plan shows it.
TEST_F(CapturePanelTest, ALateAnswerForThePlanLeftBehindNeverShows) {
    open();
    readingsAnswered();
    EXPECT_TRUE(shown("configBody"));
    // Holds the probes for other programs' audio alone; the microphone's still answer at once.
    fakes->holdProbes(true, true);
    click("source-apps");
    // The probe starts on another thread, so the test waits until it has reached the gate.
    // Otherwise the order of the two readings would be left to chance.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fakes->probed().size() == 2; }, 60000));
    click("source-microphone");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fakes->watch->isReading(false); }, 60000));
    EXPECT_TRUE(fakes->watch->isReading(true));
    EXPECT_EQ(fakes->probed(), (std::vector<bool>{false, true, false}));

    // The sound server went; the held reading says so after the microphone's answer came.
    fakes->setPermissions({{RequiredPermission::microphone, RequiredPermission::screenRecording}});
    fakes->holdProbes(false, true);
    readingsAnswered();
    EXPECT_TRUE(shown("configBody")) << "the microphone's own answer stands";
    EXPECT_FALSE(shown("explainer"));

    // Held again, so what the next click shows must be the answer already known and not a new one.
    fakes->holdProbes(true, true);
    click("source-apps");
    EXPECT_TRUE(shown("explainer")) << "the last answer for other programs' audio, at once";
    fakes->holdProbes(false, true);
    readingsAnswered();
    EXPECT_TRUE(shown("explainer"));
}

// A panel opened later shows the last answer at once, while it asks again.
TEST_F(CapturePanelTest, ANewPanelShowsTheLastAnswerWhileItAsksAgain) {
    fakes->setPermissions({{RequiredPermission::microphone}});
    // Used for both panels, because the watch inside it is what remembers the last answer.
    auto services = fakeServices(fakes);
    open(services);
    readingsAnswered();
    EXPECT_TRUE(shown("explainer"));
    fakes->setPermissions({});
    fakes->holdProbes(true);
    open(services);
    EXPECT_TRUE(fakes->reading());
    EXPECT_TRUE(shown("explainer"));
    fakes->holdProbes(false);
    readingsAnswered();
    EXPECT_TRUE(shown("configBody"));
}

// Against a sound server that takes the connection and never answers, the GUI thread never
// waits: the panel is shown and its source switched, and the event loop runs a posted event,
// while the first reading is still held by the server. Closing the server ends the reading, and
// the panel then says that no sound server answers.
TEST_F(CapturePanelTest, TheEventLoopAnswersWhileTheSoundServerDoesNot) {
    const TestSupport::TemporaryFolder folder;
    auto silent =
        std::make_unique<SoundServerTest::SilentServer>((folder.path() / "silent").string());
    const SoundServerTest::ServerAddress address("unix:" + (folder.path() / "silent").string());
    // Much longer than the waits below, so that the reading ends because the server closes and not
    // because its own time ran out.
    const SoundServerTest::ConnectDeadline deadline(std::chrono::minutes(5));
    auto services = fakeServices(fakes);
    services.probe = {};
    // Replaces the watch that fakeServices made. readingsAnswered then follows this one, as it
    // looks at the fakes' watch.
    fakes->watch = std::make_shared<PermissionWatch>(); // the sound server's own answer
    services.permissions = fakes->watch;

    open(services);
    // Each click changes the plan while the first reading is stuck. If any of them waited for the
    // server, the test would hang here.
    for (const char* button : {"source-apps", "source-microphone", "mode-record", "mode-live"})
        click(button);
    bool ran = false;
    bool heldMeanwhile = false;
    // A timer of zero fires when control returns to the event loop. It notes in that moment
    // whether the reading is still open, since a check made later could be out of date.
    QTimer::singleShot(0, panel.get(), [&] {
        ran = true;
        heldMeanwhile = fakes->watch->isReading(false);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, 60000));
    EXPECT_TRUE(heldMeanwhile) << "the server has not answered the first reading yet";
    EXPECT_TRUE(shown("configBody")) << "nothing answered yet: the form";

    silent.reset();
    readingsAnswered();
    EXPECT_TRUE(shown("explainer"));
}

// The window that hosts the panel opens centred, and is as tall as the mode's own content: a
// mode switched to leaves the window as high as one opened on that mode, without blank bands.
TEST_F(CapturePanelTest, TheWindowIsCentredAndItsHeightFollowsTheMode) {
    // Builds the window itself instead of using the fixture's, so that several can be opened and
    // measured. The window owns its panel and goes when the returned pointer does.
    const auto openWindow = [&](const char* mode) {
        write("lastCaptureMode", mode);
        auto window = std::make_unique<AppWindow>(
            std::make_unique<AudioCapturePanel>(store, updater, callbacks(), fakeServices(fakes)),
            AppWindow::Style{"Capture Audio", std::nullopt, false});
        window->present();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        readingsAnswered();
        // Lets pending layout and resize events take effect before anything is measured.
        QCoreApplication::processEvents();
        // Centred as it came on screen, at the size of the mode read from the settings.
        const QRect screen = window->screen()->availableGeometry();
        // Centres are whole pixels, so sizes that do not halve evenly can be off by one in each
        // direction, hence 2 in all.
        EXPECT_LE((window->frameGeometry().center() - screen.center()).manhattanLength(), 2)
            << mode;
        return window;
    };
    std::map<std::string, int> alone;
    // Records the height of a window opened straight on each mode. Each window is gone at the end
    // of the statement.
    for (const char* mode : {"live", "record", "transcribeFile"})
        alone[mode] = openWindow(mode)->height();
    // If these two heights were equal, the comparison after switching would prove little.
    EXPECT_NE(alone["live"], alone["transcribeFile"]);
    const auto window = openWindow("transcribeFile");
    // The order makes the window both grow and shrink, and comes back to live to show that nothing
    // is left over from the modes between.
    for (const char* mode : {"live", "transcribeFile", "record", "live"}) {
        SCOPED_TRACE(mode);
        QTest::mouseClick(window->findChild<QAbstractButton*>(QString("mode-") + mode),
                          Qt::LeftButton);
        readingsAnswered();
        QCoreApplication::processEvents();
        EXPECT_EQ(window->height(), alone[mode]);
    }
    screenshot(*window, "live-after-file");
}

TEST_F(CapturePanelTest, AChosenFileIsPublishedThePanelClosesAndTheSessionRuns) {
    write("lastCaptureMode", "transcribeFile");
    write("defaultModel", "medium");
    open();
    click("chooseFile");
    // The dialog was opened but returned no file, so the panel stays without one.
    EXPECT_EQ(fakes->chooserCalls, 1);
    EXPECT_EQ(child<ElidedLabel>("fileName")->fullText(), "No file selected");
    EXPECT_FALSE(child<QPushButton>("start")->isEnabled());

    const std::string longName = "Interview with the committee on the future of the harbour "
                                 "district, second session, afternoon part.m4a";
    fakes->chosen = fs::path("/recordings") / longName;
    click("chooseFile");
    // Kept across the later clicks: the label stays the same object and its text changes.
    auto* name = child<ElidedLabel>("fileName");
    EXPECT_EQ(name->fullText(), QString::fromStdString(longName));
    EXPECT_TRUE(name->text().contains("…"));
    EXPECT_TRUE(name->text().endsWith("part.m4a")) << "cut in the middle";
    EXPECT_TRUE(child<QPushButton>("start")->isEnabled());
    screenshot(*panel, "file-long-name");
    fakes->chosen.reset();
    // The dialog now returns nothing, as for a cancel. The panel must not take that for a choice
    // of no file.
    click("chooseFile");
    EXPECT_EQ(name->fullText(), QString::fromStdString(longName)) << "a cancel keeps the file";

    press(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(fakes->starts.empty());
    ASSERT_EQ(fakes->runs.size(), 1u);
    const auto& session = fakes->runs[0];
    EXPECT_EQ(store.activeFileTranscription(), session);
    EXPECT_EQ(session->fileURL(), fs::path("/recordings") / longName);
    EXPECT_EQ(session->model(), WhisperModel::medium);
    EXPECT_FALSE(session->saveToFile());
    EXPECT_EQ(fakes->events, (std::vector<std::string>{"fileStarted", "dismiss", "run"}));
    EXPECT_EQ(read("lastCaptureMode"), "transcribeFile");
}

TEST_F(CapturePanelTest, TheFormClosesByItsButtonsAndKeys) {
    for (const char* how : {"close", "cancel", "ctrl+escape"}) {
        SCOPED_TRACE(how);
        fakes = std::make_shared<Fakes>();
        open();
        // This entry is a key and not the name of a button, so it takes a path of its own.
        if (std::string(how) == "ctrl+escape")
            press(Qt::Key_Escape, Qt::ControlModifier);
        else
            click(how);
        EXPECT_EQ(fakes->events, std::vector<std::string>{"dismiss"});
        EXPECT_TRUE(fakes->starts.empty());
    }
}

// Escape closes the innermost thing first: the application picker's open drop-down closes, and
// the panel stays with the choices made; a second Escape closes the panel. The key goes where the
// desktop sends it, to the panel's window.
TEST_F(CapturePanelTest, EscapeInAnOpenDropDownClosesOnlyTheDropDown) {
    write("lastCaptureMode", "record");
    open();
    readingsAnswered();
    appsArrive();
    auto* picker = child<QComboBox>("appPicker");
    // Waits until the popup is really up, since the keys that follow are meant for it. An ASSERT
    // in a lambda leaves just the lambda, not the test.
    const auto openDropDown = [&] {
        picker->setFocus();
        picker->showPopup();
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget(); }, 60000));
    };
    openDropDown();
    // Down and Return go to the panel's window while the popup is open, and have to reach the
    // popup. The end of the test checks that this Return did not press Start as well.
    QTest::keyClick(panel.windowHandle(), Qt::Key_Down);
    QTest::keyClick(panel.windowHandle(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([] { return !QApplication::activePopupWidget(); }, 60000));
    ASSERT_EQ(picker->currentText(), "Firefox");

    openDropDown();
    QTest::keyClick(panel.windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([] { return !QApplication::activePopupWidget(); }, 60000));
    // Gives a dismissal that was merely posted the chance to arrive before the list of events is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(fakes->events.empty()) << "the panel stays";
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(child<QAbstractButton>("source-apps")->isChecked());
    EXPECT_TRUE(child<QAbstractButton>("mode-record")->isChecked());
    EXPECT_EQ(picker->currentText(), "Firefox");

    QTest::keyClick(panel.windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(fakes->events, std::vector<std::string>{"dismiss"});
    EXPECT_TRUE(fakes->starts.empty()) << "the Return that chose the application started nothing";
}

// Application names come from other programs: shown as plain text on one line, cut to the
// picker's room; a blank name shows the identifier.
TEST_F(CapturePanelTest, ApplicationNamesAreShownAsPlainTextOnOneLine) {
    // Wide letters, enough of them to push the picker past the panel's edge if its width followed
    // the text.
    const std::string longName(300, 'W');
    fakes->apps = {AppAudioSource::allApps(),
                   {"markup", "<b>Bold</b> &amp; <img src=x>", true},
                   {"long", longName, true},
                   {"rtl", "\u05e0\u05d2\u05df \u05de\u05d5\u05d6\u05d9\u05e7\u05d4", true},
                   {"blank", " \n\t", true},
                   {"lines", "Two\nLines\x1b[0m", true}};
    open();
    appsArrive();
    auto* picker = child<QComboBox>("appPicker");
    // The entry for all applications and the five above.
    ASSERT_EQ(picker->count(), 6);
    EXPECT_EQ(picker->itemText(1), "<b>Bold</b> &amp; <img src=x>");
    EXPECT_EQ(picker->itemText(2), QString::fromStdString(longName));
    EXPECT_EQ(picker->itemText(3),
              QString::fromUtf8("\u05e0\u05d2\u05df \u05de\u05d5\u05d6\u05d9\u05e7\u05d4"));
    // The name holds nothing but white space, so the identifier stands in for it.
    EXPECT_EQ(picker->itemText(4), "blank");
    // The line feed and the escape character each become one space; the rest of the escape
    // sequence is ordinary text and stays.
    EXPECT_EQ(picker->itemText(5), "Two Lines [0m");
    picker->setCurrentIndex(2);
    QCoreApplication::processEvents();
    // The panel is 420 wide with a margin of 20, so the picker has to end at 400 or before.
    EXPECT_LE(picker->geometry().right(), panel->width() - 20);
    EXPECT_EQ(panel->width(), 420);
    screenshot(*panel, "app-long-name");
}

TEST_F(CapturePanelTest, TheUpdateOfferIsShownAboveTheHeaderUntilDismissed) {
    const DocumentServer server(R"({"sayloft": {"version": "2.0", "download_url":
        "https://example.org/", "release_notes": "Faster start-up"}})");
    // The server offers 2.0 and the running version is given as 1.0, so there is an update
    // whatever version the build carries.
    UpdateChecker checker(store, {.serverURL = server.baseURL(), .runningVersion = "1.0"});
    // Attached before the check begins, so that its end cannot be missed.
    QSignalSpy finished(&checker, &UpdateChecker::checkFinished);
    checker.check();
    ASSERT_TRUE(finished.wait(60000));
    ASSERT_TRUE(checker.availableUpdate());
    // Not opened through open, which would pass the fixture's own checker and show no offer.
    panel = std::make_unique<AudioCapturePanel>(store, checker, callbacks(), fakeServices(fakes));
    panel.present();
    QCoreApplication::processEvents();
    auto* banner = panel->findChild<QWidget*>("updateBanner");
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->isVisible());
    // The banner has to end at least 12 pixels above the title: one that starts at 20 and is 40
    // high needs the title at 72 or lower.
    EXPECT_LE(banner->mapTo(panel.get(), QPoint()).y() + banner->height() + 12,
              child<QWidget>("panelTitle")->mapTo(panel.get(), QPoint()).y())
        << banner->mapTo(panel.get(), QPoint()).y() << " "
        << child<QWidget>("panelTitle")->mapTo(panel.get(), QPoint()).y();
    screenshot(*panel, "update-banner");
    const int height = panel->height();
    QTest::mouseClick(banner->findChild<QToolButton*>("dismiss"), Qt::LeftButton);
    // Dismissing removes the banner at once, and the panel gives up its height.
    EXPECT_FALSE(panel->findChild<QWidget*>("updateBanner"));
    EXPECT_LT(panel->height(), height);
}

// The dialog behind "Choose File…": one existing audio file, confirmed with "Choose".
TEST(AudioFileDialog, ChoosesOneExistingAudioFile) {
    TestSupport::TemporaryFolder folder;
    const std::string file = folder.file("Lecture.WAV");
    std::ofstream(file) << "RIFF";
    bool checked = false;
    // choose runs the dialog and does not return until it closes. The timer fires inside the
    // dialog's own event loop and does the user's part.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Choose");
        EXPECT_EQ(dialog->nameFilters(), AudioFileDialog::nameFilters());
        for (const char* pattern :
             {"*.wav", "*.m4a", "*.mp3", "*.aiff", "*.aif", "*.flac", "*.WAV"})
            EXPECT_TRUE(dialog->nameFilters().constFirst().contains(pattern)) << pattern;
        UITest::typeFileName(*dialog, QString::fromStdString(file));
        // Proves that this function ran to here; an ASSERT failing above would leave it false.
        checked = true;
        // QFileDialog makes accept protected, so it is called through QDialog, where it is public.
        // It is virtual, so the file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
    });
    EXPECT_EQ(AudioFileDialog::choose(nullptr), fs::path(file));
    EXPECT_TRUE(checked);
    // Closing the window counts as a cancel, which choose reports as no file.
    QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
    EXPECT_EQ(AudioFileDialog::choose(nullptr), std::nullopt);
}

// The engine on the stand-in model that the build bundles, loaded once for the program.
WhisperEngine& standInEngine() {
    // Built at the first call and shared by the tests that need a model, as loading it takes time.
    static WhisperEngine engine{fs::path(TestPaths::standInModel)};
    return engine;
}

// The real sessions' start and run behind the panel: an engine without a model fails the start
// with its own message, and a chosen file that vanished fails in its session.
TEST_F(CapturePanelTest, RealSessionsReportTheirOwnFailures) {
    WhisperEngine noModel(std::nullopt);
    auto services = fakeServices(fakes);
    // With both hooks cleared the panel falls back to the sessions' own start and run. The fakes
    // still play the application list, the probe and the file dialog.
    services.startSession = nullptr;
    services.runFileSession = nullptr;
    services.liveServices.engine = &noModel;
    open(services);
    click("start");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("failed"); }, 60000));
    EXPECT_TRUE(child<QLabel>("failedText")->text().startsWith("Whisper transcription failed: "))
        << child<QLabel>("failedText")->text().toStdString();
    EXPECT_FALSE(store.activeSession());
    EXPECT_FALSE(store.startingSession());

    TestSupport::TemporaryFolder folder;
    const fs::path gone = folder.file("Gone.wav");
    // The file exists when it is chosen and is removed before the start, so the failure has to
    // come from the session and not from the choice.
    std::ofstream(gone) << "RIFF";
    fakes->chosen = gone;
    services.fileServices.transcriber =
        std::make_shared<WhisperTranscriber>(WhisperModel::small, standInEngine());
    write("lastCaptureMode", "transcribeFile");
    open(services);
    click("chooseFile");
    fs::remove(gone);
    click("start");
    const auto session = store.activeFileTranscription();
    ASSERT_TRUE(session);
    // No "run" this time: that entry comes from the fake hook, which is not in use. The panel has
    // closed, and the failure is left to the session.
    EXPECT_EQ(fakes->events, (std::vector<std::string>{"fileStarted", "dismiss"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !session->inProgress(); }, 120000));
    ASSERT_TRUE(session->failure());
    EXPECT_EQ(session->statusMessage(), "Transcription failed: " + *session->failure());
}

// The real application list: two programs playing on the tests' sound server.
class CapturePanelOnServer : public SoundServerTest::OnSoundServer {};

TEST_F(CapturePanelOnServer, ThePickerOffersEveryPlayingApplication) {
    const std::string tone = files.file("tone.wav");
    // One minute of a quiet tone, long enough that both players are still playing when the picker
    // is filled.
    ASSERT_TRUE(SoundServerTest::run("sox -n -r 48000 -c 1 -b 16 '" + tone +
                                     "' synth 60 sine 440 gain -12"));
    std::vector<pid_t> players;
    // Started in reverse, so the alphabetical order expected in the picker cannot come from the
    // order of starting.
    for (const char* name : {"PlayerB", "PlayerA"}) {
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("paplay", "paplay", ("--client-name=" + std::string(name)).c_str(), tone.c_str(),
                   static_cast<char*>(nullptr));
            // Reached when paplay could not be run. The child must leave without returning to the
            // test program, whose checks and clean-up belong to the parent.
            _exit(127);
        }
        players.push_back(pid);
    }
    const auto playing = [] {
        const auto apps = SystemAudioRecorder::listApps();
        return std::count_if(apps.begin(), apps.end(), [](const AppAudioSource& app) {
                   return app.name == "PlayerA" || app.name == "PlayerB";
               }) == 2;
    };
    // A started process is not yet a playing one, so the test waits until the sound server lists
    // both before it opens the panel.
    EXPECT_TRUE(SoundServerTest::waitFor(playing));

    SLStore store;
    UpdateChecker updater(store, {.serverURL = {}});
    AudioCapturePanel::Services services;
    // Reports nothing missing, so the form is shown. The application list is left unset and is
    // therefore the real one.
    services.probe = [](bool) { return PermissionState{}; };
    AudioCapturePanel panel(store, updater, {}, services);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QTest::mouseClick(panel.findChild<QPushButton*>("source-apps"), Qt::LeftButton);
    auto* picker = panel.findChild<QComboBox*>("appPicker");
    EXPECT_TRUE(QTest::qWaitFor([&] { return picker->isVisible(); }, 60000));
    QStringList names;
    for (int i = 0; i < picker->count(); ++i)
        names << picker->itemText(i);
    EXPECT_EQ(names, QStringList({"All Apps", "PlayerA", "PlayerB"}));
    EXPECT_EQ(picker->currentText(), "All Apps");
    for (const pid_t pid : players) {
        kill(pid, SIGKILL);
        // Collects the killed player, so that no finished process is left behind.
        waitpid(pid, nullptr, 0);
    }
    // The list was fetched on a background thread; it ends before the next test begins.
    QThreadPool::globalInstance()->waitForDone();
}

// One real live start: the microphone on the tests' sound server and the engine on the stand-in
// model. The panel shows the loading text, then publishes the listening session and closes.
TEST_F(CapturePanelOnServer, ALiveStartOnTheStandInEngineOpensTheSession) {
    SLStore store;
    UpdateChecker updater(store, {.serverURL = {}});
    AudioCapturePanel::Services services;
    services.probe = [](bool) { return PermissionState{}; };
    services.listApps = [] { return std::vector<AppAudioSource>{}; };
    services.liveServices.engine = &standInEngine();
    std::vector<std::shared_ptr<LiveTranscriptionSession>> started;
    int dismissed = 0;
    auto panel = std::make_unique<AudioCapturePanel>(
        store, updater,
        AudioCapturePanel::Callbacks{
            .dismiss = [&] { ++dismissed; },
            .onSessionStarted = [&](const auto& session) { started.push_back(session); },
            .onFileTranscriptionStarted = {}},
        services);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    QTest::mouseClick(panel->findChild<QPushButton*>("start"), Qt::LeftButton);
    // Checked straight after the click, before the event loop runs again, so the start cannot have
    // finished yet.
    EXPECT_EQ(panel->findChild<ElidedLabel*>("panelTitle")->fullText(),
              "Loading Small — multilingual (bundled)…");
    // Waits up to two minutes, as the model may have to be loaded first. If the start fails
    // instead, the panel never asks to close, and the text of its error view is printed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dismissed == 1; }, 120000))
        << panel->findChild<QLabel*>("failedText")->text().toStdString();
    // The session is reported before the panel asks to close, so it is here once the wait is over.
    ASSERT_EQ(started.size(), 1u);
    const auto session = started[0];
    EXPECT_EQ(store.activeSession(), session);
    EXPECT_FALSE(store.startingSession());
    EXPECT_EQ(session->statusMessage(), "Listening…");
    EXPECT_EQ(session->config().model, WhisperModel::small);

    bool stopped = false;
    // Stopping ends later, through the callback, so the test waits for that before the store and
    // the panel go.
    session->stop([&](std::exception_ptr) { stopped = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 120000));
    EXPECT_TRUE(session->didFinish());
    QThreadPool::globalInstance()->waitForDone();
}

} // namespace
