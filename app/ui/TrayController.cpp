/*
 * Decides which window a click on the tray opens, builds the tray's menu, and creates and closes
 * the windows. Windows live in slots: show fills an empty slot or brings its window forward, and
 * close empties the slot before the window goes. The store's signals drive the icon and the
 * tracking of a file transcription, whose end counts as seen only if its window is visible then or
 * shown later. Callbacks handed to window contents hold a guarded pointer to the controller,
 * because a closed window is deleted later and may outlast it.
 */
#include "app/ui/TrayController.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <system_error>
#include <utility>

#include "app/capture/Trace.h"
#include "app/sessions/TranscriptSaver.h"
#include "app/ui/ClipboardPasteboard.h"
#include "app/ui/FolderRevealer.h"
#include "app/ui/SLStore.h"
#include "app/ui/UpdateChecker.h"
#include "platform/sys/Process.h"

namespace Sayloft {

namespace fs = std::filesystem;

// Services left empty get their real counterparts here, so a caller can replace just some of them.
// The window factories in `contents` have no fallback: calling an empty one throws, so each must
// be set before its window is opened. The store and the updater are held by reference and must
// outlive the controller.
TrayController::TrayController(SLStore& store, UpdateChecker& updater, Services services)
    : store_(store), updater_(updater), services_(std::move(services)),
      statusItem_(std::move(services_.statusItem)) {
    // The status item has been moved out of services_, which is declared first and so already
    // filled; from here on only statusItem_ holds it.
    if (!statusItem_)
        statusItem_ = std::make_unique<SystemTrayStatusItem>();
    if (!services_.permissions)
        services_.permissions = std::make_shared<PermissionWatch>();
    if (!services_.makeFileTranscription)
        services_.makeFileTranscription = [](const fs::path& file, WhisperModel model, bool save) {
            FileTranscriptionSession::Services sessionServices;
            sessionServices.pasteboard = ClipboardPasteboard::shared();
            return std::make_shared<FileTranscriptionSession>(file, model, save,
                                                              std::move(sessionServices));
        };
    if (!services_.runFileTranscription)
        services_.runFileTranscription = [](FileTranscriptionSession& session) { session.run(); };
    if (!services_.transcriptsFolder)
        services_.transcriptsFolder = &TranscriptSaver::defaultDirectory;
    if (!services_.loginItem)
        services_.loginItem = std::make_unique<Platform::Autostart>("sayloft", "Sayloft",
                                                                    Platform::currentExecutable());
    connect(statusItem_.get(), &StatusItem::clicked, this, &TrayController::handleClick);
    refreshIcon();
    connect(&store_, &SLStore::activeSessionChanged, this, &TrayController::refreshIcon);
    connect(&store_, &SLStore::activeFileTranscriptionChanged, this,
            &TrayController::followFileTranscription);
    // The signal reports later changes only, so a transcription already in the store is picked up
    // by this direct call.
    followFileTranscription();
    // So that the first capture panel already shows whether the sound server answers.
    services_.permissions->refresh(false);
    // Waiting for the event loop lets construction finish before the setup window is built.
    if (!store_.hasCompletedOnboarding())
        QTimer::singleShot(0, this, [this] { showOnboarding(); });
}

// Members are destroyed in reverse order of declaration, so the windows go before the status item
// and the services.
TrayController::~TrayController() = default;

void TrayController::refreshIcon() {
    // Only a live session makes the icon busy; a running file transcription leaves it idle.
    statusItem_->setIcon(store_.activeSession() ? StatusItem::Icon::busy : StatusItem::Icon::idle);
}

void TrayController::handleClick(StatusItem::Click click) {
    if (click == StatusItem::Click::menu) {
        statusItem_->popUp(contextMenu());
        return;
    }
    // The order of these checks is the priority: unfinished setup comes before a live session, and
    // a live session before a file transcription.
    if (!store_.hasCompletedOnboarding()) {
        showOnboarding();
        return;
    }
    if (store_.activeSession()) {
        showLiveWindow();
        return;
    }
    if (fileTranscriptionWanted()) {
        showFileTranscriptionWindow();
        return;
    }
    // Also without a sound server: no setup step starts one, and the panel still transcribes
    // files, saying in place of the recording form how to start one.
    showCapturePanel();
}

void TrayController::openWithoutTray() {
    handleClick(StatusItem::Click::plain);
}

bool TrayController::fileTranscriptionWanted() const {
    const auto& session = store_.activeFileTranscription();
    // A transcription that ended while its window was hidden gives true here, and a click leads to
    // its result; showing the window then sets the flag and the next click moves on to the capture
    // panel.
    return session && (session->inProgress() || !fileResultSeen_);
}

void TrayController::followFileTranscription() {
    // The previous session may still be alive elsewhere, and its end must not mark the new
    // session's result as seen. On the first call the connection is empty and this does nothing.
    disconnect(fileTranscriptionEnd_);
    fileResultSeen_ = false;
    const auto& session = store_.activeFileTranscription();
    if (!session)
        return;
    // The lambda takes a plain pointer because the connection belongs to the session: a shared
    // pointer stored there would keep the session alive through itself. The pointer is valid
    // whenever the session's own signal runs the lambda.
    FileTranscriptionSession* followed = session.get();
    fileTranscriptionEnd_ =
        connect(followed, &FileTranscriptionSession::inProgressChanged, this, [this, followed] {
            if (!followed->inProgress() && fileTranscriptionWindow_ &&
                fileTranscriptionWindow_->isVisible())
                fileResultSeen_ = true;
        });
}

std::unique_ptr<QMenu> TrayController::contextMenu() {
    auto menu = std::make_unique<QMenu>();
    // Returns the item so that a caller can adjust it further, as the login item needs.
    const auto add = [&](const QString& title, void (TrayController::*action)()) {
        QAction* item = menu->addAction(title);
        connect(item, &QAction::triggered, this, action);
        return item;
    };
    // No item names a key: the desktop draws the tray's menu, and keys pressed there never
    // reach the program.
    if (store_.activeSession()) {
        add(QStringLiteral("Show Recording Window"), &TrayController::menuShowLive);
    } else {
        if (fileTranscriptionWanted())
            add(QStringLiteral("Show Transcription Window"),
                &TrayController::menuShowFileTranscription);
        add(QStringLiteral("New Recording…"), &TrayController::menuNewRecording);
    }
    menu->addSeparator();
    if (const auto& update = updater_.availableUpdate()) {
        add(QStringLiteral("Update to %1…").arg(update->version),
            &TrayController::menuDownloadUpdate);
        menu->addSeparator();
    }
    add(QStringLiteral("Open Transcripts Folder"), &TrayController::menuOpenTranscriptsFolder);
    add(QStringLiteral("Run Setup Again…"), &TrayController::menuRerunOnboarding);
    QAction* login =
        add(QStringLiteral("Launch at Login"), &TrayController::menuToggleLaunchAtLogin);
    login->setCheckable(true);
    // The state is read anew for each menu, so a toggle that failed shows its true state next
    // time. setChecked does not emit triggered, so this does not run the toggle.
    login->setChecked(services_.loginItem->isEnabled());
    menu->addSeparator();
    QAction* quit = menu->addAction(QStringLiteral("Quit Sayloft"));
    // Queued, so that the quit runs from the event loop once the menu has finished handling the
    // click.
    connect(quit, &QAction::triggered, QCoreApplication::instance(), &QCoreApplication::quit,
            Qt::QueuedConnection);
    return menu;
}

void TrayController::menuShowLive() {
    showLiveWindow();
}

void TrayController::menuShowFileTranscription() {
    showFileTranscriptionWindow();
}

void TrayController::menuNewRecording() {
    showCapturePanel();
}

void TrayController::menuDownloadUpdate() {
    const auto& update = updater_.availableUpdate();
    // The update may have been withdrawn between building the menu and the click on its item.
    if (!update)
        return;
    const QString scheme = update->downloadURL.scheme().toLower();
    // Only web addresses go to the desktop; an address with a scheme such as file is dropped
    // without a message.
    if (update->downloadURL.isValid() && (scheme == "http" || scheme == "https"))
        QDesktopServices::openUrl(update->downloadURL);
}

void TrayController::menuOpenTranscriptsFolder() {
    const fs::path folder = services_.transcriptsFolder();
    std::error_code error;
    // A folder that already exists is no error here, and failures come back in `error` rather than
    // as an exception.
    fs::create_directories(folder, error);
    if (error) {
        Trace::log("transcripts folder not made — " + folder.string() + ": " + error.message());
        tellUser(QStringLiteral("Could not make the transcripts folder %1: %2.")
                     .arg(QString::fromStdString(folder.string()),
                          QString::fromStdString(error.message())),
                 nullptr);
        return;
    }
    FolderRevealer::open(folder, nullptr);
}

void TrayController::menuRerunOnboarding() {
    showOnboarding();
}

void TrayController::menuToggleLaunchAtLogin() {
    try {
        if (services_.loginItem->isEnabled())
            services_.loginItem->disable();
        else
            services_.loginItem->enable();
    } catch (const std::exception& error) {
        // A failure only goes to stderr; the exception must not escape into Qt's signal delivery.
        std::fprintf(stderr, "Sayloft: launch-at-login toggle failed: %s\n", error.what());
    }
}

void TrayController::show(WindowSlot& slot,
                          const std::function<std::unique_ptr<QWidget>()>& content,
                          const AppWindow::Style& style) {
    // An existing window is reused, and neither `content` nor `style` is looked at then.
    if (slot) {
        slot->bringToFront();
        return;
    }
    slot = std::make_unique<AppWindow>(content(), style);
    slot->present();
}

void TrayController::close(WindowSlot& slot) {
    if (!slot)
        return;
    // The slot is emptied first, so code that runs during the closing finds no window and a second
    // close returns early. The close hook is removed because this closing comes from the
    // controller itself. Deletion is deferred since the call often comes from a callback inside
    // that very window, whose code must still be able to return.
    AppWindow* window = slot.release();
    window->setWillClose(nullptr);
    window->close();
    window->deleteLater();
}

void TrayController::showOnboarding() {
    QPointer<TrayController> self(this);
    show(onboardingWindow_,
         [&] {
             return services_.contents.onboarding(
                 [self] {
                     if (!self)
                         return;
                     close(self->onboardingWindow_);
                     // "Open Sayloft": what a click on the icon would open.
                     self->handleClick(StatusItem::Click::plain);
                 },
                 [self] {
                     if (self)
                         self->showCapturePanelForAFile();
                 });
         },
         {QStringLiteral("Sayloft"), QSize(520, 460), false});
}

void TrayController::showCapturePanel() {
    // Checked before show does the same, so that the presented state and the callbacks are set up
    // only for a new panel.
    if (capturePanelWindow_) {
        capturePanelWindow_->bringToFront();
        return;
    }
    QPointer<TrayController> self(this);
    capturePresented_.setPresented(true);
    CapturePanelInputs inputs{
        capturePresented_.binding([self] {
            if (self)
                self->closeCapturePanel();
        }),
        [self](std::shared_ptr<LiveTranscriptionSession>) {
            // The zero timer lets the panel's callback return before the next window is built.
            QTimer::singleShot(0, self, [self] {
                if (self)
                    self->showLiveWindow();
            });
        },
        [self](std::shared_ptr<FileTranscriptionSession>) {
            QTimer::singleShot(0, self, [self] {
                if (self)
                    self->showFileTranscriptionWindow();
            });
        },
    };
    // Moving the inputs is sound because the slot was found empty above, so show calls the factory
    // exactly once.
    show(capturePanelWindow_, [&] { return services_.contents.capturePanel(std::move(inputs)); },
         {QStringLiteral("Capture Audio"), std::nullopt, false});
    // Covers a closing that does not come through closeCapturePanel, since close removes this hook
    // first.
    capturePanelWindow_->setWillClose([self] {
        if (self)
            self->capturePresented_.windowWillClose();
    });
}

void TrayController::showCapturePanelForAFile() {
    // The mode is stored before the panel is made, so a new panel can start in it.
    store_.setLastCaptureMode(CaptureMode::transcribeFile);
    showCapturePanel();
}

void TrayController::closeCapturePanel() {
    // Reached when the panel's binding is set to false; without a window there is nothing to undo.
    if (!capturePanelWindow_)
        return;
    capturePresented_.setPresented(false);
    capturePresented_.clearOnClose();
    close(capturePanelWindow_);
}

void TrayController::showLiveWindow() {
    QPointer<TrayController> self(this);
    show(liveWindow_,
         [&] {
             return services_.contents.liveRecording(
                 [self] {
                     if (self)
                         close(self->liveWindow_);
                 },
                 [self](const fs::path& file) {
                     if (self)
                         self->transcribeRecordedFile(file);
                 });
         },
         {QStringLiteral("Recording"), QSize(460, 360), true});
}

void TrayController::showFileTranscriptionWindow() {
    QPointer<TrayController> self(this);
    show(fileTranscriptionWindow_,
         [&] {
             return services_.contents.fileTranscription([self] {
                 if (self)
                     close(self->fileTranscriptionWindow_);
             });
         },
         {QStringLiteral("Transcribe"), QSize(460, 320), true});
    // A finished result counts as seen once its window is shown. For one still running,
    // followFileTranscription decides at its end.
    if (const auto& session = store_.activeFileTranscription(); session && !session->inProgress())
        fileResultSeen_ = true;
}

void TrayController::transcribeRecordedFile(const fs::path& file) {
    store_.setActiveSession(nullptr);
    // The call usually comes from the content of this window, which survives until the event loop
    // deletes it.
    close(liveWindow_);
    auto session = services_.makeFileTranscription(file, store_.defaultModel(),
                                                   store_.saveTranscriptsToFile());
    store_.setActiveFileTranscription(session);
    showFileTranscriptionWindow();
    // The run starts from the event loop, after the window has been shown. The timer holds the
    // session weakly, so one dropped in the meantime is not run, while the locked pointer keeps it
    // alive during the run.
    QTimer::singleShot(0, this, [this, weak = std::weak_ptr(session)] {
        if (const auto running = weak.lock(); running && services_.runFileTranscription)
            services_.runFileTranscription(*running);
    });
}

} // namespace Sayloft
