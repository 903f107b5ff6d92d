// The form in which the user starts work: live transcription, record only or a file to
// transcribe, the source or the file, and the start button. A start saves the choices, starts
// the recording session (showing progress, or the failure, in place of the form) or hands the
// file session on, publishes the session in the store and closes the panel. Each panel is made
// afresh with its start values; when first shown it reads the settings, fetches the application
// list on a worker thread and asks for a fresh reading of the permissions, showing the last one
// meanwhile. GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "app/sessions/FileTranscriptionSession.h"
#include "app/sessions/LiveTranscriptionSession.h"
#include "app/ui/CaptureMode.h"
#include "app/ui/PermissionWatch.h"
#include "app/values/RecordingChoices.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLayout;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace Sayloft {

class ElidedLabel;
class SLStore;
class UpdateBannerView;
class UpdateChecker;

class AudioCapturePanel : public QWidget {
    Q_OBJECT

public:
    // How the panel reports out. They may outlive the panel: a start under way when the panel
    // closes still publishes its session and calls onSessionStarted.
    struct Callbacks {
        // The panel asks its window to close (it is no longer presented).
        std::function<void()> dismiss;
        // A recording started; the session is already the store's active session.
        std::function<void(const std::shared_ptr<LiveTranscriptionSession>&)> onSessionStarted;
        // A file transcription was made; it is already in the store and runs next.
        std::function<void(const std::shared_ptr<FileTranscriptionSession>&)>
            onFileTranscriptionStarted;
    };

    // What the panel reaches; the defaults are the real ones.
    struct Services {
        // The applications to record from; runs on a worker thread, and may throw (an empty
        // list then).
        std::function<std::vector<AppAudioSource>()> listApps;
        // The permissions the planned recording lacks, as last read; none: a watch of the
        // panel's own over `probe`, which then runs on a background thread.
        std::shared_ptr<PermissionWatch> permissions;
        std::function<PermissionState(bool needsScreenRecording)> probe;
        // The file the user chooses, or nothing; runs on the GUI thread.
        std::function<std::optional<std::filesystem::path>(QWidget* parent)> chooseFile;
        // Starts the session; `done` must come on the GUI thread, as the session's own start.
        std::function<void(LiveTranscriptionSession&, LiveTranscriptionSession::Completion done)>
            startSession;
        // Runs the file session.
        std::function<void(FileTranscriptionSession&)> runFileSession;
        // What the sessions the panel makes reach; the clipboard when no pasteboard is given.
        LiveTranscriptionSession::Services liveServices;
        FileTranscriptionSession::Services fileServices;
        // The model folder the transcriptions use, which the model section describes; none: the
        // bundled one.
        std::optional<std::filesystem::path> modelFolder;

        // The real ones, for whatever is left empty.
        Services completed() const;
    };

    // The refusal while another recording is starting or not yet finished.
    static constexpr const char* alreadyRunning = "A recording is already running.";

    AudioCapturePanel(SLStore& store, UpdateChecker& updater, Callbacks callbacks,
                      Services services = {}, QWidget* parent = nullptr);
    ~AudioCapturePanel() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Config {};
    struct WarmingModel {
        QString text;
    };
    struct Failed {
        QString text;
    };
    using Phase = std::variant<Config, WarmingModel, Failed>;

    void buildHeader(QVBoxLayout& column);
    QWidget* buildConfigBody();
    QWidget* buildModeSection();
    QWidget* buildSourceSection(QWidget* body);
    QComboBox* buildAppPicker();
    QWidget* buildFileSection(QWidget* body);
    QWidget* buildModelSection(QWidget* body);
    QWidget* buildOutputSection(QWidget* body);
    QLayout* buildConfigButtons(QWidget* body);
    QWidget* buildExplainer();
    QWidget* buildProcessingBody();
    QWidget* buildFailedBody();

    void refresh();
    void refreshBanner();
    void fitWindow();
    void setPhase(Phase phase);
    void setMode(CaptureMode mode);
    void setUseMic(bool useMic);
    void showAppEntries();

    PermissionWatch& permissions() const { return *services_.permissions; }
    QString startButtonLabel() const;
    bool startButtonDisabled() const;

    void refreshPermissionState();
    void takePermissionState();
    void pickFile();
    void loadApps();
    void start();
    void startRecording(bool recordOnly);
    void startFileTranscription();
    void dismiss();

    SLStore& store_;
    UpdateChecker& updater_;
    const Callbacks callbacks_;
    const Services services_;

    bool useMic_ = true;
    std::optional<AppAudioSource> selectedApp_;
    std::vector<AppAudioSource> availableApps_;
    bool loadingApps_ = false;
    CaptureMode mode_ = CaptureMode::live;
    WhisperModel model_ = WhisperModel::small;
    std::optional<std::filesystem::path> selectedFile_;
    bool saveToFile_ = false;
    Phase phase_ = Config{};
    std::optional<PermissionState> permissionState_;
    bool shown_ = false;

    QWidget* bannerSlot_ = nullptr;
    UpdateBannerView* banner_ = nullptr;
    QLabel* headerIcon_ = nullptr;
    ElidedLabel* title_ = nullptr;
    QToolButton* closeButton_ = nullptr;
    QWidget* modeSection_ = nullptr;
    QWidget* configBody_ = nullptr;
    QWidget* explainer_ = nullptr;
    QWidget* processingBody_ = nullptr;
    QWidget* failedBody_ = nullptr;
    QButtonGroup* modePicker_ = nullptr;
    QWidget* sourceSection_ = nullptr;
    QButtonGroup* sourcePicker_ = nullptr;
    QWidget* appsLoading_ = nullptr;
    QComboBox* appPicker_ = nullptr;
    QWidget* appsMissing_ = nullptr;
    QWidget* filePickerSection_ = nullptr;
    ElidedLabel* fileName_ = nullptr;
    QWidget* modelSection_ = nullptr;
    QLabel* recordOutput_ = nullptr;
    QWidget* transcriptOutput_ = nullptr;
    QCheckBox* saveSwitch_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* tryAgain_ = nullptr;
    QLabel* processingText_ = nullptr;
    QLabel* failedText_ = nullptr;
};

} // namespace Sayloft
