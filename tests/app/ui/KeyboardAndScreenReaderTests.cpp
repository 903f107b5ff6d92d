// What every window offers the keyboard and screen readers: a name for each control that takes
// focus, Escape that closes the window without stopping what it shows, and the focus on the main
// button of a window whose session ended.
#include <gtest/gtest.h>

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
#include <stdexcept>
#include <string>
#include <vector>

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

// The windows' doubles: sessions the test sets, and a panel whose services answer at once.
struct Windows {
    SLStore store;
    UpdateChecker updater{store, {.serverURL = {}}};
    bool soundServer = true;
    bool startFails = false;

    Windows() {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "sayloft", "sayloft");
        settings.clear();
        settings.sync();
    }
    ~Windows() { QThreadPool::globalInstance()->waitForDone(); }

    std::unique_ptr<QWidget> capturePanel() {
        AudioCapturePanel::Services services;
        services.listApps = [] {
            return std::vector<AppAudioSource>{AppAudioSource::allApps(),
                                               {"firefox", "Firefox", true}};
        };
        services.probe = [answers = soundServer](bool) {
            return answers ? PermissionState{} : PermissionState{{RequiredPermission::microphone}};
        };
        services.chooseFile = [](QWidget*) { return std::optional<std::filesystem::path>(); };
        services.startSession = [fails = startFails](LiveTranscriptionSession&,
                                                     LiveTranscriptionSession::Completion done) {
            if (fails) {
                done(std::make_exception_ptr(std::runtime_error("The model could not be read.")));
            }
        };
        services.runFileSession = [](FileTranscriptionSession&) {};
        return std::make_unique<AudioCapturePanel>(store, updater, AudioCapturePanel::Callbacks{},
                                                   std::move(services));
    }
    std::unique_ptr<QWidget> recording(std::shared_ptr<LiveSessionDouble> session) {
        store.setActiveSession(std::move(session));
        LiveRecordingWindowView::Actions actions;
        actions.showInFolder = [](const std::filesystem::path&) {};
        return std::make_unique<LiveRecordingWindowView>(store, std::move(actions));
    }
    std::unique_ptr<QWidget> transcribe(std::shared_ptr<FileSessionDouble> session) {
        store.setActiveFileTranscription(std::move(session));
        FileTranscriptionWindowView::Actions actions;
        actions.showInFolder = [](const std::filesystem::path&) {};
        return std::make_unique<FileTranscriptionWindowView>(store, std::move(actions));
    }
    std::unique_ptr<QWidget> onboarding() {
        OnboardingOptions options;
        options.probe = [] { return PermissionState{}; };
        options.relaunch = [] {};
        return std::make_unique<OnboardingView>(
            store, [] {}, std::move(options));
    }
};

std::shared_ptr<LiveSessionDouble> liveSession(RecordingMode mode) {
    return std::make_shared<LiveSessionDouble>(LiveCaptureConfig{}, mode);
}

std::shared_ptr<LiveSessionDouble> finished(std::shared_ptr<LiveSessionDouble> session) {
    session->setStatusMessage(QStringLiteral("Done"));
    session->setDidFinish(true);
    return session;
}

std::shared_ptr<FileSessionDouble> fileSession() {
    return std::make_shared<FileSessionDouble>("talk.wav", WhisperModel::base, false);
}

void showAndSettle(QWidget& window) {
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    QApplication::processEvents();
}

template <typename T>
void click(QWidget& window, const char* name) {
    auto* button = window.findChild<T*>(name);
    ASSERT_TRUE(button) << name;
    QTest::mouseClick(button, Qt::LeftButton);
}

