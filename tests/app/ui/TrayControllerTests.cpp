// The tray controller with a status item of the test's own and stand-in views that record how
// they were made, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/sessions/BackgroundWork.h"
#include "app/ui/SLStore.h"
#include "app/ui/TrayController.h"
#include "app/ui/UpdateChecker.h"
#include "platform/sys/Process.h"
#include "tests/app/ui/UITestSupport.h"
#include "tests/app/ui/WindowTestSupport.h"
#include "tests/support/TemporaryFolder.h"

using namespace Sayloft;
namespace fs = std::filesystem;

namespace {

// Stands in for the tray: it keeps the icon last set and the menus handed over, so a test can read
// them and trigger their items without a real tray.
class FakeStatusItem : public StatusItem {
public:
    void setIcon(Icon shown) override { icon = shown; }
    // Menus are kept until the fake goes, so an item of an older menu can still be triggered after
    // a newer one was popped up.
    void popUp(std::unique_ptr<QMenu> menu) override { menus.push_back(std::move(menu)); }

    // Starts as busy, so finding idle after a launch proves that the controller set the icon.
    Icon icon = Icon::busy;
    std::vector<std::unique_ptr<QMenu>> menus;
};

// A view that remembers what it was made with.
class StandIn : public QLabel {
public:
    explicit StandIn(const QString& name) : QLabel(name) { setMinimumSize(300, 180); }
    std::function<void()> onClose;
    std::function<void(const fs::path&)> onTranscribeFile;
    std::function<void()> transcribeAFile;
    // Set for the capture panel alone; tests call its callbacks and its presented flag as the
    // panel itself would.
    std::optional<CapturePanelInputs> panel;
};

// Receives the addresses the desktop would open.
class Desktop : public QObject {
    Q_OBJECT

public:
    // Qt now calls open() on this object for web addresses instead of starting a browser. The slot
    // is looked up by its name in the string, so renaming it breaks the link without a compile
    // error.
    Desktop() {
        for (const char* scheme : {"http", "https"})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    // Gives both schemes back to Qt's default, so the interception lasts no longer than the
    // object.
    ~Desktop() override {
        for (const char* scheme : {"http", "https"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

// The using declaration makes the setter public, so a test can put the session in its finished
// state without recording anything.
class TestSession : public LiveTranscriptionSession {
public:
    TestSession() : LiveTranscriptionSession(LiveCaptureConfig{}, RecordingMode::live) {}
    using LiveTranscriptionSession::setDidFinish;
};

// A file transcription whose end the test decides.
class TestFileSession : public FileTranscriptionSession {
public:
    // Opening setInProgress lets a test end the transcription at a chosen moment, for instance
    // while its window is hidden.
    explicit TestFileSession(const fs::path& file)
        : FileTranscriptionSession(file, WhisperModel::base, false) {}
    using FileTranscriptionSession::setInProgress;
};

// How often each view was built. An unchanged count after a show means that the stored window was
// reused; a higher one means that it was built anew.
struct Counts {
    int onboarding = 0, capturePanel = 0, liveRecording = 0, fileTranscription = 0;
};

class TrayControllerTest : public ::testing::Test {
protected:
    // The gate is opened first, because a reading blocked on it would keep waitUntilIdle() from
    // returning. The controller goes before the watch, and the second settle() handles what the
    // last readings may have posted to this thread.
    void TearDown() override {
        // The readings use the fixture: none may start after the watch went, and the last ones
        // must have returned before the fixture goes.
        setGate(true);
        tray.reset();
        settle();
        permissions.reset();
        BackgroundWork::shared().waitUntilIdle();
        settle();
    }

    // The controller after launch, with the event loop's first pass done.
    TrayController& launch(bool onboarded = true) {
        // Must be in the store before the controller is made, because a first launch opens the
        // setup by itself.
        store.setHasCompletedOnboarding(onboarded);
        auto item = std::make_unique<FakeStatusItem>();
        // Taken before the item is moved away. The controller owns the item from then on, so the
        // pointer is good only until tray is reset or launch() runs again.
        status = item.get();
        TrayController::Services services;
        services.statusItem = std::move(item);
        services.contents = contents();
        // The sound server's answer, read on a background thread.
        permissions = std::make_shared<PermissionWatch>([this](bool) {
            std::unique_lock lock(gate);
            // With the gate closed this holds the background thread, as a sound server that has
            // not answered would. The condition is checked under the lock before sleeping, so a
            // gate opened earlier is not missed.
            opened.wait(lock, [&] { return open; });
            // An empty state means that nothing is missing; otherwise the microphone is listed as
            // the missing permission.
            return microphone ? PermissionState{}
                              : PermissionState{{RequiredPermission::microphone}};
        });
        // The fixture keeps a share, so tests can wait for readings and TearDown decides when its
        // own hold on the watch ends.
        services.permissions = permissions;
        services.makeFileTranscription = [this](const fs::path& file, WhisperModel model,
                                                bool save) {
            // Records the arguments for the test and returns a session that does no work.
            made.push_back({file, model, save});
            return std::make_shared<TestFileSession>(file);
        };
        services.runFileTranscription = [this](FileTranscriptionSession& session) {
            // Records the request without running it, so no model or audio file is needed and the
            // session stays as the controller left it.
            ran.push_back(&session);
        };
        services.transcriptsFolder = [this] { return transcripts; };
        // The path has a space in it on purpose, so the test of the entry can see the quoting.
        // With ownLoginItem set the service is left empty and the controller uses its own.
        if (!ownLoginItem)
            services.loginItem = std::make_unique<Platform::Autostart>("sayloft", "Sayloft",
                                                                       "/opt/Say loft/bin/sayloft");
        tray = std::make_unique<TrayController>(store, updater, std::move(services));
        QCoreApplication::processEvents();
        return *tray;
    }

    // Has the watch read the sound server's answer again, and waits for it.
    void readPermissions() {
        permissions->refresh(false);
        // Waits with the event loop running, so results posted to this thread can arrive. A failed
        // ASSERT leaves this helper but not the calling test. The gate must be open, or the wait
        // runs to its limit of 60 seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !permissions->isReading(false); }, 60000));
    }

    WindowContents contents() {
        WindowContents made;
        made.onboarding = [this](std::function<void()> onFinish,
                                 std::function<void()> onTranscribeFile) {
            ++counts.onboarding;
            auto view = std::make_unique<StandIn>("onboarding");
            // Finishing the setup is stored as onClose, so tests end this view in the same way as
            // the others.
            view->onClose = std::move(onFinish);
            view->transcribeAFile = std::move(onTranscribeFile);
            return view;
        };
        made.capturePanel = [this](CapturePanelInputs inputs) {
            ++counts.capturePanel;
            auto view = std::make_unique<StandIn>("capture panel");
            view->panel = std::move(inputs);
            return view;
        };
        made.liveRecording = [this](std::function<void()> onClose,
                                    std::function<void(const fs::path&)> onTranscribeFile) {
            ++counts.liveRecording;
            auto view = std::make_unique<StandIn>("recording");
            view->onClose = std::move(onClose);
            view->onTranscribeFile = std::move(onTranscribeFile);
            return view;
        };
        made.fileTranscription = [this](std::function<void()> onClose) {
            ++counts.fileTranscription;
            auto view = std::make_unique<StandIn>("transcribe");
            view->onClose = std::move(onClose);
            return view;
        };
        return made;
    }

    // The cast is unchecked: it holds for windows whose content came from contents(). An absent
    // window gives null.
    static StandIn* view(AppWindow* window) {
        return window ? static_cast<StandIn*>(window->content()) : nullptr;
    }
    // Outside a running event loop processEvents() leaves objects given to deleteLater() alive, so
    // their deletion is asked for separately. It comes second, to catch deletions that the first
    // pass has just requested.
    static void settle() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The visible windows by title.
    static QStringList shownWindows() {
        // Menus are top-level widgets too and are left out. Sorting makes the result comparable,
        // since Qt promises no order for its top-level widgets.
        QStringList titles;
        for (const QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible() && qobject_cast<const QMenu*>(window) == nullptr)
                titles << window->windowTitle();
        titles.sort();
        return titles;
    }

    // Declared before tray, as is the updater, because the controller is built on both; members
    // are destroyed in reverse order, so it goes first.
    SLStore store;
    UpdateChecker updater{store, {.serverURL = ""}};
    std::unique_ptr<TrayController> tray;
    FakeStatusItem* status = nullptr;
    Counts counts;
    // Changed under the mutex, so a reading cannot check the old value and then fall asleep after
    // the notification. Notifying after the lock is released lets the woken thread take it at
    // once.
    void setGate(bool isOpen) {
        {
            std::lock_guard lock(gate);
            open = isOpen;
        }
        opened.notify_all();
    }

    bool ownLoginItem = false; // the controller's own: this program
    // Atomic, because the test writes it while a reading may look at it on a background thread.
    std::atomic<bool> microphone = true;
    std::mutex gate;
    std::condition_variable opened;
    bool open = true; // the readings may answer
    std::shared_ptr<PermissionWatch> permissions;
    struct Made {
        fs::path file;
        WhisperModel model;
        bool save;
    };
    std::vector<Made> made;
    // The sessions passed to the run service, in order, kept as plain pointers to compare
    // identity; they do not keep a session alive.
    std::vector<FileTranscriptionSession*> ran;
    const TestSupport::TemporaryFolder temporary;
    // Neither folder exists at the start of a test, so opening it has to create both levels.
    fs::path transcripts = temporary.path() / "Documents" / "Sayloft";
};

TEST_F(TrayControllerTest, FirstLaunchOpensOnboardingOnceAndLaterLaunchesNothing) {
    launch(false);
    EXPECT_EQ(status->icon, StatusItem::Icon::idle);
    ASSERT_TRUE(tray->onboardingWindow());
    EXPECT_TRUE(tray->onboardingWindow()->isVisible());
    settle();
    EXPECT_EQ(counts.onboarding, 1);

    // The first controller and its window must be gone before the second launch, or the leftover
    // window would appear in the list below.
    tray.reset();
    settle();
    launch(true);
    EXPECT_EQ(counts.onboarding, 1);
    EXPECT_TRUE(shownWindows().isEmpty()) << shownWindows().join(", ").toStdString();
}

// A click opens one window, chosen by precedence: unfinished setup, then a live session, then a
// running file transcription, then the capture panel. The sound server's answer changes none of
// these.
TEST_F(TrayControllerTest, APlainClickOpensWhatTheUserNeedsNext) {
    struct Case {
        bool onboarded, session, fileRunning;
        std::optional<bool> microphone; // none: not answered yet
        QString window;
    };
    // Neighbouring rows show the order: with a session and a file both running, a new user gets
    // "Sayloft" and a set-up user "Recording"; without the session it is "Transcribe".
    const Case cases[] = {
        {false, false, false, true, "Sayloft"},
        {false, true, true, false, "Sayloft"},
        {true, true, true, false, "Recording"},
        {true, false, true, false, "Transcribe"},
        // No setup step starts a sound server; the panel says how, and transcribes files.
        {true, false, false, false, "Capture Audio"},
        {true, false, false, true, "Capture Audio"},
        {true, false, false, std::nullopt, "Capture Audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.toStdString());
        microphone = c.microphone.value_or(false);
        // For the unanswered case the gate is closed before the launch, so no reading can finish
        // before the click.
        setGate(c.microphone.has_value());
        // Launched as already set up, so that no setup window opens by itself and the window seen
        // later is the click's doing. The case's own flag follows below.
        launch(true);
        // Skipped for the unanswered case, where waiting on a closed gate would time out.
        if (c.microphone)
            readPermissions();
        store.setHasCompletedOnboarding(c.onboarded);
        store.setActiveSession(c.session ? std::make_shared<TestSession>() : nullptr);
        store.setActiveFileTranscription(
            c.fileRunning ? std::make_shared<TestFileSession>("talk.wav") : nullptr);
        tray->handleClick(StatusItem::Click::plain);
        EXPECT_EQ(shownWindows(), QStringList{c.window});
        store.setActiveSession(nullptr);
        store.setActiveFileTranscription(nullptr);
        // Releases a reading held back by the unanswered case; without it the wait on the next
        // line could not succeed.
        setGate(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !permissions->isReading(false); }, 60000));
        tray.reset();
        settle();
    }
}

// No events are processed between a change in the store and the check, so the icon has to follow
// within the setter's call. It depends on the session being in the store, not on whether that
// session has finished.
TEST_F(TrayControllerTest, TheIconFollowsTheStoresLiveSession) {
    launch();
    EXPECT_EQ(status->icon, StatusItem::Icon::idle);
    auto session = std::make_shared<TestSession>();
    store.setActiveSession(session);
    EXPECT_EQ(status->icon, StatusItem::Icon::busy);
    session->setDidFinish(true); // finished, but its window still holds it
    EXPECT_EQ(status->icon, StatusItem::Icon::busy);
    store.setActiveSession(nullptr);
    EXPECT_EQ(status->icon, StatusItem::Icon::idle);
}

// The menu's items as "title [shortcut] [checked]", separators as "-".
QStringList items(const QMenu& menu) {
    // Reads the actions directly, so the menu need not be on screen. A checked item without a
    // shortcut gives, for example, "Launch at Login [checked]".
    QStringList result;
    for (const QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            result << "-";
            continue;
        }
        QString item = action->text();
        if (!action->shortcut().isEmpty())
            item += " [" + action->shortcut().toString() + "]";
        if (action->isChecked())
            item += " [checked]";
        result << item;
    }
    return result;
}

// The first item whose text matches exactly, ellipsis included. A missing title is recorded as a
// failure and gives null.
QAction* action(const QMenu& menu, const QString& title) {
    for (QAction* item : menu.actions())
        if (item->text() == title)
            return item;
    ADD_FAILURE() << "no item " << title.toStdString();
    return nullptr;
}

TEST_F(TrayControllerTest, TheMenuIsBuiltAfreshForEachRightClick) {
    launch();
    tray->handleClick(StatusItem::Click::menu);
    store.setActiveSession(std::make_shared<TestSession>());
    tray->handleClick(StatusItem::Click::menu);
    ASSERT_EQ(status->menus.size(), 2u);
    EXPECT_TRUE(shownWindows().isEmpty());
    // The part both menus share. They differ in the first item alone, which depends on the session
    // in the store when the menu was built.
    const QStringList rest = {
        "-", "Open Transcripts Folder", "Run Setup Again…", "Launch at Login", "-", "Quit Sayloft"};
    EXPECT_EQ(items(*status->menus[0]), QStringList{"New Recording…"} + rest);
    EXPECT_EQ(items(*status->menus[1]), QStringList{"Show Recording Window"} + rest);

    action(*status->menus[1], "Show Recording Window")->trigger();
    EXPECT_EQ(shownWindows(), QStringList{"Recording"});
    // The older menu, made before there was a session, still opens the capture panel, and the
    // recording window stays open beside it.
    action(*status->menus[0], "New Recording…")->trigger();
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(shownWindows(), (QStringList{"Capture Audio", "Recording"}));
}

// A new user without a sound server, whom every click brings back to the setup's microphone
// step, reaches a file's transcription both ways that step names: its own button, and the menu's
// "New Recording…"; each opens the capture panel, the first set to transcribe a file, and the
// setup stays to be completed.
TEST_F(TrayControllerTest, ANewUserWithoutASoundServerReachesAFilesTranscription) {
    // Set before the launch, so that a reading started there already finds the microphone missing.
    microphone = false;
    launch(false);
    readPermissions();
    settle();
    EXPECT_EQ(shownWindows(), QStringList{"Sayloft"});
    tray->handleClick(StatusItem::Click::plain);
    EXPECT_EQ(shownWindows(), QStringList{"Sayloft"});

    tray->handleClick(StatusItem::Click::menu);
    action(*status->menus.back(), "New Recording…")->trigger();
    EXPECT_EQ(shownWindows(), (QStringList{"Capture Audio", "Sayloft"}));
    // Still live after the menu's way, so the change checked further down comes from the setup's
    // own button.
    EXPECT_EQ(store.lastCaptureMode(), CaptureMode::live);
    // Closed so that the second way has to open the panel itself.
    tray->capturePanelWindow()->close();
    settle();

    view(tray->onboardingWindow())->transcribeAFile();
    EXPECT_EQ(shownWindows(), (QStringList{"Capture Audio", "Sayloft"}));
    EXPECT_EQ(store.lastCaptureMode(), CaptureMode::transcribeFile) << "the mode it opens in";
    // No session is needed here: the test is about the window that the callback opens.
    view(tray->capturePanelWindow())->panel->onFileTranscriptionStarted(nullptr);
    settle();
    EXPECT_TRUE(tray->fileTranscriptionWindow() && tray->fileTranscriptionWindow()->isVisible());
    EXPECT_FALSE(store.hasCompletedOnboarding());
}

TEST_F(TrayControllerTest, AnUpdateOnOfferAddsAGroupThatOpensItsAddress) {
    // An update is offered by a local server as 9.1 against a running 1.0. The check must have
    // finished before the menu is built, since the group appears only with an update at hand.
    UITest::UpdateServer server;
    server.write("offer",
                 R"({"sayloft": {"version": "9.1", "download_url": "https://example.org/9.1"}})");
    UpdateChecker offering(store, {.serverURL = server.baseURL("offer"), .runningVersion = "1.0"});
    // Created before the check starts, so the signal cannot pass unseen.
    QSignalSpy finished(&offering, &UpdateChecker::checkFinished);
    offering.check();
    ASSERT_TRUE(finished.wait(60000));
    ASSERT_TRUE(offering.availableUpdate());

    store.setHasCompletedOnboarding(true);
    TrayController::Services services;
    services.statusItem = std::make_unique<FakeStatusItem>();
    services.contents = contents();
    // A second kind of controller, built on the offering checker instead of the fixture's;
    // launch() is not used here, so tray stays empty. Being declared last of the three, it is
    // destroyed before the checker and the server.
    TrayController withOffer(store, offering, std::move(services));
    const auto menu = withOffer.contextMenu();
    EXPECT_EQ(items(*menu),
              (QStringList{"New Recording…", "-", "Update to 9.1…", "-", "Open Transcripts Folder",
                           "Run Setup Again…", "Launch at Login", "-", "Quit Sayloft"}));
    // Must exist before the item is triggered, or the address would go to the real desktop.
    const Desktop desktop;
    action(*menu, "Update to 9.1…")->trigger();
    EXPECT_EQ(desktop.opened, QList<QUrl>{QUrl("https://example.org/9.1")});

    // After the dismissal the menu's action, called directly, opens nothing: the count stays at
    // the one address from before.
    offering.dismiss();
    withOffer.menuDownloadUpdate();
    EXPECT_EQ(desktop.opened.size(), 1);
}

// The folder is made and opened; when it cannot be made, the user is told so and why, and no
// opener is started for a folder that is not there.
TEST_F(TrayControllerTest, TheTranscriptsFolderIsMadeAndOpenedOrToldWhyItCannotBe) {
    launch();
    const UITest::StandInProgram opener("xdg-open");
    const UITest::Variable path("PATH", opener.folder() + ":" + std::getenv("PATH"));
    tray->menuOpenTranscriptsFolder();
    EXPECT_TRUE(fs::is_directory(transcripts));
    const QString folder = QString::fromStdString(transcripts.string());
    EXPECT_EQ(opener.record(1), folder + u'\n');

    struct Case {
        const char* what;
        fs::path file; // a file where a folder should be
    };
    const Case cases[] = {
        {"a file where its parent should be", transcripts.parent_path()},
        {"a file where it should be", transcripts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the last round left, then makes just the folders above the obstacle. For the
        // first case that is the temporary folder, where "Documents" becomes a file; for the
        // second it is "Documents", where "Sayloft" becomes one.
        fs::remove_all(transcripts.parent_path());
        fs::create_directories(c.file.parent_path());
        // The temporary stream closes at the end of the statement, so the file is in place before
        // the menu item runs.
        std::ofstream(c.file) << "not a folder";
        tray->menuOpenTranscriptsFolder();
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == "smallMessage" && window->isVisible())
                UITest::screenshot(*window, "transcripts-folder-not-made");
        EXPECT_EQ(UITest::takeSmallMessage(),
                  "Could not make the transcripts folder " + folder + ": Not a directory.");
    }
    // The record still holds the single line from the successful opening, so neither failed case
    // started the opener.
    EXPECT_EQ(opener.record(1), folder + u'\n') << "nothing more opened";
}

// Without the desktop's opener the menu's "Open Transcripts Folder" says where the folder is.
TEST_F(TrayControllerTest, AFolderThatCannotBeOpenedIsToldWithItsPath) {
    launch();
    TestSupport::TemporaryFolder empty;
    // The search path holds one empty folder, so no opener can be found, even on a machine that
    // has one.
    const UITest::Variable path("PATH", empty.path().string());
    tray->menuOpenTranscriptsFolder();
    EXPECT_EQ(UITest::takeSmallMessage(),
              QString::fromStdString("Could not open the folder: " + transcripts.string() + "."));
}

TEST_F(TrayControllerTest, RunSetupAgainShowsOnboardingAndKeepsTheFlag) {
    launch(true);
    // Showing the setup again must not clear the flag; otherwise the next launch would open the
    // setup by itself.
    tray->menuRerunOnboarding();
    EXPECT_EQ(shownWindows(), QStringList{"Sayloft"});
    EXPECT_TRUE(store.hasCompletedOnboarding());
}

// What the controller wrote to standard error while `action` ran.
template <typename Action>
std::string standardError(Action action) {
    // Flushed first, so text buffered earlier goes to the real standard error and is not taken for
    // the action's.
    std::fflush(stderr);
    const TestSupport::TemporaryFolder folder;
    const fs::path file = folder.path() / "stderr";
    const int saved = dup(fileno(stderr));
    std::FILE* capture = std::fopen(file.c_str(), "w");
    // Redirects the descriptor itself, so output is caught whichever stream writes it.
    dup2(fileno(capture), fileno(stderr));
    action();
    // Has to come before the descriptor is restored, or buffered text would miss the file.
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    std::fclose(capture);
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TrayControllerTest, LaunchAtLoginTogglesTheEntryAndTheCheckMarkFollows) {
    launch();
    const fs::path entry = Platform::Autostart::folder() / "sayloft.desktop";
    // The menu is asked for again at each step, so the check mark read belongs to the present
    // state and not to an older menu.
    EXPECT_FALSE(action(*tray->contextMenu(), "Launch at Login")->isChecked());
    action(*tray->contextMenu(), "Launch at Login")->trigger();
    ASSERT_TRUE(fs::is_regular_file(entry));
    std::ifstream file(entry);
    const std::string text(std::istreambuf_iterator<char>(file), {});
    // The path contains a space and must be quoted to stay one word. The line breaks on both sides
    // make sure that the whole line is compared.
    EXPECT_NE(text.find("\nExec=\"/opt/Say loft/bin/sayloft\"\n"), std::string::npos) << text;
    EXPECT_TRUE(action(*tray->contextMenu(), "Launch at Login")->isChecked());
    action(*tray->contextMenu(), "Launch at Login")->trigger();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(action(*tray->contextMenu(), "Launch at Login")->isChecked());
}

// The controller's own login item starts the very program that runs, in an entry the desktop
// accepts.
TEST_F(TrayControllerTest, TheLoginItemStartsThisProgramInAValidEntry) {
    // Read inside launch(), so it has to be set before.
    ownLoginItem = true;
    launch();
    action(*tray->contextMenu(), "Launch at Login")->trigger();
    const fs::path entry = Platform::Autostart::folder() / "sayloft.desktop";
    std::ifstream file(entry);
    const std::string text(std::istreambuf_iterator<char>(file), {});
    EXPECT_NE(
        text.find("\nExec=" + Platform::Autostart::execValue(Platform::currentExecutable()) + "\n"),
        std::string::npos)
        << text;
    QProcess validate;
    validate.start("desktop-file-validate", {QString::fromStdString(entry.string())});
    // Also false when the validator could not be started, so a machine without it fails here and
    // not with a puzzling exit code.
    ASSERT_TRUE(validate.waitForFinished(60000)) << "desktop-file-validate did not run";
    const QByteArray said = validate.readAll();
    EXPECT_EQ(validate.exitCode(), 0) << said.toStdString();
    EXPECT_FALSE(said.contains("error")) << said.toStdString();
    // Switched off again, so no entry for the test program is left in the autostart folder.
    action(*tray->contextMenu(), "Launch at Login")->trigger();
}

TEST_F(TrayControllerTest, AFailedLoginToggleIsLoggedAndTheMenuStillWorks) {
    launch();
    const fs::path folder = Platform::Autostart::folder();
    // Expects one line in the log: the fixed beginning, then the reason, with a single line break
    // in the whole text.
    const auto failsToggling = [&] {
        const std::string logged = standardError([&] { tray->menuToggleLaunchAtLogin(); });
        EXPECT_TRUE(logged.starts_with("Sayloft: launch-at-login toggle failed: ")) << logged;
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    };
    // The autostart folder blocked by a file: the entry cannot be written.
    fs::remove_all(folder);
    // First obstacle: the autostart folder's own path is a plain file, so switching on fails and
    // the item stays unchecked.
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "blocked";
    failsToggling();
    EXPECT_FALSE(action(*tray->contextMenu(), "Launch at Login")->isChecked());

    // An entry that is no file but a folder with something in it cannot be removed.
    fs::remove(folder);
    // Second obstacle: the entry's path is a folder that is not empty. The item counts it as
    // present and shows the check mark, so the toggle tries to remove it and fails.
    fs::create_directories(folder / "sayloft.desktop" / "inside");
    EXPECT_TRUE(action(*tray->contextMenu(), "Launch at Login")->isChecked());
    failsToggling();
    action(*tray->contextMenu(), "Run Setup Again…")->trigger();
    EXPECT_EQ(shownWindows(), QStringList{"Sayloft"});
    // Takes the obstacle away, so that later tests can write their entry.
    fs::remove_all(folder);
}

TEST_F(TrayControllerTest, WindowsHaveTheirTitlesSizesAndNoMinimiseButton) {
    launch();
    tray->showOnboarding();
    tray->showCapturePanel();
    tray->showLiveWindow();
    tray->showFileTranscriptionWindow();
    struct Case {
        AppWindow* window;
        QString title;
        std::optional<QSize> size; // none: the view's own
        bool resizable;
    };
    const Case cases[] = {
        {tray->onboardingWindow(), "Sayloft", QSize(520, 460), false},
        {tray->capturePanelWindow(), "Capture Audio", std::nullopt, false},
        {tray->liveWindow(), "Recording", QSize(460, 360), true},
        {tray->fileTranscriptionWindow(), "Transcribe", QSize(460, 320), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        ASSERT_TRUE(c.window);
        EXPECT_TRUE(c.window->isVisible());
        EXPECT_EQ(c.window->windowTitle(), c.title);
        // Without a size of its own, a window is expected to take its view's size hint.
        EXPECT_EQ(c.window->size(), c.size.value_or(c.window->content()->sizeHint()));
        EXPECT_FALSE(c.window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        EXPECT_TRUE(c.window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
        // A window that cannot be resized has equal minimum and maximum sizes; for a resizable one
        // they must differ.
        EXPECT_EQ(c.window->minimumSize() == c.window->maximumSize(), !c.resizable);
    }
    // Each opens centred on its screen.
    for (const auto& c : cases) {
        const QRect screen = c.window->screen()->availableGeometry();
        // Two pixels leave room for rounding: halving an odd difference can shift the centre by
        // one pixel in each direction, and the distance adds both.
        EXPECT_LE((c.window->frameGeometry().center() - screen.center()).manhattanLength(), 2)
            << c.title.toStdString();
    }
    // One taller than the screen keeps its top, where the title bar is, on it.
    AppWindow tall(std::make_unique<StandIn>("tall"), {"Tall", QSize(300, 5000), false});
    // Plain centring would push the top off the screen: at a height of 800 it would lie at (800 -
    // 5000) / 2 = -2100.
    tall.present();
    EXPECT_EQ(tall.frameGeometry().top(), tall.screen()->availableGeometry().top());
    // The capture panel's window follows its view when the view changes its size.
    view(tray->capturePanelWindow())->setFixedSize(340, 410);
    // The change of the view's size reaches the window through posted events, so one pass is
    // needed before checking.
    QCoreApplication::processEvents();
    EXPECT_EQ(tray->capturePanelWindow()->size(), QSize(340, 410));
}

TEST_F(TrayControllerTest, ShowingAStoredWindowRaisesItWithoutRebuilding) {
    launch();
    tray->showOnboarding();
    AppWindow* onboarding = tray->onboardingWindow();
    tray->showOnboarding();
    EXPECT_EQ(tray->onboardingWindow(), onboarding);

    // The title-bar button hides the live window and leaves the session in the store.
    auto session = std::make_shared<TestSession>();
    store.setActiveSession(session);
    tray->showLiveWindow();
    AppWindow* live = tray->liveWindow();
    live->close();
    // Runs pending deletions, so a window that closing had marked for deletion would be gone. The
    // same pointer being shown again below proves that it was merely hidden.
    settle();
    EXPECT_FALSE(live->isVisible());
    EXPECT_EQ(tray->liveWindow(), live);
    EXPECT_EQ(store.activeSession(), session);
    EXPECT_EQ(status->icon, StatusItem::Icon::busy);
    tray->handleClick(StatusItem::Click::plain);
    EXPECT_EQ(tray->liveWindow(), live);
    EXPECT_TRUE(live->isVisible());
    EXPECT_EQ(counts.onboarding, 1);
    EXPECT_EQ(counts.liveRecording, 1);
}

TEST_F(TrayControllerTest, AViewsOwnCloseForgetsItsWindowAndTheNextShowBuildsAnew) {
    launch();
    tray->showOnboarding();
    tray->showLiveWindow();
    tray->showFileTranscriptionWindow();
    // Unlike the title-bar button, a view's own close drops the stored window. The three callbacks
    // run first; deletions and openings follow in settle().
    view(tray->onboardingWindow())->onClose();
    view(tray->liveWindow())->onClose();
    view(tray->fileTranscriptionWindow())->onClose();
    settle();
    EXPECT_FALSE(tray->onboardingWindow());
    EXPECT_FALSE(tray->liveWindow());
    EXPECT_FALSE(tray->fileTranscriptionWindow());
    EXPECT_EQ(shownWindows(), QStringList{"Capture Audio"}) << "what a click opens, once set up";
    tray->showOnboarding();
    // The first build and this one: the closed window was not brought back.
    EXPECT_EQ(counts.onboarding, 2);
}

// "Open Sayloft" on the last step opens what a click on the icon would, with a tray or without:
// the capture panel, or the file transcription that still wants its window.
TEST_F(TrayControllerTest, FinishingOnboardingOpensWhatAClickWould) {
    // The second round goes through openWithoutTray(), which must still leave a new user with the
    // setup window alone.
    for (const bool withTray : {true, false}) {
        SCOPED_TRACE(withTray ? "with a tray" : "without a tray");
        launch(false);
        if (!withTray)
            tray->openWithoutTray();
        settle();
        EXPECT_EQ(shownWindows(), QStringList{"Sayloft"});
        store.setHasCompletedOnboarding(true); // what the last step's button does first
        view(tray->onboardingWindow())->onClose();
        settle();
        EXPECT_FALSE(tray->onboardingWindow());
        EXPECT_EQ(shownWindows(), QStringList{"Capture Audio"});
        // Closed, so that the second half sees just what finishing the setup opens there.
        tray->capturePanelWindow()->close();

        store.setActiveFileTranscription(std::make_shared<TestFileSession>("talk.wav"));
        tray->showOnboarding();
        view(tray->onboardingWindow())->onClose();
        settle();
        EXPECT_EQ(shownWindows(), QStringList{"Transcribe"});
        // The store outlives the controller and serves the next round too, which has to start
        // without a transcription.
        store.setActiveFileTranscription(nullptr);
        tray.reset();
        settle();
    }
}

// A file transcription's window closed with its title-bar button comes back on a click and from
// the menu while the transcription runs, and once more if it ended unseen; then the click opens
// the capture panel again.
TEST_F(TrayControllerTest, ARunningOrUnreadFileTranscriptionsWindowComesBack) {
    launch();
    auto session = std::make_shared<TestFileSession>("talk.wav");
    store.setActiveFileTranscription(session);
    tray->showFileTranscriptionWindow();
    AppWindow* window = tray->fileTranscriptionWindow();
    window->close();
    settle();
    EXPECT_TRUE(shownWindows().isEmpty());

    tray->handleClick(StatusItem::Click::plain);
    EXPECT_EQ(shownWindows(), QStringList{"Transcribe"});
    EXPECT_EQ(tray->fileTranscriptionWindow(), window);
    window->close();
    tray->handleClick(StatusItem::Click::menu);
    // The running transcription's item comes before "New Recording…"; the rest of the menu is
    // compared in another test.
    EXPECT_EQ(items(*status->menus.back()).mid(0, 2),
              (QStringList{"Show Transcription Window", "New Recording…"}));
    action(*status->menus.back(), "Show Transcription Window")->trigger();
    EXPECT_EQ(shownWindows(), QStringList{"Transcribe"});
    window->close();

    session->setInProgress(false); // ends while nobody looks: unread
    // No longer running, yet still wanted, because its end has not been seen. Showing the window
    // once clears that, so the same question is answered with no after the next close.
    EXPECT_TRUE(tray->fileTranscriptionWanted());
    tray->handleClick(StatusItem::Click::plain);
    EXPECT_EQ(shownWindows(), QStringList{"Transcribe"});
    window->close();
    EXPECT_FALSE(tray->fileTranscriptionWanted()) << "read once shown";
    tray->handleClick(StatusItem::Click::menu);
    EXPECT_EQ(items(*status->menus.back()).first(), "New Recording…");
    tray->handleClick(StatusItem::Click::plain);
    EXPECT_EQ(shownWindows(), QStringList{"Capture Audio"});
    tray->capturePanelWindow()->close();

    // Ended while shown: read.
    auto next = std::make_shared<TestFileSession>("next.wav");
    store.setActiveFileTranscription(next);
    EXPECT_TRUE(tray->fileTranscriptionWanted());
    tray->showFileTranscriptionWindow();
    // Ends while the window is visible, so closing it leaves nothing unread. The window is still
    // the one from the start of the test, now used for a second session.
    next->setInProgress(false);
    window->close();
    EXPECT_FALSE(tray->fileTranscriptionWanted());
    store.setActiveFileTranscription(nullptr);
}

TEST_F(TrayControllerTest, BothWaysOfClosingTheCapturePanelEndAlikeAndItComesBackFresh) {
    launch();
    for (const bool byButton : {true, false}) {
        SCOPED_TRACE(byButton ? "close button" : "dismissed by the panel");
        tray->showCapturePanel();
        AppWindow* window = tray->capturePanelWindow();
        ASSERT_TRUE(window);
        // A reference into the view's own inputs. It stays valid through the close, because the
        // window and its view are deleted later, in settle().
        const auto& presented = view(window)->panel->isPresented;
        EXPECT_TRUE(presented.get());
        EXPECT_TRUE(tray->capturePresented().isPresented());
        // Attached before the close, to prove that the window is really deleted and not just
        // hidden.
        QSignalSpy destroyed(window, &QObject::destroyed);
        if (byButton)
            window->close();
        else
            presented.set(false);
        // The controller lets go of the window at once, before any events are processed, so a show
        // right after the close builds a new one.
        EXPECT_FALSE(tray->capturePanelWindow());
        EXPECT_FALSE(tray->capturePresented().isPresented());
        EXPECT_FALSE(window->isVisible());
        settle();
        EXPECT_EQ(destroyed.size(), 1);
        EXPECT_TRUE(shownWindows().isEmpty());
    }
    EXPECT_EQ(counts.capturePanel, 2);
}

TEST_F(TrayControllerTest, ThePanelsCallbacksOpenTheirWindowsAfterThePanelReturns) {
    launch();
    tray->showCapturePanel();
    // A copy, so the callbacks can still be called after the panel and its view are gone.
    const CapturePanelInputs inputs = *view(tray->capturePanelWindow())->panel;

    inputs.onSessionStarted(std::make_shared<TestSession>());
    inputs.isPresented.set(false);
    // Opening waits for the event loop, so that the panel's code returns before another window
    // appears.
    EXPECT_FALSE(tray->liveWindow());
    settle();
    EXPECT_EQ(shownWindows(), QStringList{"Recording"});

    tray->showCapturePanel();
    view(tray->capturePanelWindow())->panel->onFileTranscriptionStarted(nullptr);
    settle();
    EXPECT_TRUE(tray->fileTranscriptionWindow() && tray->fileTranscriptionWindow()->isVisible());
}

TEST_F(TrayControllerTest, ARecordingHandedOnIsTranscribedInTheFileWindow) {
    launch();
    // Set before the handover, which takes the model and the saving choice from the store; both
    // are checked in the recorded call.
    store.setDefaultModel(WhisperModel::medium);
    store.setSaveTranscriptsToFile(true);
    store.setActiveSession(std::make_shared<TestSession>());
    tray->showLiveWindow();
    const fs::path recording = temporary.path() / "Recording.wav";

    view(tray->liveWindow())->onTranscribeFile(recording);
    // Checked without processing events: the live session is gone from the store, the icon idle
    // and the window forgotten by the time the callback returns.
    EXPECT_FALSE(store.activeSession());
    EXPECT_EQ(status->icon, StatusItem::Icon::idle);
    EXPECT_FALSE(tray->liveWindow());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].file, recording);
    EXPECT_EQ(made[0].model, WhisperModel::medium);
    EXPECT_TRUE(made[0].save);
    const auto session = store.activeFileTranscription();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->statusMessage(), "Preparing…");
    EXPECT_EQ(shownWindows(), QStringList{"Transcribe"});
    EXPECT_TRUE(ran.empty()); // runs once the window is up
    settle();
    // The session that was run is the very one in the store, and it was run once.
    EXPECT_EQ(ran, std::vector<FileTranscriptionSession*>{session.get()});
}

} // namespace

#include "TrayControllerTests.moc"
