// What every window offers the keyboard and screen readers, each view inside the window the
// program shows it in and in each of its phases: a name for each control that takes focus;
// Escape that closes the window without stopping what it shows, whether a control has the focus
// or none has; Return and Enter that press the focused button, else the main one, and leave a
// text field alone; and a focus that stands only on a control the user sees.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ui/AppWindow.h"
#include "app/ui/AudioCapturePanel.h"
#include "app/ui/FileTranscriptionWindowView.h"
#include "app/ui/LiveRecordingWindowView.h"
#include "app/ui/OnboardingView.h"
#include "app/ui/SLStore.h"
#include "app/ui/UpdateChecker.h"
#include "tests/app/ui/WindowTestSupport.h"

using namespace Sayloft;
using UITest::FileSessionDouble;
using UITest::LiveSessionDouble;

namespace {

// The windows as the tray controller makes them, around views whose doubles answer at once: the
// sessions the test sets, and a panel whose starts fail, or never end, as the test says.
struct Windows {
    // Declared before the updater, whose initializer takes it. The factories below hand it to
    // their views and give them callbacks that capture this object, so a test declares its Windows
    // before the window it makes: the window is then destroyed first.
    SLStore store;
    UpdateChecker updater{store, {.serverURL = {}}};
    // Read once, when capturePanel() is called, and copied into the probe; a change after that
    // does not reach a panel already made.
    bool soundServer = true;
    // Read at each start, so a phase can change it between two starts of the same panel.
    bool startFails = false;
    // Starts asked of the double, failed ones included.
    int starts = 0;
    // Only counted: the double neither hides nor deletes the window, so the tests measure a
    // dismissal here and not by visibility.
    int dismissed = 0;
    // The completions of stops asked for, kept uncalled. A recording therefore stays in its
    // stopping phase until a test calls one of them.
    std::vector<LiveTranscriptionSession::Completion> stops;

    // Empties the stored settings, so that no choice made in an earlier test, such as the last
    // capture mode, decides how a window opens. A test that wants a stored value has to write it
    // after this constructor has run.
    Windows() {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "sayloft", "sayloft");
        settings.clear();
        settings.sync();
    }
    // A destructor's body runs before its members are destroyed, so work still in the thread pool
    // ends while the store and the counters exist.
    ~Windows() { QThreadPool::globalInstance()->waitForDone(); }