// Each window in each of its states, with every control on screen that takes the focus: each is
// read by a screen reader under a name.
TEST(KeyboardAndScreenReader, EveryControlThatTakesTheFocusHasAName) {
    using Make = std::function<std::unique_ptr<QWidget>(Windows&)>;
    using Then = std::function<void(QWidget&)>;
    struct Case {
        std::string window;
        Make make;
        Then then = [](QWidget&) {};
        std::function<void(Windows&)> before = [](Windows&) {};
    };
    const auto waitUntilShown = [](const char* name) {
        return [name](QWidget& window) {
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    auto* shown = window.findChild<QWidget*>(name);
                    return shown && shown->isVisible();
                },
                30000))
                << name;
        };
    };
    const std::vector<Case> cases = {
        {"capture panel, microphone", [](Windows& w) { return w.capturePanel(); }},
        {"capture panel, applications", [](Windows& w) { return w.capturePanel(); },
         [](QWidget& window) {
             click<QWidget>(window, "source-apps");
             EXPECT_TRUE(QTest::qWaitFor(
                 [&] { return !window.findChild<QWidget*>("appsLoading")->isVisible(); }, 30000));
         }},
        {"capture panel, transcribe a file", [](Windows& w) { return w.capturePanel(); },
         [](QWidget& window) { click<QWidget>(window, "mode-transcribeFile"); }},
        {"capture panel, no sound server", [](Windows& w) { return w.capturePanel(); },
         waitUntilShown("explainer"), [](Windows& w) { w.soundServer = false; }},
        {"capture panel, failed start", [](Windows& w) { return w.capturePanel(); },
         [&](QWidget& window) {
             click<QPushButton>(window, "start");
             waitUntilShown("failed")(window);
         },
         [](Windows& w) { w.startFails = true; }},
        {"recording, live",
         [](Windows& w) { return w.recording(liveSession(RecordingMode::live)); }},
        {"recording, live, finished",
         [](Windows& w) {
             auto session = liveSession(RecordingMode::live);
             session->setLiveTranscript(QStringLiteral("words"));
             session->setFinalTranscript(QStringLiteral("words"));
             session->setSavedFileURL(std::filesystem::path("/nowhere/Transcript.txt"));
             return w.recording(finished(session));
         }},
        {"recording, record only",
         [](Windows& w) { return w.recording(liveSession(RecordingMode::recordOnly)); }},
        {"recording, record only, saved",
         [](Windows& w) {
             auto session = liveSession(RecordingMode::recordOnly);
             session->setSavedAudioURL(std::filesystem::path("/nowhere/Recording.wav"));
             return w.recording(finished(session));
         }},
        {"recording, none", [](Windows& w) { return w.recording(nullptr); }},
        {"transcribe, transcribed",
         [](Windows& w) {
             auto session = fileSession();
             session->setFinalTranscript(QStringLiteral("words"));
             session->setSavedFileURL(std::filesystem::path("/nowhere/Transcript.txt"));
             session->setInProgress(false);
             return w.transcribe(session);
         }},
        {"transcribe, failed",
         [](Windows& w) {
             auto session = fileSession();
             session->setFailure(QStringLiteral("The file holds no audio."));
             session->setInProgress(false);
             return w.transcribe(session);
         }},
        {"transcribe, none", [](Windows& w) { return w.transcribe(nullptr); }},
        {"onboarding, welcome", [](Windows& w) { return w.onboarding(); }},
        {"onboarding, microphone", [](Windows& w) { return w.onboarding(); },
         [](QWidget& window) { click<QPushButton>(window, "primary"); }},
        {"onboarding, other programs' audio", [](Windows& w) { return w.onboarding(); },
         [](QWidget& window) {
             click<QPushButton>(window, "primary");
             click<QPushButton>(window, "primary");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        Windows windows;
        c.before(windows);
        const std::unique_ptr<QWidget> window = c.make(windows);
        showAndSettle(*window);
        c.then(*window);
        QApplication::processEvents();
        QStringList unnamed;
        int focusable = 0;
        for (QWidget* control : window->findChildren<QWidget*>()) {
            if (control->focusPolicy() == Qt::NoFocus || !control->isVisibleTo(window.get()) ||
                control->focusProxy()) {
                continue;
            }
            ++focusable;
            QAccessibleInterface* read = QAccessible::queryAccessibleInterface(control);
            if (!read || read->text(QAccessible::Name).trimmed().isEmpty()) {
                unnamed << QString::fromLatin1(control->metaObject()->className()) + " \"" +
                               control->objectName() + "\"";
            }
        }
        EXPECT_GT(focusable, 0) << "nothing to read";
        EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(", ").toStdString();
    }
}

// Escape closes each window as its title-bar button does; a recording under way goes on.
TEST(KeyboardAndScreenReader, EscapeClosesEachWindowAndNeverStopsARecording) {
    struct Case {
        std::string window;
        std::function<std::unique_ptr<QWidget>(Windows&, int& dismissed)> make;
    };
    const auto running = liveSession(RecordingMode::recordOnly);
    const std::vector<Case> cases = {
        {"capture panel",
         [](Windows& w, int& dismissed) {
             AudioCapturePanel::Services services;
             services.listApps = [] { return std::vector<AppAudioSource>{}; };
             services.probe = [](bool) { return PermissionState{}; };
             AudioCapturePanel::Callbacks callbacks;
             callbacks.dismiss = [&dismissed] { ++dismissed; };
             return std::make_unique<AudioCapturePanel>(w.store, w.updater, std::move(callbacks),
                                                        std::move(services));
         }},
        {"recording, running", [&](Windows& w, int&) { return w.recording(running); }},
        {"recording, finished",
         [](Windows& w, int&) { return w.recording(finished(liveSession(RecordingMode::live))); }},
        {"transcribe", [](Windows& w, int&) { return w.transcribe(fileSession()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        Windows windows;
        int dismissed = 0;
        const std::unique_ptr<QWidget> window = c.make(windows, dismissed);
        showAndSettle(*window);
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(),
                        Qt::Key_Escape);
        if (c.window == "capture panel") {
            EXPECT_EQ(dismissed, 1) << "the panel is dismissed as by its close button";
        } else {
            EXPECT_FALSE(window->isVisible());
        }
    }
    EXPECT_FALSE(running->didFinish());
    EXPECT_FALSE(running->capturedDuration());
}

// Escape closes the innermost thing first: an open menu, here the transcript's own, closes alone
// and its window stays; the next Escape closes the window. The keys go where the desktop sends
// them, to the window.
TEST(KeyboardAndScreenReader, EscapeClosesAnOpenMenuBeforeItsWindow) {
    struct Case {
        std::string window;
        std::function<std::unique_ptr<QWidget>(Windows&)> make;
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
        const std::unique_ptr<QWidget> window = c.make(windows);
        showAndSettle(*window);
        auto* transcript = window->findChild<QPlainTextEdit*>("transcript");
        ASSERT_TRUE(transcript && transcript->isVisible());
        QWidget* area = transcript->viewport();
        const QPoint inside = area->rect().center();
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, inside, area->mapToGlobal(inside));
        QApplication::sendEvent(area, &menuKey);
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget(); }, 60000));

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
        std::function<std::unique_ptr<QWidget>(Windows&)> make;
        std::function<void()> finish;
        const char* focused;
    };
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
        const std::unique_ptr<QWidget> window = c.make(windows);
        showAndSettle(*window);
        c.finish();
        QApplication::processEvents();
        ASSERT_TRUE(QApplication::focusWidget());
        EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), c.focused);
        if (c.window == "recording, record only") {
            UITest::screenshot(*window, "live-window-record-finished-focused");
        }
    }
}

