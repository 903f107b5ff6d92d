// The content of the "Recording" window: the store's live or record-only session from its start
// until the user closes it — source, elapsed time, running transcript or recording state, chunk
// errors, Stop, and the actions on the result. It only observes the session, apart from the
// status and banner texts of a failed stop. GUI thread only.
#pragma once

#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/sessions/LiveTranscriptionSession.h"
#include "app/sessions/TranscriptSaver.h"
#include "app/ui/FolderRevealer.h"
#include "app/ui/SLStore.h"

class QVBoxLayout;

namespace Sayloft {

class LiveRecordingWindowView : public QWidget {
    Q_OBJECT

public:
    using StopSession =
        std::function<void(LiveTranscriptionSession&, LiveTranscriptionSession::Completion)>;

    // What the host gives; absent ones do nothing, or are the desktop's own where noted.
    struct Actions {
        std::function<void()> onClose;                                      // closes the window
        std::function<void(const std::filesystem::path&)> onTranscribeFile; // hands a recording on
        TranscriptSaver::SavePanel savePanel; // none: the modal save dialog over this window
        FolderRevealer::Reveal showInFolder;  // none: the file manager
        StopSession stopSession;              // none: the session's own stop()
        // Whether the user agrees to throw away a recording that could not be saved; none: a
        // question over this window.
        std::function<bool()> confirmDiscard;
    };

    // Children, by object name: "emptyView" without a session; else "header" with "sourceName",
    // "modeTag", "elapsed"; "banner" with "bannerText"; "recordBody" with "audioStatus",
    // "savedIcon", "failedIcon", "recordingNote", "savedNote"; "liveBody" with "transcript";
    // "transcriptActions" and "recordingActions" with "showInFolder", "saveAs", "transcribeNow",
    // "saveRecordingAs" (a recording whose save failed);
    // "bottomBar" with "spinner", "status", "stopButton", "closeButton". The "ticker" timer
    // counts the seconds until the recording ends, when "elapsed" shows the length of its
    // samples.
    LiveRecordingWindowView(SLStore& store, Actions actions, QWidget* parent = nullptr);
    ~LiveRecordingWindowView() override;

    // Whole seconds shown: the recording's own time since its capture began, counted on while the
    // content is on screen and taken up again whenever it comes back; once the recording ended,
    // the length of its samples.
    int elapsed() const { return elapsed_; }
    // "%02d:%02d": minutes (not folded into hours) and seconds.
    static QString elapsedText(int seconds);
    // From a press of Stop until the session's stop() returns.
    bool isStopping() const { return isStopping_; }

    // The Stop button's action on the store's session.
    void stop();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Content;

    bool recordOnly() const { return session_->mode() == RecordingMode::recordOnly; }
    void sessionChanged();
    void build();
    void buildHeader(QVBoxLayout& column, QWidget* root);
    QWidget* buildBanner(QWidget* root);
    QWidget* buildRecordBody(QWidget* root);
    QWidget* buildAudioPanel(QWidget* body, QWidget* root);
    QWidget* buildLiveBody(QWidget* root);
    QWidget* buildTranscriptActions(QWidget* root);
    QWidget* buildRecordingActions(QWidget* root);
    void buildBottomBar(QVBoxLayout& column, QWidget* root);
    void refresh();
    void transcriptChanged();
    void showCapturedDuration();
    void startTicker();
    void stopTicker();
    void closeSession();
    void saveRecordingAs();

    SLStore& store_;
    Actions actions_;
    std::shared_ptr<LiveTranscriptionSession> session_;
    QWidget* shown_ = nullptr;
    std::unique_ptr<Content> content_;
    QTimer* ticker_;
    int elapsed_ = 0;
    bool isStopping_ = false;
    bool focusGiven_ = false; // to the finished window's main button
};

} // namespace Sayloft