    // Ownership of the view passes to the window, which the caller then owns.
    static std::unique_ptr<AppWindow> hosted(std::unique_ptr<QWidget> view,
                                             const AppWindow::Style& style) {
        return std::make_unique<AppWindow>(std::move(view), style);
    }
    // Makes the panel with each service replaced by a double. What a start does is decided by the
    // start double below, what the permission check answers by the probe; between them they bring
    // the panel into its failed, processing and explainer phases.
    std::unique_ptr<AppWindow> capturePanel() {
        AudioCapturePanel::Services services;
        services.listApps = [] {
            return std::vector<AppAudioSource>{AppAudioSource::allApps(),
                                               {"firefox", "Firefox", true}};
        };
        // With no sound server the answer lists the microphone as missing, which leads the panel
        // to its explainer. The flag is captured by value, so it has to be set before the panel is
        // made.
        services.probe = [answers = soundServer](bool) {
            return answers ? PermissionState{} : PermissionState{{RequiredPermission::microphone}};
        };
        // An empty answer, as from a cancelled dialog: the file mode stays without a chosen file.
        services.chooseFile = [](QWidget*) { return std::optional<std::filesystem::path>(); };
        services.startSession = [this](LiveTranscriptionSession&,
                                       LiveTranscriptionSession::Completion done) {
            // Counted before the outcome is known, so a test compares with the count it took
            // earlier: the phase of a failed start already stands at 1.
            ++starts;
            // A failure is reported inside the call itself, before it returns. Otherwise the
            // completion is dropped uncalled, and the panel stays on its processing view for as
            // long as the test needs.
            if (startFails) {
                done(std::make_exception_ptr(std::runtime_error("The model could not be read.")));
            }
        };
        services.runFileSession = [](FileTranscriptionSession&) {};
        AudioCapturePanel::Callbacks callbacks;
        callbacks.dismiss = [this] { ++dismissed; };
        return hosted(std::make_unique<AudioCapturePanel>(store, updater, std::move(callbacks),
                                                          std::move(services)),
                      {QStringLiteral("Capture Audio"), std::nullopt, false});
    }
    // Sets the session, or null for a window without one, in the store before the view is made, so
    // that the view finds it there when it is constructed.
    std::unique_ptr<AppWindow> recording(std::shared_ptr<LiveSessionDouble> session) {
        store.setActiveSession(std::move(session));
        LiveRecordingWindowView::Actions actions;
        actions.showInFolder = [](const std::filesystem::path&) {};
        actions.savePanel = [](const QString&, const std::filesystem::path&) {
            return std::optional<std::filesystem::path>();
        };
        actions.stopSession = [this](LiveTranscriptionSession&,
                                     LiveTranscriptionSession::Completion done) {
            // Holding the completion keeps the stop under way; the phase that finishes its
            // recording calls it itself, with a null error for success.
            stops.push_back(std::move(done));
        };
        return hosted(std::make_unique<LiveRecordingWindowView>(store, std::move(actions)),
                      {QStringLiteral("Recording"), QSize(460, 360), true});
    }
    // As for a recording, the store gets its session first and the view is made after; null gives
    // the window that has nothing to transcribe.
    std::unique_ptr<AppWindow> transcribe(std::shared_ptr<FileSessionDouble> session) {
        store.setActiveFileTranscription(std::move(session));
        FileTranscriptionWindowView::Actions actions;
        actions.showInFolder = [](const std::filesystem::path&) {};
        actions.savePanel = [](const QString&, const std::filesystem::path&) {
            return std::optional<std::filesystem::path>();
        };
        return hosted(std::make_unique<FileTranscriptionWindowView>(store, std::move(actions)),
                      {QStringLiteral("Transcribe"), QSize(460, 320), true});
    }
    std::unique_ptr<AppWindow> onboarding() {
        OnboardingOptions options;
        // Nothing is missing in this answer, so the microphone step can enable its button without
        // a real device or a prompt.
        options.probe = [] { return PermissionState{}; };
        options.relaunch = [] {};
        return hosted(std::make_unique<OnboardingView>(
                          store, [] {}, std::move(options)),
                      {QStringLiteral("Sayloft"), QSize(520, 460), false});
    }
};

std::shared_ptr<LiveSessionDouble> liveSession(RecordingMode mode) {
    return std::make_shared<LiveSessionDouble>(LiveCaptureConfig{}, mode);
}

// The message is set before the finish flag, so a view that reacts to the finish already reads its
// final status. The same session is returned, which lets a call be nested in the one that makes
// the window.
std::shared_ptr<LiveSessionDouble> finished(std::shared_ptr<LiveSessionDouble> session) {
    session->setStatusMessage(QStringLiteral("Done"));
    session->setDidFinish(true);
    return session;
}

std::shared_ptr<FileSessionDouble> fileSession() {
    return std::make_shared<FileSessionDouble>("talk.wav", WhisperModel::base, false);
}

// Shown as the tray controller shows it: made the active window.
void present(AppWindow& window) {
    // Waits for the window to be exposed and then active, because the application has a focus
    // widget only while one of its windows is active. A wait that times out is recorded as a
    // failure and the helper goes on.
    window.present();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    QApplication::processEvents();
}

// A key as the desktop sends it: to the window, which hands it to its focused control, if any.
void key(AppWindow& window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // Sent to the QWindow and not to a widget: Qt then decides by shortcuts, open popups and the
    // focus who receives the key. The widget overload would name the receiver itself and leave
    // that choice untested.
    QTest::keyClick(window.windowHandle(), key, modifiers);
    // Runs what the key has posted, such as a deferred change of view, before the test looks at
    // the result.
    QApplication::processEvents();
}

