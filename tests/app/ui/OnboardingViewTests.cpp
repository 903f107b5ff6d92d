/*
 * Drives the onboarding view inside a real AppWindow with clicks, keys and window closings, and
 * checks the texts, the step reached and whether the setup counts as completed. What is missing
 * comes either from FakePermissions, whose flags a test flips between readings, or from the sound
 * server address the test sets. Readings are asynchronous: showing the window or pressing a grant
 * button starts one, and read() has to wait for its answer before a check that depends on it. The
 * view keeps its last answer until then, so changing a flag or killing a server alone alters
 * nothing on screen.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/AppWindow.h"
#include "app/ui/OnboardingView.h"
#include "app/ui/SLStore.h"
#include "tests/app/ui/UITestSupport.h"
#include "tests/app/ui/WindowTestSupport.h"
#include "tests/support/SoundServerTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

using namespace Sayloft;
using namespace std::chrono_literals;

namespace {

// The expected texts are written out here and not taken from the view, so a changed word in the
// view fails the step test until both agree.
const QString welcomeText = "A tiny system-tray transcriber. Microphone or any app's audio → "
                            "clipboard. Whisper runs locally — nothing leaves your computer.";
const QString microphoneText = "Sayloft needs the microphone to record audio from you.";
// Where a permission would be missing, the sound server is not answering: how to start one.
const QString startOne = "No sound server (PulseAudio or PipeWire) is answering, so nothing can be "
                         "recorded. Start one, for example with “systemctl --user start pipewire "
                         "pipewire-pulse” or “pulseaudio --start”, then press Try Again.";
const QString noServer = "No sound server is answering";
// The microphone step cannot be left forward without one: what can be done all the same.
const QString filesAllTheSame =
    "Files can be transcribed all the same, without a sound server: press Transcribe a File, or at "
    "any time right-click the Sayloft icon in the system tray and choose “New Recording…”, then "
    "“Transcribe File”.";
const QString screenText =
    "Transcribing audio coming out of other apps (a call, a web browser, music…) needs no "
    "permission here: the sound server provides it. Sayloft never records video — just audio. "
    "You can skip this and use the microphone alone.";
const QString doneText = "Sayloft lives in your system tray next to the clock. Click the mic icon "
                         "to record. The transcript lands on your clipboard the moment you stop.";

// Permissions as the test sets them, read by the view's worker thread.
class FakePermissions {
public:
    FakePermissions(bool microphone, bool screenRecording) { set(microphone, screenRecording); }
    // The flags are stored one after the other, so a probe running at that moment could see one
    // new and one old. The tests change them after read() has returned.
    void set(bool microphone, bool screenRecording) {
        microphone_ = microphone;
        screenRecording_ = screenRecording;
    }
    // The probe captures this, so the FakePermissions must outlive the view it is given to: each
    // test declares it before its Onboarding, which is then destroyed first. A relaunch counts as
    // a failure unless the test puts its own callback in.
    OnboardingOptions options() {
        return {.probe =
                    [this] {
                        PermissionState state;
                        // The microphone goes in first, then screen recording. set(true, false),
                        // for example, yields a list with screenRecording alone, and set(true,
                        // true) an empty one, which means all is granted.
                        if (!microphone_)
                            state.missing.push_back(RequiredPermission::microphone);
                        if (!screenRecording_)
                            state.missing.push_back(RequiredPermission::screenRecording);
                        return state;
                    },
                .relaunch = [] { ADD_FAILURE() << "restarted"; }};
    }

private:
    std::atomic<bool> microphone_;
    std::atomic<bool> screenRecording_;
};

// The real permissions, from the sound server the client is pointed at.
OnboardingOptions soundServer() {
    // The probe is left unset, so the view falls back on its own way of asking. The relaunch still
    // fails the test.
    return {.relaunch = [] { ADD_FAILURE() << "restarted"; }};
}

// The view in the "Sayloft" window, as the tray controller shows it, counting the calls of its
// finish callback.
class Onboarding {
public:
    // The finish callback captures this, so an Onboarding has to stay where it was made. The cast
    // is unchecked and holds because the window was handed an OnboardingView as its content.
    Onboarding(SLStore& store, OnboardingOptions options)
        : window(std::make_unique<AppWindow>(
              std::make_unique<OnboardingView>(
                  store, [this] { ++finished; }, std::move(options)),
              AppWindow::Style{QStringLiteral("Sayloft"), QSize(520, 460), false})),
          view(static_cast<OnboardingView&>(*window->content())) {}

    void present() {
        window->present();
        // Keys go to the window, so it has to be active before a test sends one.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    // Waits until the reading under way, if any, was answered.
    void read() {
        // Without a reading under way no signal would come, and the wait below would run to its
        // end and fail.
        if (!view.isReadingPermissions())
            return;
        // No events are handled between the check above and this line, so an answer that arrives
        // through this thread's event loop is still to come when the spy starts listening.
        QSignalSpy answered(&view, &OnboardingView::permissionsRead);
        EXPECT_TRUE(
            answered.wait(int(std::chrono::milliseconds(SoundServerTest::patience).count())));
    }
    void presentAndRead() {
        present();
        read();
    }

    QPushButton* button(const char* name) const {
        // The search goes through the whole tree below the view, hidden children included. A
        // button that is off screen is therefore found too, and hasBack() can ask whether it is
        // visible.
        auto* found = view.findChild<QPushButton*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    // The click goes straight to the button. A disabled one ignores it, which the tests use to
    // show that a step holds or that no second reading starts.
    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }
    // Sent to the window and not to a chosen button, so the key takes the way a user's key takes,
    // through shortcuts and focus.
    void key(Qt::Key key) { QTest::keyClick(window->windowHandle(), key); }
    QString primary() const { return button("primary")->text(); }
    bool canGoOn() const { return button("primary")->isEnabled(); }
    bool hasBack() const { return button("back")->isVisible(); }
    QString status(const char* name) const { return view.findChild<QLabel*>(name)->text(); }

    // The texts of the labels and the buttons on screen, each in the order they were made.
    QStringList labels() const {
        QStringList texts;
        // isVisible() is true only when all parents are visible too, which drops the labels of the
        // pages not on show. Labels without text, such as those that carry a picture, are left
        // out.
        for (const auto* label : view.findChildren<QLabel*>())
            if (label->isVisible() && !label->text().isEmpty())
                texts << label->text();
        return texts;
    }
    QStringList buttons() const {
        QStringList texts;
        for (const auto* button : view.findChildren<QPushButton*>())
            if (button->isVisible())
                texts << button->text();
        return texts;
    }

    // Every child on screen lies inside the window, and neither a text nor a button is cut.
    void expectAllFits() const {
        for (const QWidget* child : view.findChildren<QWidget*>()) {
            if (!child->isVisible())
                continue;
            // Both casts give null for a plain container, which is then named by its object name
            // in a failure.
            const auto* label = qobject_cast<const QLabel*>(child);
            const auto* button = qobject_cast<const QPushButton*>(child);
            const std::string what =
                label ? label->text().toStdString()
                      : (button ? button->text().toStdString() : child->objectName().toStdString());
            // A child's position is relative to its parent, so its corner is mapped to the view
            // first. In a view 520 wide the last column is 519: a child at 500 with a width of 30
            // would reach 529 and fail.
            EXPECT_TRUE(view.rect().contains(QRect(child->mapTo(&view, QPoint()), child->size())))
                << what << " is outside the window";
            // A wrapped text gives way in height, so the height it needs at its present width is
            // compared. Other labels and the buttons stay on one line and are cut in width, so
            // their size hint counts.
            if (label && label->wordWrap()) {
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << what;
            } else if (label || button) {
                EXPECT_GE(child->width(), child->sizeHint().width()) << what;
            }
        }
    }
    void screenshot(const std::string& name) {
        // The pictures go to the build folder, where a later run writes over them. They are not
        // compared with anything; only a failed save fails the test.
        const QString folder = QString::fromUtf8(TestPaths::buildFolder) + "/screenshots";
        QDir().mkpath(folder);
        EXPECT_TRUE(view.grab().save(folder + "/" + QString::fromStdString(name) + ".png"));
    }

    // The order of these members matters. The counter exists before the view that can raise it,
    // and the window before the reference into it is taken; in destruction the window, and the
    // view with it, goes before the counter.
    int finished = 0;
    std::unique_ptr<AppWindow> window;
    OnboardingView& view;
};

class OnboardingTest : public ::testing::Test {
protected:
    // Asks a new store, not the one the view was given, so true means that the completion was kept
    // beyond that one object.
    static bool completed() { return SLStore().hasCompletedOnboarding(); }

    SLStore store;
};

TEST_F(OnboardingTest, EachStepShowsItsTextsAndButtonsInsideTheWindow) {
    // step is also the number of presses of the primary button that lead there from the start. The
    // labels and buttons are listed in the order they were made, which need not be their order on
    // screen.
    struct Case {
        const char* screenshot;
        bool microphone;
        bool screenRecording;
        int step;
        QStringList labels;
        QStringList buttons;
        bool canGoOn;
    };
    // The rows for steps 2 and 3 have the microphone granted, because the primary button of step 1
    // is disabled without it and the presses would end there. A missing screen recording
    // permission only changes the button to “Skip for Now” and leaves it enabled.
    const Case cases[] = {
        {"onboarding-step-0",
         false,
         false,
         0,
         {"Welcome to Sayloft", welcomeText, "This setup takes about 30 seconds."},
         {"Get Started"},
         true},
        {"onboarding-step-1-not-granted",
         false,
         false,
         1,
         {"Microphone", microphoneText, noServer, startOne, filesAllTheSame},
         {"Try Again", "Open Microphone Settings", "Transcribe a File…", "Back", "Continue"},
         false},
        {"onboarding-step-1-granted",
         true,
         true,
         1,
         {"Microphone", microphoneText, "A sound server is answering"},
         {"Back", "Continue"},
         true},
        {"onboarding-step-2-not-granted",
         true,
         false,
         2,
         {"App / System Audio", screenText, noServer, startOne},
         {"Try Again", "Open Sound Settings", "Restart Sayloft", "Back", "Skip for Now"},
         true},
        {"onboarding-step-2-granted",
         true,
         true,
         2,
         {"App / System Audio", screenText, "Other apps' audio available"},
         {"Back", "Continue"},
         true},
        {"onboarding-step-3", true, true, 3, {"You're set", doneText}, {"Open Sayloft"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        FakePermissions permissions(c.microphone, c.screenRecording);
        Onboarding onboarding(store, permissions.options());
        onboarding.presentAndRead();
        // A new view starts at step 0, so a row for step 2 takes two presses. Step 3 takes three;
        // a fourth would finish the setup.
        for (int step = 0; step < c.step; ++step)
            onboarding.click("primary");
        // Stops here on a wrong step, since every check below would then describe another page.
        ASSERT_EQ(onboarding.view.step(), c.step);
        EXPECT_EQ(onboarding.view.size(), QSize(520, 460));
        EXPECT_EQ(onboarding.view.windowTitle(), "Sayloft");
        EXPECT_EQ(onboarding.labels(), c.labels);
        EXPECT_EQ(onboarding.buttons(), c.buttons);
        EXPECT_EQ(onboarding.canGoOn(), c.canGoOn);
        onboarding.expectAllFits();
        onboarding.screenshot(c.screenshot);
    }
}

// Where the desktop's icon theme has the symbols, they come from it: here a desktop with the
// Adwaita theme, which the offscreen platform knows nothing of.
class WithTheme {
public:
    // Qt keeps one icon theme for the whole process, so the previous paths and name are read
    // before they are replaced, and the destructor puts them back for the tests that follow.
    WithTheme(const QString& name) : paths_(QIcon::themeSearchPaths()), name_(QIcon::themeName()) {
        QIcon::setThemeSearchPaths({"/usr/share/icons"});
        QIcon::setThemeName(name);
    }
    ~WithTheme() {
        QIcon::setThemeName(name_);
        QIcon::setThemeSearchPaths(paths_);
    }

private:
    QStringList paths_;
    QString name_;
};

TEST_F(OnboardingTest, TheThemesSymbolsAreUsedWhereItHasThem) {
    // Set before the views are made, so that they find the theme when they look up their icons.
    const WithTheme theme("Adwaita");
    if (!QIcon::hasThemeIcon("audio-input-microphone-symbolic"))
        GTEST_SKIP() << "the Adwaita icon theme is not installed";
    for (const int step : {0, 1, 2, 3}) {
        // Screen recording is missing only on the round for step 2, so that its picture shows the
        // page with the permission not granted. The pages' looks are left to the eye; no check
        // compares them.
        FakePermissions permissions(true, step != 2);
        Onboarding onboarding(store, permissions.options());
        onboarding.presentAndRead();
        for (int i = 0; i < step; ++i)
            onboarding.click("primary");
        onboarding.screenshot("onboarding-theme-step-" + std::to_string(step));
    }
}

TEST_F(OnboardingTest, TheButtonsAndKeysWalkTheStepsAndTheMicrophoneGuardsTheFirst) {
    FakePermissions permissions(false, false);
    Onboarding onboarding(store, permissions.options());
    onboarding.presentAndRead();
    // Back is on screen on the two middle steps alone: the welcome has nothing before it, and the
    // last step offers no way back.
    const auto at = [&](int step) {
        EXPECT_EQ(onboarding.view.step(), step);
        EXPECT_EQ(onboarding.hasBack(), step == 1 || step == 2) << "step " << step;
    };
    at(0);
    // Escape acts as Back, so on the first step it does nothing.
    onboarding.key(Qt::Key_Escape);
    at(0);
    onboarding.key(Qt::Key_Return);
    at(1);
    EXPECT_FALSE(onboarding.canGoOn());
    // Three ways forward, with Return, the keypad's Enter and the mouse, are all refused while the
    // microphone is missing.
    onboarding.key(Qt::Key_Return);
    onboarding.key(Qt::Key_Enter);
    onboarding.click("primary");
    at(1);
    onboarding.click("back");
    at(0);
    onboarding.click("primary");
    onboarding.key(Qt::Key_Escape);
    at(0);
    onboarding.key(Qt::Key_Return);

    // Granted meanwhile: the grant button looks again.
    permissions.set(true, false);
    EXPECT_FALSE(onboarding.canGoOn()) << "nothing is read until asked";
    onboarding.click("grantMicrophone");
    // Checked before read(), which returns at once when no reading runs and would hide that the
    // press had started none.
    EXPECT_TRUE(onboarding.view.isReadingPermissions());
    onboarding.read();
    EXPECT_TRUE(onboarding.canGoOn());
    onboarding.key(Qt::Key_Return);
    at(2);
    EXPECT_EQ(onboarding.primary(), "Skip for Now");
    onboarding.key(Qt::Key_Escape);
    at(1);
    // Two presses: from step 1 to 2, then past the missing screen recording to 3.
    onboarding.key(Qt::Key_Return);
    onboarding.key(Qt::Key_Return);
    at(3);
    onboarding.key(Qt::Key_Escape);
    at(3);
    EXPECT_EQ(onboarding.finished, 0);
    // Reaching the last step is not enough; the setup is completed by the press on its button,
    // which also calls the finish callback once.
    EXPECT_FALSE(completed());

    onboarding.key(Qt::Key_Return);
    EXPECT_EQ(onboarding.finished, 1);
    EXPECT_TRUE(completed());
}

TEST_F(OnboardingTest, ClosingTheWindowKeepsItsStepAndCompletesNothing) {
    FakePermissions permissions(true, true);
    Onboarding onboarding(store, permissions.options());
    onboarding.presentAndRead();
    for (int step = 0; step < 3; ++step)
        onboarding.click("primary");
    onboarding.window->close();
    EXPECT_FALSE(onboarding.view.isVisible());
    EXPECT_FALSE(completed());
    EXPECT_EQ(onboarding.finished, 0);

    // The same view is shown again, not a new one, so the step it had is still there and one press
    // finishes the setup.
    onboarding.presentAndRead();
    EXPECT_EQ(onboarding.view.step(), 3);
    onboarding.click("primary");
    EXPECT_TRUE(completed());
    EXPECT_EQ(onboarding.finished, 1);
}

// A missing permission never moves the view: it comes on screen where the user left it.
TEST_F(OnboardingTest, AMissingPermissionLeavesTheViewWhereTheUserLeftIt) {
    struct Case {
        bool microphone;
        bool screenRecording;
        int shown;   // the step when first shown
        int movedTo; // where the user goes before closing the window
        int shownAgain;
    };
    const Case cases[] = {
        {false, false, 0, 1, 1},
        {true, false, 0, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "microphone " << c.microphone << ", screen recording "
                                        << c.screenRecording);
        FakePermissions permissions(c.microphone, c.screenRecording);
        Onboarding onboarding(store, permissions.options());
        onboarding.presentAndRead();
        EXPECT_EQ(onboarding.view.step(), c.shown);
        // Only one of the two loops runs for a row, as the view is either past the wanted step or
        // before it. Without the microphone movedTo can be 1 at most: the primary button is
        // disabled there, and a higher step would keep the second loop clicking without end.
        while (onboarding.view.step() > c.movedTo)
            onboarding.click("back");
        while (onboarding.view.step() < c.movedTo)
            onboarding.click("primary");
        ASSERT_EQ(onboarding.view.step(), c.movedTo);
        onboarding.window->close();
        onboarding.presentAndRead();
        EXPECT_EQ(onboarding.view.step(), c.shownAgain);
    }
}

// The settings buttons start the sound settings, "Transcribe a File…" leads to a file's
// transcription and "Restart Sayloft" relaunches.
TEST_F(OnboardingTest, EachButtonBesideTheStepsDoesWhatItSays) {
    const UITest::StandInProgram pavucontrol("pavucontrol");
    const UITest::StandInProgram newInstance("sayloft");
    const UITest::Variable path("PATH", pavucontrol.folder());
    FakePermissions permissions(false, false);
    OnboardingOptions options = permissions.options();
    options.relaunch = [&] {
        // The first item of the list is the program's own name, as in argv[0], so the record
        // further down shows only the argument after it.
        RelaunchHelper::relaunch(newInstance.path(), {newInstance.path(), "--relaunched"});
    };
    int filesAsked = 0;
    options.transcribeFile = [&] { ++filesAsked; };
    Onboarding onboarding(store, std::move(options));
    onboarding.presentAndRead();
    onboarding.click("primary");
    onboarding.click("openMicrophoneSettings");
    EXPECT_EQ(pavucontrol.record(1), "--tab=4\n");
    EXPECT_EQ(onboarding.view.step(), 1);
    // Without a sound server the way to a file's transcription, the setup left as it is.
    onboarding.click("transcribeAFile");
    EXPECT_EQ(filesAsked, 1);
    EXPECT_EQ(onboarding.view.step(), 1);
    EXPECT_FALSE(completed());

    // The microphone has to be granted to get past step 1. Screen recording stays missing, because
    // step 2 shows its settings and restart buttons only then.
    permissions.set(true, false);
    onboarding.click("grantMicrophone");
    onboarding.read();
    onboarding.click("primary");
    onboarding.click("openScreenRecordingSettings");
    // The record grows by a line with each start, so the first call is still in it.
    EXPECT_EQ(pavucontrol.record(2), "--tab=4\n--tab=2\n");
    onboarding.click("restart");
    EXPECT_EQ(newInstance.record(1), "--relaunched\n");
    EXPECT_EQ(onboarding.view.step(), 2);
}

// Without pavucontrol each settings button says so over the window.
TEST_F(OnboardingTest, ASettingsButtonWithoutTheSoundSettingsSaysSo) {
    TestSupport::TemporaryFolder empty;
    // With PATH pointing at an empty folder, pavucontrol is not found even on a machine that has
    // it.
    const UITest::Variable path("PATH", empty.path().string());
    FakePermissions permissions(false, false);
    Onboarding onboarding(store, permissions.options());
    onboarding.presentAndRead();
    onboarding.click("primary");
    const QString missing = "No sound settings program is installed (pavucontrol).";
    onboarding.click("openMicrophoneSettings");
    EXPECT_EQ(UITest::takeSmallMessage(&onboarding.view), missing);
    permissions.set(true, false);
    onboarding.click("grantMicrophone");
    onboarding.read();
    onboarding.click("primary");
    onboarding.click("openScreenRecordingSettings");
    EXPECT_EQ(UITest::takeSmallMessage(&onboarding.view), missing);
}

// The real permission: the tests' own sound server, out of reach, then up, then gone. The connect
// deadline bounds a server that never answers; a loaded machine may take longer than it to hear
// from a live one, so here it is the tests' patience.
TEST_F(OnboardingTest, TheMicrophoneIsGrantedOnceTheSoundServerAnswers) {
    const SoundServerTest::ConnectDeadline deadline(
        std::chrono::duration_cast<std::chrono::milliseconds>(SoundServerTest::patience));
    // No socket exists at this path, so connecting fails without a server to wait for.
    const SoundServerTest::ServerAddress unreachable("unix:/nonexistent");
    Onboarding onboarding(store, soundServer());
    onboarding.presentAndRead();
    onboarding.click("primary");
    EXPECT_EQ(onboarding.view.step(), 1);
    EXPECT_FALSE(onboarding.canGoOn());
    EXPECT_EQ(onboarding.status("microphoneStatus"), "No sound server is answering");
    // Asking again while the server is still out of reach grants nothing: the answer counts, not
    // the press.
    onboarding.click("grantMicrophone");
    onboarding.read();
    EXPECT_FALSE(onboarding.canGoOn());
    {
        SoundServerTest::PrivateSoundServer server;
        onboarding.click("grantMicrophone");
        onboarding.read();
        EXPECT_TRUE(onboarding.canGoOn());
        EXPECT_EQ(onboarding.status("microphoneStatus"), "A sound server is answering");
        EXPECT_FALSE(onboarding.button("grantMicrophone")->isVisible());
        onboarding.click("primary");
        EXPECT_EQ(onboarding.primary(), "Continue");
        EXPECT_EQ(onboarding.status("screenRecordingStatus"), "Other apps' audio available");

        // The view still shows the last answer after this. Closing and showing the window starts
        // the reading that notices the loss, and the step stays 2 although the microphone is now
        // missing as well.
        server.kill();
        EXPECT_EQ(onboarding.primary(), "Continue") << "nothing is read until shown or asked";
        onboarding.window->close();
        onboarding.presentAndRead();
        EXPECT_EQ(onboarding.view.step(), 2);
        EXPECT_EQ(onboarding.primary(), "Skip for Now");
        EXPECT_EQ(onboarding.status("screenRecordingStatus"), "No sound server is answering");
    }
    SoundServerTest::PrivateSoundServer server;
    onboarding.click("grantScreenRecording");
    EXPECT_TRUE(onboarding.view.isReadingPermissions()) << "the state is read at once";
    onboarding.read();
    EXPECT_EQ(onboarding.primary(), "Continue");
    // One reading answers for both permissions, so the microphone step is open again without
    // another press of its own grant button.
    onboarding.click("back");
    EXPECT_TRUE(onboarding.canGoOn());
}

// A server that takes the connection and never answers: the window goes on answering the user,
// the presses and showings meanwhile ask the server nothing more, and the reading ends by the
// connect deadline.
TEST_F(OnboardingTest, ASilentServerNeitherHoldsTheWindowNorStacksReadings) {
    SoundServerTest::TemporaryFolder folder;
    const SoundServerTest::SilentServer silent(folder.file("silent"));
    // Makes accept() return -1 once no connection is waiting, which ends the loop in accepted()
    // instead of blocking the test.
    ASSERT_EQ(fcntl(silent.listener(), F_SETFL, O_NONBLOCK), 0);
    // Takes every connection waiting at that moment. The descriptors belong to the caller, and the
    // client sees a hang-up only when they are closed.
    const auto accepted = [&] {
        std::vector<int> connections;
        for (int fd; (fd = accept(silent.listener(), nullptr, nullptr)) >= 0;)
            connections.push_back(fd);
        return connections;
    };
    const SoundServerTest::ServerAddress address("unix:" + folder.file("silent"));
    Onboarding onboarding(store, soundServer());
    {
        // Far longer than the test runs, so the reading cannot end by its deadline inside this
        // block; it ends when the test closes the connection.
        const SoundServerTest::ConnectDeadline deadline(10min);
        // present() alone, since read() would wait for an answer that does not come.
        onboarding.present();
        ASSERT_TRUE(onboarding.view.isReadingPermissions());
        onboarding.click("primary");
        EXPECT_EQ(onboarding.view.step(), 1);
        EXPECT_FALSE(onboarding.button("grantMicrophone")->isEnabled());
        // The press, both refreshes and the second showing each come while the first reading runs,
        // and each has to leave it the only one.
        onboarding.click("grantMicrophone");
        onboarding.view.refreshPermissionState();
        onboarding.view.refreshPermissionState();
        onboarding.window->close();
        onboarding.present();
        onboarding.key(Qt::Key_Escape);
        EXPECT_EQ(onboarding.view.step(), 0);
        EXPECT_TRUE(onboarding.view.isReadingPermissions());

        std::vector<int> connections;
        // The connection is made off this thread, so it may not be there yet. Polling goes on
        // until at least one was taken.
        ASSERT_TRUE(SoundServerTest::waitFor([&] {
            connections = accepted();
            return !connections.empty();
        }));
        // The second call looks for connections that came after the first: 1 + 0 is right, while a
        // stacked reading would make it 2.
        EXPECT_EQ(connections.size() + accepted().size(), 1u) << "one reading at a time";
        for (const int fd : connections)
            close(fd); // the server hangs up, and the reading ends
        onboarding.read();
        EXPECT_FALSE(onboarding.view.isReadingPermissions()) << "no reading was queued";
        EXPECT_FALSE(onboarding.view.micGranted());
        EXPECT_TRUE(accepted().empty());
    }
    onboarding.click("primary");
    // Now short, so this reading ends by the deadline. Its connection is closed only after the
    // checks, as an earlier hang-up would end the reading in the deadline's place.
    const SoundServerTest::ConnectDeadline deadline(300ms);
    onboarding.click("grantMicrophone");
    onboarding.read();
    EXPECT_FALSE(onboarding.view.isReadingPermissions());
    EXPECT_FALSE(onboarding.canGoOn());
    for (const int fd : accepted())
        close(fd);
}

} // namespace
