#include "app/ui/SayloftApplication.h"

#include <QApplication>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

#include "app/ui/OnboardingView.h"
#include "app/ui/SLStore.h"
#include "app/ui/TerminationSignals.h"
#include "app/ui/TrayController.h"
#include "app/ui/UpdateChecker.h"

namespace Sayloft::SayloftApplication {

namespace {

// A window's view while its real one is not part of this build.
std::unique_ptr<QWidget> placeholder(const QString& text) {
    auto label = std::make_unique<QLabel>(text);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumSize(360, 200);
    return label;
}

WindowContents applicationContents(SLStore& store) {
    WindowContents contents;
    contents.onboarding = [&store](bool focusPermissions, std::function<void()> onFinish) {
        return std::make_unique<OnboardingView>(store, std::move(onFinish), focusPermissions);
    };
    contents.capturePanel = [](CapturePanelInputs) {
        return placeholder(QStringLiteral("Capture Audio"));
    };
    contents.liveRecording = [](std::function<void()>,
                                std::function<void(const std::filesystem::path&)>) {
        return placeholder(QStringLiteral("Recording"));
    };
    contents.fileTranscription = [](std::function<void()>) {
        return placeholder(QStringLiteral("Transcribe"));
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
    TrayController::Services services;
    services.contents = applicationContents(store);
    TrayController tray(store, updater, std::move(services));

    // Without a tray the application shows what a click would, and ends when its last window
    // closes: it is never running unseen.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "Sayloft: no system tray found; showing the window instead\n");
        QTimer::singleShot(0, &tray, [&tray] { tray.handleClick(StatusItem::Click::plain); });
        QObject::connect(&application, &QGuiApplication::lastWindowClosed, &tray, [] {
            QTimer::singleShot(0, [] {
                if (!anyWindowVisible())
                    QApplication::quit();
            });
        });
    }
    QTimer::singleShot(0, &updater, &UpdateChecker::check);
    return QApplication::exec();
}

} // namespace Sayloft::SayloftApplication