// Several widgets of one window may share a name, one in each alternative body, so the first match
// is not enough: this goes on to the first visible one. It returns null when none is visible, also
// when an ancestor hides them.
QWidget* shownChild(QWidget& window, const char* name) {
    for (auto* control : window.findChildren<QWidget*>(name)) {
        if (control->isVisible()) {
            return control;
        }
    }
    return nullptr;
}

// Works only on a button that is on screen. A failed assertion leaves this helper alone, not the
// test that called it.
void click(QWidget& window, const char* name) {
    auto* button = qobject_cast<QAbstractButton*>(shownChild(window, name));
    ASSERT_TRUE(button) << name;
    QTest::mouseClick(button, Qt::LeftButton);
}

// The wait runs the event loop, so results from worker threads can reach the window meanwhile. It
// ends as soon as the widget is visible and records a failure after 30 seconds.
void waitUntilShown(QWidget& window, const char* name) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownChild(window, name) != nullptr; }, 30000))
        << name;
}

// Needs a window that has been presented, since the application's focus widget is null while no
// window is active. The last check catches a control that refuses the focus or passes it on to
// another.
void focusOn(QWidget& window, const char* name) {
    QWidget* control = shownChild(window, name);
    ASSERT_TRUE(control) << name;
    control->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), control) << name;
}

QString nameOf(const QWidget* control) {
    return control ? QString::fromLatin1(control->metaObject()->className()) + " \"" +
                         control->objectName() + "\""
                   : QStringLiteral("none");
}

// The clicks of every button of the window, shown or not, by name.
class Clicks {
public:
    // Watches the buttons that exist at this moment, at any depth. It is therefore built after a
    // phase is reached: the clicks that led there are not counted, and buttons the phase has
    // created are included.
    explicit Clicks(QWidget& window) {
        for (auto* button : window.findChildren<QAbstractButton*>()) {
            spies_.push_back(std::make_unique<QSignalSpy>(button, &QAbstractButton::clicked));
            names_ << button->objectName();
        }
    }
    // Names the buttons clicked since construction, in the order they were found and each once
    // however often it was clicked. Names and spies are paired by index, so both lists have to
    // grow together.
    QStringList pressed() const {
        QStringList names;
        for (std::size_t at = 0; at < spies_.size(); ++at) {
            if (spies_[at]->count() > 0) {
                names << names_[qsizetype(at)];
            }
        }
        return names;
    }

private:
    // Held by pointer because a QSignalSpy is a QObject, which can be neither copied nor moved
    // when the vector grows.
    std::vector<std::unique_ptr<QSignalSpy>> spies_;
    QStringList names_; // a click may delete its button
};

// Each value has its own measure: dismisses is read from the panel's callback count, hides from
// the window's visibility, and the last two from the step of the onboarding view. Those two
// therefore fit only phases whose window holds an OnboardingView.
enum class Escape { dismisses, hides, stepsBack, staysOnItsStep };

// A window in one of its phases, what Escape does there and what Return and Enter press.
struct Phase {
    // Shown in failure traces and also compared literally: the tests pick out the starting, failed
    // and transcribing phases by this text, so a new wording has to be made there too.
    std::string name;
    // Makes the window, after setting on the Windows whatever has to stand before the view exists.
    std::function<std::unique_ptr<AppWindow>(Windows&)> make;
    // Runs once the window is shown and active, as the clicks and the focus in it require.
    std::function<void(Windows&, AppWindow&)> reach;
    Escape escape;
    // Object names of the buttons expected to be clicked, compared as one joined text; an empty
    // list expects that nothing is pressed.
    QStringList onReturn;

    // The phase's window, shown and brought to the phase.
    std::unique_ptr<AppWindow> open(Windows& windows) const {
        // The window keeps callbacks into the Windows passed here, which therefore has to outlive
        // the pointer returned.
        std::unique_ptr<AppWindow> window = make(windows);
        present(*window);
        reach(windows, *window);
        QApplication::processEvents();
        return window;
    }
};

