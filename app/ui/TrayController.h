// The application's permanent presence: the status item in the system tray and the four windows
// it opens (onboarding, the capture panel, the live recording window and the file transcription
// window), at most one of each kind, shown again rather than rebuilt. A plain click opens what
// the user most likely wants next: setup, the recording, the file transcription still running or
// not yet read, or the capture panel; a right click or Ctrl+click opens the menu. Made once at
// launch and kept for the life of the process; GUI thread only.
#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/sessions/FileTranscriptionSession.h"
#include "app/sessions/LiveTranscriptionSession.h"
#include "app/ui/AppWindow.h"
#include "app/ui/PermissionWatch.h"
#include "app/ui/PresentedBinding.h"
#include "app/ui/StatusItem.h"
#include "platform/sys/Autostart.h"

class QMenu;

namespace Sayloft {

class SLStore;
class UpdateChecker;

// What the capture panel is made with: its presentation binding (false closes its window) and
// the three ways it reports out.
struct CapturePanelInputs {
    PresentedBinding::Binding isPresented;
    std::function<void(std::shared_ptr<LiveTranscriptionSession>)> onSessionStarted;
    std::function<void(std::shared_ptr<FileTranscriptionSession>)> onFileTranscriptionStarted;
};

// The views the windows host, each made with the callbacks its window gives it; the store and
// the update checker are the factories' own to hand in.
struct WindowContents {
    // The setup; `onTranscribeFile` opens the capture panel set to transcribe a file, which the
    // setup offers while no sound server answers.
    std::function<std::unique_ptr<QWidget>(std::function<void()> onFinish,
                                           std::function<void()> onTranscribeFile)>
        onboarding;
    std::function<std::unique_ptr<QWidget>(CapturePanelInputs inputs)> capturePanel;
    std::function<std::unique_ptr<QWidget>(
        std::function<void()> onClose,
        std::function<void(const std::filesystem::path&)> onTranscribeFile)>
        liveRecording;
    std::function<std::unique_ptr<QWidget>(std::function<void()> onClose)> fileTranscription;
};

class TrayController : public QObject {
    Q_OBJECT

public:
    struct Services {
        std::unique_ptr<StatusItem> statusItem; // none: a SystemTrayStatusItem
        WindowContents contents;
        // The permissions as last read, asked again at launch so that a capture panel sharing
        // the watch shows the answer at once; none: a watch over the sound server.
        std::shared_ptr<PermissionWatch> permissions;
        // A saved recording's transcription, made for the file, the model and the save switch,
        // and run once its window shows; none: a FileTranscriptionSession and its run().
        std::function<std::shared_ptr<FileTranscriptionSession>(
            const std::filesystem::path& file, WhisperModel model, bool saveToFile)>
            makeFileTranscription;
        std::function<void(FileTranscriptionSession& session)> runFileTranscription;
        // The folder "Open Transcripts Folder" creates and opens; none: the transcripts' own.
        std::function<std::filesystem::path()> transcriptsFolder;
        // The login item; none: "sayloft.desktop" for this program.
        std::unique_ptr<Platform::Autostart> loginItem;
    };

    // Sets up the status item with the idle icon, follows the store's live session with it, and
    // when onboarding was never completed shows onboarding once the event loop runs.
    TrayController(SLStore& store, UpdateChecker& updater, Services services);
    ~TrayController() override;

    void handleClick(StatusItem::Click click);
    // For a desktop without a system tray, where nothing could ask for a window later: shows
    // what a plain click would.
    void openWithoutTray();
    // Whether the file transcription in the store still wants its window: it runs, or it ended
    // while its window was hidden and the window was not shown since.
    bool fileTranscriptionWanted() const;
    // A fresh menu: what the status item pops up on a right click.
    std::unique_ptr<QMenu> contextMenu();

    void showOnboarding();
    void showCapturePanel();
    // The capture panel set to transcribe a file (the mode it opens in from now on).
    void showCapturePanelForAFile();
    void showLiveWindow();
    void showFileTranscriptionWindow();
    // Ends the live session's part (its window closed, the store cleared) and transcribes the
    // saved recording in the file window, with the user's model and save choices.
    void transcribeRecordedFile(const std::filesystem::path& file);

    // The window shown for each kind, or none; hidden windows count.
    AppWindow* onboardingWindow() const { return onboardingWindow_.get(); }
    AppWindow* capturePanelWindow() const { return capturePanelWindow_.get(); }
    AppWindow* liveWindow() const { return liveWindow_.get(); }
    AppWindow* fileTranscriptionWindow() const { return fileTranscriptionWindow_.get(); }
    const PresentedBinding& capturePresented() const { return capturePresented_; }
    StatusItem& statusItem() const { return *statusItem_; }

    // The menu's actions.
    void menuShowLive();
    void menuShowFileTranscription();
    void menuNewRecording();
    void menuDownloadUpdate();
    void menuOpenTranscriptsFolder();
    void menuRerunOnboarding();
    void menuToggleLaunchAtLogin();

private:
    using WindowSlot = std::unique_ptr<AppWindow>;

    void refreshIcon();
    void followFileTranscription();
    void closeCapturePanel();
    // Shows the window in the slot when there is one; else makes it from `content` and `style`.
    void show(WindowSlot& slot, const std::function<std::unique_ptr<QWidget>()>& content,
              const AppWindow::Style& style);
    // Closes the slot's window, if any, and forgets it.
    static void close(WindowSlot& slot);

    SLStore& store_;
    UpdateChecker& updater_;
    Services services_;
    std::unique_ptr<StatusItem> statusItem_;
    WindowSlot capturePanelWindow_;
    WindowSlot liveWindow_;
    WindowSlot fileTranscriptionWindow_;
    WindowSlot onboardingWindow_;
    PresentedBinding capturePresented_;
    QMetaObject::Connection fileTranscriptionEnd_;
    bool fileResultSeen_ = false;
};

} // namespace Sayloft
