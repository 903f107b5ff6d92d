#include "app/ui/SayloftApplication.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <optional>

#include "app/sessions/AudioSaver.h"
#include "app/sessions/BackgroundWork.h"
#include "app/sessions/ChunkFolder.h"
#include "app/ui/AudioCapturePanel.h"
#include "app/ui/ClipboardPasteboard.h"
#include "app/ui/ExitGuard.h"
#include "app/ui/FileTranscriptionWindowView.h"
#include "app/ui/LiveRecordingWindowView.h"
#include "app/ui/OnboardingView.h"
#include "app/ui/QuitGuard.h"
#include "app/ui/RelaunchHelper.h"
#include "app/ui/SLStore.h"
#include "app/ui/SingleInstance.h"
#include "app/ui/TerminationSignals.h"
#include "app/ui/TrayController.h"
#include "app/ui/UpdateChecker.h"

namespace Sayloft::SayloftApplication {

namespace {

WindowContents applicationContents(SLStore& store, UpdateChecker& updater,
                                   const std::shared_ptr<PermissionWatch>& permissions,
                                   SingleInstance& instance) {
    WindowContents contents;
    contents.onboarding = [&store, &instance, permissions](std::function<void()> onFinish,
                                                           std::function<void()> onTranscribeFile) {
        OnboardingOptions options;
        options.transcribeFile = std::move(onTranscribeFile);
        // The new instance must find no instance running to hand over to.
        options.relaunch = [&instance] {
            instance.release();
            RelaunchHelper::relaunch();
        };
        auto view =
            std::make_unique<OnboardingView>(store, std::move(onFinish), std::move(options));
        // What the setup found out (a sound server started meanwhile) is what "Open Sayloft"
        // and the next click go by.
        QObject::connect(view.get(), &OnboardingView::permissionsRead, permissions.get(),
                         [watch = permissions.get()] { watch->refresh(false); });
        return view;
    };
    contents.capturePanel = [&store, &updater, permissions](CapturePanelInputs inputs) {
        AudioCapturePanel::Callbacks callbacks;
        callbacks.dismiss = [presented = inputs.isPresented] { presented.set(false); };
        callbacks.onSessionStarted = [started = std::move(inputs.onSessionStarted)](
                                         const std::shared_ptr<LiveTranscriptionSession>& session) {
            started(session);
        };
        callbacks.onFileTranscriptionStarted =
            [started = std::move(inputs.onFileTranscriptionStarted)](
                const std::shared_ptr<FileTranscriptionSession>& session) { started(session); };
        AudioCapturePanel::Services services;
        services.permissions = permissions;
        return std::make_unique<AudioCapturePanel>(store, updater, std::move(callbacks),
                                                   std::move(services));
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

// The application's icon, as the install puts it in the icon theme.
QIcon applicationIcon() {
    QIcon icon;
    for (const int size : {48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/sayloft-%1.png").arg(size), QSize(size, size));
    return icon;
}

bool anyWindowVisible() {
    for (const QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->isWindow())
            return true;
    return false;
}

// Whether Qt has somewhere to show windows: a platform chosen for it other than the desktop's
// own two (offscreen, say), or a display of one of those two.
bool hasDisplay(int argc, char** argv) {
    QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "-platform") == 0)
            platform = argv[i + 1];
    if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland"))
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int run(int& argc, char** argv) {
    // Without a display Qt would abort the program with advice to reinstall it.
    if (!hasDisplay(argc, argv)) {
        std::fprintf(stderr, "Sayloft: the tray application needs a graphical session, and neither "
                             "DISPLAY nor WAYLAND_DISPLAY is set. Without one, these work: "
                             "sayloft --selftest [audio file], sayloft --check-bundle.\n");
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sayloft"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setDesktopFileName(QStringLiteral("sayloft"));
    QApplication::setWindowIcon(applicationIcon());

    // A second launch shows the first one's window and ends; it touches no settings. One whose
    // first does not answer says which process holds the claim, and fails.
    std::unique_ptr<SingleInstance> instance;
    try {
        instance = SingleInstance::claim();
    } catch (const InstanceNotAnswering& error) {
        std::fprintf(stderr, "Sayloft: cannot start. %s\n", error.what());
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Sayloft"),
                        QStringLiteral("Sayloft cannot start"));
        box.setTextFormat(Qt::PlainText);
        box.setInformativeText(QString::fromStdString(error.what()));
        // It names a process, whose name is the process's own to choose.
        if (auto* informative =
                box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            informative->setTextFormat(Qt::PlainText);
        box.exec();
        return 1;
    }
    if (!instance)
        return 0;

    SLStore& store = SLStore::shared();
    UpdateChecker& updater = UpdateChecker::shared();
    TerminationSignals::quitOnTerminationSignals();
    // What an earlier run could not finish: recordings cut short or not saved are put where the
    // user finds them, chunk files of its speech go.
    store.setRecovery(AudioSaver::recoverLeftovers());
    ChunkFolder::removeLeftovers();
    // A quit, however asked for, first lets an unfinished recording save or deliver.
    QuitGuard quitGuard(
        store,
        [](LiveTranscriptionSession& session, LiveTranscriptionSession::Completion done) {
            session.stop(std::move(done));
        },
        ClipboardPasteboard::shared());
    // Qt's own end when the display goes (a logout) writes what the quit would, and what a live
    // take transcribed, and tears nothing down under the background work.
    std::optional<ExitGuard> exitGuard(
        std::in_place, [&quitGuard](std::chrono::steady_clock::time_point deadline) {
            quitGuard.writeAtExit(deadline);
        });
    const auto permissions = std::make_shared<PermissionWatch>();
    TrayController::Services services;
    services.contents = applicationContents(store, updater, permissions, *instance);
    services.permissions = permissions;
    TrayController tray(store, updater, std::move(services));
    instance->onShowRequested([&tray] { tray.handleClick(StatusItem::Click::plain); });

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
    exitGuard.reset();
    // Transcriptions still running are stopped, and every background thread has returned before
    // the engine and the other process-wide objects it may use are torn down.
    BackgroundWork::shared().stopAndWait();
    return status;
}

} // namespace Sayloft::SayloftApplication