// The phases shared by the tests below. Sessions are made inside the functions and not stored in
// the list, so opening a phase a second time starts from a fresh session.
std::vector<Phase> phases() {
    const auto nothing = [](Windows&, AppWindow&) {};
    const auto panel = [](Windows& w) { return w.capturePanel(); };
    // Returns a maker for one mode. The inner function copies the mode, because the parameter of
    // the outer one is gone by the time a window is made.
    const auto recording = [](RecordingMode mode) {
        return [mode](Windows& w) { return w.recording(liveSession(mode)); };
    };
    const auto transcribing = [](Windows& w) { return w.transcribe(fileSession()); };
    return {
        {"capture panel, config", panel, nothing, Escape::dismisses, {"start"}},
        {"capture panel, transcribe a file, none chosen",
         panel,
         [](Windows&, AppWindow& window) { click(window, "mode-transcribeFile"); },
         Escape::dismisses,
         {}},
        {"capture panel, starting",
         panel,
         [](Windows&, AppWindow& window) {
             // Failing is off here, so the double never answers and the processing view remains.
             click(window, "start");
             waitUntilShown(window, "processing");
         },
         Escape::dismisses,
         {}},
        {"capture panel, failed",
         panel,
         [](Windows& w, AppWindow& window) {
             // Set before the click, since the double reads it while it handles the start.
             w.startFails = true;
             click(window, "start");
             waitUntilShown(window, "failed");
             // The folder is fixed meanwhile: a start now would record.
             w.startFails = false;
         },
         Escape::dismisses,
         {"dismiss"}},
        {"capture panel, no sound server",
         [](Windows& w) {
             // Has to come before the panel is made, because the probe copies the flag.
             w.soundServer = false;
             return w.capturePanel();
         },
         [](Windows&, AppWindow& window) { waitUntilShown(window, "explainer"); },
         Escape::dismisses,
         {"tryAgain"}},
        {"recording, live", recording(RecordingMode::live), nothing, Escape::hides, {"stopButton"}},
        {"recording, record only",
         recording(RecordingMode::recordOnly),
         nothing,
         Escape::hides,
         {"stopButton"}},
        {"recording, stopping",
         recording(RecordingMode::recordOnly),
         [](Windows& w, AppWindow& window) {
             click(window, "stopButton");
             // Shows that the stop really was asked for; its completion stays uncalled, which
             // holds the window in this phase.
             EXPECT_EQ(w.stops.size(), 1u);
         },
         Escape::hides,
         {}},
        {"recording, live, finished",
         [](Windows& w) {
             // Everything is set before the window exists, so this covers a view built on a
             // finished session, while the record-only phase below finishes under a window already
             // shown.
             auto session = liveSession(RecordingMode::live);
             session->setLiveTranscript(QStringLiteral("words"));
             session->setFinalTranscript(QStringLiteral("words"));
             return w.recording(finished(session));
         },
         nothing,
         Escape::hides,
         {"closeButton"}},
        {"recording, record only, finished while shown",
         recording(RecordingMode::recordOnly),
         [](Windows& w, AppWindow& window) {
             click(window, "stopButton");
             const auto session =
                 std::static_pointer_cast<LiveSessionDouble>(w.store.activeSession());
             // The file comes before the finish, so that at its end the recording already counts
             // as saved and Transcribe Now, not Close, becomes the main button.
             session->setSavedAudioURL(std::filesystem::path("/nowhere/Recording.wav"));
             finished(session);
             // Guards the call below, which would read the last element of an empty list.
             ASSERT_EQ(w.stops.size(), 1u);
             w.stops.back()(nullptr);
         },
         Escape::hides,
         {"transcribeNow"}},
        {"recording, none",
         [](Windows& w) { return w.recording(nullptr); },
         nothing,
         Escape::hides,
         {"closeButton"}},
        {"transcribe, transcribing", transcribing, nothing, Escape::hides, {}},
        {"transcribe, transcribed while shown",
         transcribing,
         [](Windows& w, AppWindow&) {
             const auto session =
                 std::static_pointer_cast<FileSessionDouble>(w.store.activeFileTranscription());
             // The transcript comes before the end of progress, so the window never sees a
             // transcription that has ended without text.
             session->setFinalTranscript(QStringLiteral("words"));
             session->setInProgress(false);
         },
         Escape::hides,
         {"closeButton"}},
        {"transcribe, failed",
         [](Windows& w) {
             auto session = fileSession();
             session->setFailure(QStringLiteral("The file holds no audio."));
             session->setInProgress(false);
             return w.transcribe(session);
         },
         nothing,
         Escape::hides,
         {"closeButton"}},
        {"transcribe, none",
         [](Windows& w) { return w.transcribe(nullptr); },
         nothing,
         Escape::hides,
         {"closeButton"}},
        {"onboarding, welcome",
         [](Windows& w) { return w.onboarding(); },
         nothing,
         Escape::staysOnItsStep,
         {"primary"}},
        {"onboarding, microphone",
         [](Windows& w) { return w.onboarding(); },
         [](Windows&, AppWindow& window) {
             // Leaves the welcome step. The wait that follows is for the new step to enable its
             // main button, as a disabled one could not be pressed by Return.
             click(window, "primary");
             EXPECT_TRUE(QTest::qWaitFor(
                 [&] { return window.findChild<QPushButton*>("primary")->isEnabled(); }, 30000));
         },
         Escape::stepsBack,
         {"primary"}},
    };
}