// Return and keypad Enter press the main button of each window that has one: the focused button,
// else the window's default, as in a dialog. A mode chosen by the keyboard is no button to press.
TEST(KeyboardAndScreenReader, ReturnAndEnterPressTheMainButton) {
    struct Case {
        std::string window;
        std::function<std::unique_ptr<QWidget>(Windows&)> make;
        const char* pressed;
        std::function<void(QWidget&)> focus = [](QWidget&) {};
    };
    const auto focusOn = [](const char* name) {
        return [name](QWidget& window) {
            for (auto* control : window.findChildren<QWidget*>(name)) {
                if (control->isVisible()) {
                    control->setFocus(Qt::OtherFocusReason);
                }
            }
            ASSERT_TRUE(QApplication::focusWidget());
            ASSERT_EQ(QApplication::focusWidget()->objectName().toStdString(), name);
        };
    };
    const auto liveFinished = [](Windows& w) {
        auto session = liveSession(RecordingMode::live);
        session->setLiveTranscript(QStringLiteral("words"));
        session->setFinalTranscript(QStringLiteral("words"));
        return w.recording(finished(session));
    };
    const std::vector<Case> cases = {
        {"recording, live, finished", liveFinished, "closeButton"},
        {"recording, live, finished, the transcript focused", liveFinished, "closeButton",
         focusOn("transcript")},
        {"recording, record only, saved",
         [](Windows& w) {
             auto session = liveSession(RecordingMode::recordOnly);
             session->setSavedAudioURL(std::filesystem::path("/nowhere/Recording.wav"));
             return w.recording(finished(session));
         },
         "transcribeNow"},
        {"recording, record only, saved, Show in Folder focused",
         [](Windows& w) {
             auto session = liveSession(RecordingMode::recordOnly);
             session->setSavedAudioURL(std::filesystem::path("/nowhere/Recording.wav"));
             return w.recording(finished(session));
         },
         "showInFolder", focusOn("showInFolder")},
        {"transcribe, transcribed",
         [](Windows& w) {
             auto session = fileSession();
             session->setFinalTranscript(QStringLiteral("words"));
             session->setInProgress(false);
             return w.transcribe(session);
         },
         "closeButton"},
        {"transcribe, none", [](Windows& w) { return w.transcribe(nullptr); }, "closeButton"},
        {"onboarding", [](Windows& w) { return w.onboarding(); }, "primary"},
        {"capture panel", [](Windows& w) { return w.capturePanel(); }, "start"},
        {"capture panel, a mode focused", [](Windows& w) { return w.capturePanel(); }, "start",
         focusOn("mode-record")},
        {"capture panel, Save transcript focused", [](Windows& w) { return w.capturePanel(); },
         "start", focusOn("saveToFile")},
    };
    for (const Case& c : cases) {
        for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::NoModifier},
                                             std::pair{Qt::Key_Enter, Qt::KeypadModifier}}) {
            SCOPED_TRACE(c.window + (key == Qt::Key_Return ? ", Return" : ", Enter"));
            Windows windows;
            const std::unique_ptr<QWidget> window = c.make(windows);
            showAndSettle(*window);
            c.focus(*window);
            QApplication::processEvents();
            std::vector<std::unique_ptr<QSignalSpy>> clicks;
            QStringList names;
            for (auto* button : window->findChildren<QPushButton*>()) {
                if (button->isVisible()) {
                    clicks.push_back(std::make_unique<QSignalSpy>(button, &QPushButton::clicked));
                    names << button->objectName();
                }
            }
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget()
                                                        : window.get(),
                            key, modifiers);
            QStringList pressed;
            for (qsizetype at = 0; at < names.size(); ++at) {
                if (clicks[at]->count() > 0) {
                    pressed << names[at];
                }
            }
            EXPECT_EQ(pressed, QStringList{QString::fromLatin1(c.pressed)});
        }
    }
}

} // namespace
