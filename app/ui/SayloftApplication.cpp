#include "app/ui/SayloftApplication.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

#include "app/sessions/AudioSaver.h"
#include "app/sessions/BackgroundWork.h"
#include "app/ui/AudioCapturePanel.h"
#include "app/ui/FileTranscriptionWindowView.h"
#include "app/ui/LiveRecordingWindowView.h"
#include "app/ui/OnboardingView.h"
#include "app/ui/QuitGuard.h"
#include "app/ui/SLStore.h"
#include "app/ui/TerminationSignals.h"
#include "app/ui/TrayController.h"
#include "app/ui/UpdateChecker.h"

namespace Sayloft::SayloftApplication {

namespace {

WindowContents applicationContents(SLStore& store, UpdateChecker& updater) {
    WindowContents contents;
    contents.onboarding = [&store](bool focusPermissions, std::function<void()> onFinish) {
        return std::make_unique<OnboardingView>(store, std::move(onFinish), focusPermissions);
    };
    contents.capturePanel = [&store, &updater](CapturePanelInputs inputs) {
        AudioCapturePanel::Callbacks callbacks;
        callbacks.dismiss = [presented = inputs.isPresented] { presented.set(false); };
        callbacks.onSessionStarted = [started = std::move(inputs.onSessionStarted)](
                                         const std::shared_ptr<LiveTranscriptionSession>& session) {
            started(session);
        };
        callbacks.onFileTranscriptionStarted =
            [started = std::move(inputs.onFileTranscriptionStarted)](
                const std::shared_ptr<FileTranscriptionSession>& session) { started(session); };
        callbacks.onSetupRequested = std::move(inputs.onSetupRequested);
        return std::make_unique<AudioCapturePanel>(store, updater, std::move(callbacks));
    };
    contents.liveRecording = [&store](std::function<void()> onClose,
                                      std::function<void(const std::filesystem::path&)> onFile) {
        LiveRecordingWindowView::Actions actions;
        actions.onClose = std::move(onClose);
        actions.onTranscribeFile = std::move(onFile);
        return std::make_unique<LiveRecordingWindowView>(store, std::move(actions));
    };
    contents.fileTranscription = [&store](std::function<void()> onClose) {
        FileTranscriptionWindowView::Actions actions;
        actions.onClose = std::move(onClose);
        return std::make_unique<FileTranscriptionWindowView>(store, std::move(actions));
    };
    return contents;
}

bool anyWindowVisible() {
    for (const QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->isWindow())
            return true;
    return false;
}

} // namespace

int run(int& argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sayloft"));
    QApplication::setQuitOnLastWindowClosed(false);

    SLStore& store = SLStore::shared();
    UpdateChecker& updater = UpdateChecker::shared();
    TerminationSignals::quitOnTerminationSignals();
    // What an earlier run could not finish: recordings cut short or not saved are put where the
    // user finds them, chunk files of its speech go.
    store.setRecoveredRecordings(AudioSaver::recoverLeftovers());
    LiveTranscriptionSession::removeLeftoverChunks();
    // A quit, however asked for, first lets an unfinished recording save or deliver.
    const QuitGuard quitGuard(
        store, [](LiveTranscriptionSession& session, LiveTranscriptionSession::Completion done) {
            session.stop(std::move(done));
        });
    TrayController::Services services;
    services.contents = applicationContents(store, updater);
    TrayController tray(store, updater, std::move(services));

    // Without a tray the application shows what a click would, and ends when its last window
    // closes: it is never running unseen.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "Sayloft: no system tray found; showing the window instead\n");
        QTimer::singleShot(0, &tray, [&tray] { tray.openWithoutTray(); });
        QObject::connect(&application, &QGuiApplication::lastWindowClosed, &tray, [] {
            QTimer::singleShot(0, [] {
                if (!anyWindowVisible())
                    QApplication::quit();
            });
        });
    }
    QTimer::singleShot(0, &updater, &UpdateChecker::check);
    const int status = QApplication::exec();
    // Transcriptions still running are stopped, and every background thread has returned before
    // the engine and the other process-wide objects it may use are torn down.
    BackgroundWork::shared().stopAndWait();
    return status;
}

} // namespace Sayloft::SayloftApplication