// Each window in each of its phases, with every control on screen that takes the focus: each is
// read by a screen reader under a name.
TEST(KeyboardAndScreenReader, EveryControlThatTakesTheFocusHasAName) {
    std::vector<Phase> cases = phases();
    // A phase used by this test alone. Its Escape and Return entries are there to fill the
    // structure and are not read here.
    cases.push_back({"capture panel, applications",
                     [](Windows& w) { return w.capturePanel(); },
                     [](Windows&, AppWindow& window) {
                         click(window, "source-apps");
                         EXPECT_TRUE(QTest::qWaitFor(
                             [&] { return !shownChild(window, "appsLoading"); }, 30000));
                     },
                     Escape::dismisses,
                     {}});
    for (const Phase& phase : cases) {
        SCOPED_TRACE(phase.name);
        Windows windows;
        const std::unique_ptr<AppWindow> window = phase.open(windows);
        QStringList unnamed;
        int focusable = 0;
        for (QWidget* control : window->findChildren<QWidget*>()) {
            // Skips controls that take no focus, those hidden inside the window, and those with a
            // focus proxy, whose focus goes to another widget that the loop meets by itself if it
            // is a child of the window.
            if (control->focusPolicy() == Qt::NoFocus || !control->isVisibleTo(window.get()) ||
                control->focusProxy()) {
                continue;
            }
            ++focusable;
            QAccessibleInterface* read = QAccessible::queryAccessibleInterface(control);
            // A name of nothing but spaces counts as none, since a reader would say nothing for
            // it.
            if (!read || read->text(QAccessible::Name).trimmed().isEmpty()) {
                unnamed << nameOf(control);
            }
        }
        // Keeps the test from passing because it found nothing to check. The two phases left out
        // show work under way and may have no control that takes the focus.
        if (phase.name != "transcribe, transcribing" && phase.name != "capture panel, starting") {
            EXPECT_GT(focusable, 0) << "nothing to read";
        }
        EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(", ").toStdString();
    }
}

