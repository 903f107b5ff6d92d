// The object behind one recording: live (speech chunks transcribed while the user speaks, the
// joined text delivered when the user stops) or record only (the audio saved as a WAV file when
// the user stops). Lives on the GUI thread and is used there only; each observed field emits its
// change signal when, and only when, its value changes. Made with std::make_shared: the work it
// posts holds it weakly, so a dropped session stops reacting.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/engine/WhisperEngine.h"
#include "app/sessions/Pasteboard.h"
#include "app/values/RecordingChoices.h"

namespace Sayloft {

class SystemAudioCoordinator;

class LiveTranscriptionSession : public QObject,
                                 public std::enable_shared_from_this<LiveTranscriptionSession> {
    Q_OBJECT

public:
    // What the session reaches; each absent one is the process's own.
    struct Services {
        WhisperEngine* engine = nullptr;               // WhisperEngine::shared()
        SystemAudioCoordinator* coordinator = nullptr; // SystemAudioCoordinator::shared()
        std::shared_ptr<Pasteboard> pasteboard;        // none: nothing is copied
    };

    // Runs on the GUI thread once the asynchronous call ended: no error, or the one it failed
    // with. Not called when the session was dropped before that.
    using Completion = std::function<void(std::exception_ptr error)>;

    LiveTranscriptionSession(LiveCaptureConfig config, RecordingMode mode);
    LiveTranscriptionSession(LiveCaptureConfig config, RecordingMode mode, Services services);
    ~LiveTranscriptionSession() override;

    // Starts capture (and in live mode the engine first) off the GUI thread. Called once.
    void start(Completion done);
    // Ends the session: stops capture, then delivers the transcript or saves the recording.
    // A second call while one is running returns at once without calling `done`.
    void stop(Completion done);

    const LiveCaptureConfig& config() const { return config_; }
    RecordingMode mode() const { return mode_; }

    const QString& statusMessage() const { return statusMessage_; }
    const std::optional<WhisperServer::StartupPhase>& startupPhase() const { return startupPhase_; }
    const std::optional<QString>& chunkError() const { return chunkError_; }
    const QString& liveTranscript() const { return liveTranscript_; }
    const std::optional<QString>& finalTranscript() const { return finalTranscript_; }
    const std::optional<std::filesystem::path>& savedFileURL() const { return savedFileURL_; }
    const std::optional<std::filesystem::path>& savedAudioURL() const { return savedAudioURL_; }
    bool didFinish() const { return didFinish_; }

    // The live window writes these two when a stop fails.
    void setStatusMessage(const QString& message);
    void setChunkError(const std::optional<QString>& error);

signals:
    void statusMessageChanged();
    void startupPhaseChanged();
    void chunkErrorChanged();
    void liveTranscriptChanged();
    void finalTranscriptChanged();
    void savedFileURLChanged();
    void savedAudioURLChanged();
    void didFinishChanged();

protected:
    void setStartupPhase(const std::optional<WhisperServer::StartupPhase>& phase);
    void setLiveTranscript(const QString& text);
    void setFinalTranscript(const std::optional<QString>& text);
    void setSavedFileURL(const std::optional<std::filesystem::path>& url);
    void setSavedAudioURL(const std::optional<std::filesystem::path>& url);
    void setDidFinish(bool finished);

private:
    const LiveCaptureConfig config_;
    const RecordingMode mode_;
    const Services services_;

    QString statusMessage_;
    std::optional<WhisperServer::StartupPhase> startupPhase_;
    std::optional<QString> chunkError_;
    QString liveTranscript_;
    std::optional<QString> finalTranscript_;
    std::optional<std::filesystem::path> savedFileURL_;
    std::optional<std::filesystem::path> savedAudioURL_;
    bool didFinish_ = false;
};

} // namespace Sayloft