// In every phase the focus stands on a control that is shown and enabled, or on none; Space, which
// a focused button takes, presses nothing else. After a failed start, in particular, no key
// starts a recording.
TEST(KeyboardAndScreenReader, TheFocusStandsOnlyOnAControlTheUserSees) {
    for (const Phase& phase : phases()) {
        SCOPED_TRACE(phase.name);
        Windows windows;
        const std::unique_ptr<AppWindow> window = phase.open(windows);
        // The window's own focus child, not the application's focus widget; null is allowed, for a
        // phase where nothing has the focus.
        const QWidget* focus = window->focusWidget();
        if (focus) {
            EXPECT_TRUE(focus->isVisible() && focus->isEnabled()) << nameOf(focus).toStdString();
        }
        // The name is copied before the key is sent, because a press may delete the control that
        // had the focus.
        const QString focused = focus ? focus->objectName() : QString();
        const Clicks clicks(*window);
        const int starts = windows.starts;
        key(*window, Qt::Key_Space);
        const QStringList pressed = clicks.pressed();
        // Either no button was clicked or exactly the focused one. A hidden or unfocused button
        // that took the key would appear in the list and fail this.
        EXPECT_TRUE(pressed.isEmpty() || pressed == QStringList{focused})
            << pressed.join(", ").toStdString() << " pressed, \"" << focused.toStdString()
            << "\" focused";
        // Compared with the count before the key. After the failed start that count is already 1
        // and has to stay 1, unless the start button itself was focused and pressed.
        EXPECT_EQ(windows.starts, starts + (pressed.contains("start") ? 1 : 0));
        if (phase.name == "capture panel, failed") {
            UITest::screenshot(*window, "capture-panel-failed-focused");
        }
    }
}

// Escape hides each window as its title-bar button does, or closes the panel, in every phase: also
// where no control has the focus (a transcription under way, a recording stopping). A recording
// or start under way goes on. In the setup it goes back a step.
TEST(KeyboardAndScreenReader, EscapeClosesEachWindowInEveryPhaseAndStopsNothing) {
    for (const Phase& phase : phases()) {
        SCOPED_TRACE(phase.name);
        Windows windows;
        const std::unique_ptr<AppWindow> window = phase.open(windows);
        // The state before the key, against which the end is checked: a phase may already have one
        // start or one stop behind it, and Escape must add none.
        const int starts = windows.starts;
        const std::size_t stops = windows.stops.size();
        // This copy of the pointer keeps the session alive, so the comparison after the key is by
        // identity: the store must still hold this very session.
        const auto session = windows.store.activeSession();
        const bool ended = session && session->didFinish();
        // Null for windows other than the setup, whose phases are the only ones that reach the
        // step checks below.
        const auto* onboarding = dynamic_cast<OnboardingView*>(window->content());
        const int step = onboarding ? onboarding->step() : 0;
        key(*window, Qt::Key_Escape);
        switch (phase.escape) {
        case Escape::dismisses:
            EXPECT_EQ(windows.dismissed, 1) << "the panel is dismissed as by its close button";
            break;
        case Escape::hides:
            EXPECT_FALSE(window->isVisible());
            break;
        case Escape::stepsBack:
            EXPECT_EQ(onboarding->step(), step - 1);
            break;
        case Escape::staysOnItsStep:
            EXPECT_EQ(onboarding->step(), step);
            EXPECT_TRUE(window->isVisible());
            break;
        }
        EXPECT_EQ(windows.starts, starts);
        EXPECT_EQ(windows.stops.size(), stops) << "a recording was stopped";
        EXPECT_EQ(windows.store.activeSession(), session);
        if (session) {
            EXPECT_EQ(session->didFinish(), ended);
        }
    }
}

// Return and keypad Enter press the focused button, else the window's main one, as in a dialog:
// never a hidden one, nothing while the window has none, and nothing in a text field, read-only
// too. A mode chosen by the keyboard is no button to press.
TEST(KeyboardAndScreenReader, ReturnAndEnterPressTheFocusedOrTheMainButton) {
    std::vector<Phase> cases = phases();
    const auto liveFinished = [](Windows& w) {
        auto session = liveSession(RecordingMode::live);
        session->setLiveTranscript(QStringLiteral("words"));
        session->setFinalTranscript(QStringLiteral("words"));
        return w.recording(finished(session));
    };
    const auto transcribed = [](Windows& w) {
        auto session = fileSession();
        session->setFinalTranscript(QStringLiteral("words"));
        session->setInProgress(false);
        return w.transcribe(session);
    };
    const auto recordingSaved = [](Windows& w) {
        auto session = liveSession(RecordingMode::recordOnly);
        session->setSavedAudioURL(std::filesystem::path("/nowhere/Recording.wav"));
        return w.recording(finished(session));
    };
    // Captures only the pointer to the name, which is enough because the callers pass string
    // literals.
    const auto focusing = [](const char* name) {
        return [name](Windows&, AppWindow& window) { focusOn(window, name); };
    };
    const auto panel = [](Windows& w) { return w.capturePanel(); };
    // These cases move the focus by hand to tell three kinds of control apart: a text field
    // swallows Return and nothing is pressed, a push button is pressed itself, and a mode or a
    // check on the capture panel lets Return go to the main button, start.
    cases.insert(cases.end(), {{"recording, live, finished, the transcript focused",
                                liveFinished,
                                focusing("transcript"),
                                Escape::hides,
                                {}},
                               {"recording, record only, saved, Show in Folder focused",
                                recordingSaved,
                                focusing("showInFolder"),
                                Escape::hides,
                                {"showInFolder"}},
                               {"transcribe, transcribed, the transcript focused",
                                transcribed,
                                focusing("transcript"),
                                Escape::hides,
                                {}},
                               {"capture panel, another mode focused",
                                panel,
                                focusing("mode-record"),
                                Escape::dismisses,
                                {"start"}},
                               {"capture panel, Save transcript focused",
                                panel,
                                focusing("saveToFile"),
                                Escape::dismisses,
                                {"start"}},
                               {"capture panel, Cancel focused",
                                panel,
                                focusing("cancel"),
                                Escape::dismisses,
                                {"cancel"}}});
    for (const Phase& phase : cases) {
        // The keypad's Enter is a key of its own and arrives with the keypad modifier, so it is
        // tested apart from Return.
        for (const auto& [pressedKey, modifiers] : {std::pair{Qt::Key_Return, Qt::NoModifier},
                                                    std::pair{Qt::Key_Enter, Qt::KeypadModifier}}) {
            SCOPED_TRACE(phase.name + (pressedKey == Qt::Key_Return ? ", Return" : ", Enter"));
            // Made anew for each key, since a press can start, stop or close something and would
            // leave the second key a different phase.
            Windows windows;
            const std::unique_ptr<AppWindow> window = phase.open(windows);
            const Clicks clicks(*window);
            const int starts = windows.starts;
            key(*window, pressedKey, modifiers);
            // Compares the whole list, so a second button pressed along with the expected one
            // fails too.
            EXPECT_EQ(clicks.pressed().join(", ").toStdString(),
                      phase.onReturn.join(", ").toStdString());
            EXPECT_EQ(windows.starts, starts + (phase.onReturn.contains("start") ? 1 : 0));
        }
    }
}

// The capture panel opens with the focus on its mode row, shown with its focus mark: Space
// there chooses the mode it is on, the arrows another, and Return starts.
TEST(KeyboardAndScreenReader, TheCapturePanelOpensWithTheFocusOnItsModeRow) {
    for (const char* mode : {"live", "record", "transcribeFile"}) {
        SCOPED_TRACE(mode);
        Windows windows;
        // Written after the Windows is constructed, which clears the settings, and before the
        // panel is made, which reads the mode. The temporary QSettings stores its value at the
        // latest when it is destroyed, at the end of this statement.
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "sayloft", "sayloft")
            .setValue("lastCaptureMode", mode);
        const std::unique_ptr<AppWindow> window = windows.capturePanel();
        present(*window);
        ASSERT_TRUE(QApplication::focusWidget());
        EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(),
                  std::string("mode-") + mode);
        if (std::string(mode) == "live") {
            UITest::screenshot(*window, "capture-panel-opened-focused");
        }
        key(*window, Qt::Key_Space);
        EXPECT_EQ(windows.dismissed, 0);
        EXPECT_EQ(windows.starts, 0);
        EXPECT_TRUE(shownChild(*window, (QStringLiteral("mode-") + mode).toLatin1().constData()));
    }
    // A new Windows clears the mode stored by the loop, so this panel opens in its default mode;
    // one step to the right from there has to land on record.
    Windows windows;
    const std::unique_ptr<AppWindow> window = windows.capturePanel();
    present(*window);
    key(*window, Qt::Key_Right);
    EXPECT_TRUE(window->findChild<QAbstractButton*>("mode-record")->isChecked());
    key(*window, Qt::Key_Return);
    EXPECT_EQ(windows.starts, 1);
}

// Escape closes the innermost thing first: an open menu, here the transcript's own, closes alone
// and its window stays; the next Escape closes the window. The keys go where the desktop sends
// them, to the window.
TEST(KeyboardAndScreenReader, EscapeClosesAnOpenMenuBeforeItsWindow) {
    struct Case {
        std::string window;
        std::function<std::unique_ptr<AppWindow>(Windows&)> make;
    };
    const std::vector<Case> cases = {
        {"recording",
         [](Windows& w) {
             auto session = liveSession(RecordingMode::live);
             session->setFinalTranscript(QStringLiteral("words"));
             return w.recording(finished(session));
         }},
        {"transcribe",
         [](Windows& w) {
             auto session = fileSession();
             session->setFinalTranscript(QStringLiteral("words"));
             session->setInProgress(false);
             return w.transcribe(session);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        Windows windows;
        const std::unique_ptr<AppWindow> window = c.make(windows);
        present(*window);
        auto* transcript = window->findChild<QPlainTextEdit*>("transcript");
        ASSERT_TRUE(transcript && transcript->isVisible());
        // The viewport is the widget that lies under the pointer in a scroll area and receives its
        // menu events, so the event is sent to it and its position is in the viewport's
        // coordinates.
        QWidget* area = transcript->viewport();
        const QPoint inside = area->rect().center();
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, inside, area->mapToGlobal(inside));
        QApplication::sendEvent(area, &menuKey);
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget(); }, 60000));

        // Sent to the window although the menu is open: it is Qt that must route the key to the
        // popup first.
        QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
        EXPECT_TRUE(QTest::qWaitFor([] { return !QApplication::activePopupWidget(); }, 60000));
        EXPECT_TRUE(window->isVisible()) << "only the menu closed";
        QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
        EXPECT_FALSE(window->isVisible());
    }
}

// A window whose session ended gives the focus to its main button: Close, or Transcribe Now for
// a recording saved to be transcribed; also when the session ends while the window is shown.
TEST(KeyboardAndScreenReader, AFinishedWindowFocusesItsMainButton) {
    struct Case {
        std::string window;
        std::function<std::unique_ptr<AppWindow>(Windows&)> make;
        // Ends the session after the window is shown; it does nothing in the case whose session
        // has ended before.
        std::function<void()> finish;
        const char* focused;
    };
    // Made ahead of the cases because two functions of each case need the same object: one puts it
    // in the window, the other ends it. A session ends once, so each serves a single case.
    const auto live = liveSession(RecordingMode::live);
    const auto recorded = liveSession(RecordingMode::recordOnly);
    const auto file = fileSession();
    const std::vector<Case> cases = {
        {"recording, live", [&](Windows& w) { return w.recording(live); },
         [&] {
             live->setFinalTranscript(QStringLiteral("words"));
             finished(live);
         },
         "closeButton"},
        {"recording, record only", [&](Windows& w) { return w.recording(recorded); },
         [&] {
             recorded->setSavedAudioURL(std::filesystem::path("/nowhere/Recording.wav"));
             finished(recorded);
         },
         "transcribeNow"},
        {"transcribe", [&](Windows& w) { return w.transcribe(file); },
         [&] {
             file->setFinalTranscript(QStringLiteral("words"));
             file->setInProgress(false);
         },
         "closeButton"},
        {"recording, finished before it was shown",
         [](Windows& w) { return w.recording(finished(liveSession(RecordingMode::live))); }, [] {},
         "closeButton"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        Windows windows;
        const std::unique_ptr<AppWindow> window = c.make(windows);
        present(*window);
        c.finish();
        // Lets a focus change that the view has posted take place before it is read.
        QApplication::processEvents();
        ASSERT_TRUE(QApplication::focusWidget());
        EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), c.focused);
        if (c.window == "recording, record only") {
            UITest::screenshot(*window, "live-window-record-finished-focused");
        }
    }
}

} // namespace
