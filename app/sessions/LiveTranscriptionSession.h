// The object behind one recording: live (speech chunks transcribed while the user speaks, the
// joined text delivered when the user stops) or record only (the audio written to a WAV file as
// it is captured, moved among the user's documents when the user stops). Lives on the GUI thread and is used there only; each observed field emits its
// change signal when, and only when, its value changes. The engine, the recorders and the chunk
// transcriptions run on threads of their own. Made with std::make_shared: the work it posts holds
// it weakly, so a dropped session stops reacting.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/engine/WhisperEngine.h"
#include "app/sessions/Pasteboard.h"
#include "app/values/RecordingChoices.h"

namespace Sayloft {

class AudioRecorder;
enum class CaptureNotice;
struct CapturedRecording;
class RecordingFile;
class SystemAudioCoordinator;
class VADChunker;

class LiveTranscriptionSession : public QObject,
                                 public std::enable_shared_from_this<LiveTranscriptionSession> {
    Q_OBJECT

public:
    // What the session reaches; each absent one is the process's own.
    struct Services {
        WhisperEngine* engine = nullptr;               // WhisperEngine::shared()
        SystemAudioCoordinator* coordinator = nullptr; // SystemAudioCoordinator::shared()
        std::shared_ptr<Pasteboard> pasteboard;        // none: nothing is copied
        // How long a stopping live session waits for the chunks still being transcribed.
        std::chrono::milliseconds drainDeadline = std::chrono::seconds(20);
    };

    // Runs on the GUI thread once the asynchronous call ended: no error, or the one it failed
    // with. Not called when the session was dropped before that.
    using Completion = std::function<void(std::exception_ptr error)>;

    LiveTranscriptionSession(LiveCaptureConfig config, RecordingMode mode);
    LiveTranscriptionSession(LiveCaptureConfig config, RecordingMode mode, Services services);
    ~LiveTranscriptionSession() override;

    // Starts capture (and in live mode the engine first) off the GUI thread. Fails with the
    // engine's error (no capture is started then) or the recorder's. Called once.
    void start(Completion done);
    // Ends the session: stops capture, then delivers the transcript or saves the recording. Fails
    // with the recorder's stop error, leaving the session unfinished so that it can be stopped
    // again (stopFailed() tells anyone waiting). A call while one runs, or once the session
    // finished, returns at once without calling `done`.
    void stop(Completion done);
    // Ends the session for a quit that cannot wait for stop(), which failed: a record-only
    // recording, and one whose save failed, stay in the folder of recordings in progress for the
    // next start to recover, marked as kept there (RecordingFile::markKept), which is traced; a
    // live session delivers the text it has.
    void endForQuit();

    // What became of a record-only recording once its capture ended.
    struct SavedRecording {
        std::optional<std::filesystem::path> file; // in the documents folder
        std::filesystem::path recording;           // where it was written; it stays there unsaved
        double duration = 0;                       // seconds of the samples written
        std::uint64_t bytes = 0;
        std::optional<std::string> failure; // why it could not be saved
        std::optional<std::string> lost;    // why audio after some point was not written
    };
    // Closes the recording's file and moves it into the documents folder. Any thread; for a stop,
    // or whatever else ends the capture.
    static SavedRecording saveRecording(RecordingFile& file);
    // Reports the saved recording and finishes the session. GUI thread.
    void finishRecordOnly(const SavedRecording& saved);

    // A stretch of the recording, in seconds from its start, when all audio was recorded in
    // place of the chosen application; one still running at the end has no `to`.
    struct AllAudioStretch {
        double from = 0;
        std::optional<double> to;
    };
    // "All audio was recorded from 0:05 to 0:07 and from 0:12 to 0:20, while AlphaPlayer was not
    // running.": the stretches of a recording `length` seconds long, an open one lasting to its
    // end; one shorter than a second reads "for under a second at 0:12".
    static QString allAudioNote(const std::vector<AllAudioStretch>& stretches, double length,
                                const std::string& app);

    // A record-only recording whose save failed: in the folder of recordings in progress until
    // the user saves it elsewhere or discards it.
    const std::optional<std::filesystem::path>& heldRecording() const { return heldRecording_; }
    // Moves it to the place the user chose, replacing what is there; false when it cannot be,
    // the status then telling why.
    bool saveHeldRecordingAs(const std::filesystem::path& target);
    void discardHeldRecording();

    const LiveCaptureConfig& config() const { return config_; }
    RecordingMode mode() const { return mode_; }

    const QString& statusMessage() const { return statusMessage_; }
    const std::optional<WhisperServer::StartupPhase>& startupPhase() const { return startupPhase_; }
    const std::optional<QString>& chunkError() const { return chunkError_; }
    const QString& liveTranscript() const { return liveTranscript_; }
    const std::optional<QString>& finalTranscript() const { return finalTranscript_; }
    // The final transcript as a file keeps it: followed by the note of the stretches recorded as
    // all audio, when there were any.
    std::optional<QString> transcriptForFile() const;
    // What a file keeps of a live session that has not finished, for an end of the process in
    // which it can neither stop nor hear from its chunks through the GUI thread: the transcript
    // shown, then the words of the chunks that ended since or end by `deadline`, which it waits
    // for, and the note of the stretches recorded as all audio so far. Nothing for a record-only
    // session, a finished one, or one without words. Changes nothing.
    std::optional<QString> transcriptAtExit(std::chrono::steady_clock::time_point deadline) const;
    const std::optional<std::filesystem::path>& savedFileURL() const { return savedFileURL_; }
    const std::optional<std::filesystem::path>& savedAudioURL() const { return savedAudioURL_; }
    bool didFinish() const { return didFinish_; }
    // What the capture records in place of the chosen application: set from the moment it turns
    // to all audio, while no process of the application runs, until the application is back.
    // Once the capture ended, the stretches it recorded all audio, when there were any.
    const std::optional<QString>& sourceNote() const { return sourceNote_; }
    // When the capture began, from its successful start on: the recording's own clock.
    const std::optional<std::chrono::steady_clock::time_point>& recordingStarted() const {
        return recordingStarted_;
    }
    // The length of the samples the capture kept, in seconds, from the moment it ended, whatever
    // ended it.
    const std::optional<double>& capturedDuration() const { return capturedDuration_; }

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
    void sourceNoteChanged();
    void capturedDurationChanged();
    void heldRecordingChanged();
    // A stop failed; the session is unfinished and may be stopped again.
    void stopFailed();

protected:
    void setStartupPhase(const std::optional<WhisperServer::StartupPhase>& phase);
    void setLiveTranscript(const QString& text);
    void setFinalTranscript(const std::optional<QString>& text);
    void setSavedFileURL(const std::optional<std::filesystem::path>& url);
    void setSavedAudioURL(const std::optional<std::filesystem::path>& url);
    void setDidFinish(bool finished);
    void setSourceNote(const std::optional<QString>& note);
    void setCapturedDuration(const std::optional<double>& duration);

    // A chunk the chunker cut (WAV data): transcribed when admitted, at most four at a time.
    void admitChunk(std::vector<std::uint8_t> wavData);
    // The rate of the chunker made at start; nothing before that and once finished.
    std::optional<double> chunkerSampleRate() const;
    // Chunks admitted whose transcription has not completed.
    std::int64_t pendingChunks() const { return pendingChunks_; }

private:
    using WeakSelf = std::weak_ptr<LiveTranscriptionSession>;
    class ChunkWords;

    WhisperEngine& engine() const;
    SystemAudioCoordinator& coordinator() const;

    void startCapture(Completion done);
    void watchCapture();
    // `at`: when the capture told it, on its own thread.
    void captureNoticed(CaptureNotice notice, std::chrono::steady_clock::time_point at);
    void listen(double sampleRate);
    void captureStopped(const CapturedRecording& recording, Completion done);
    void finishLive(Completion done);
    void endDrain();
    void deliver(const QString& text);
    // The delivered transcript's status, as the clipboard and a file hold it.
    void showDelivery();
    // Seconds from the capture's start to `at`; 0 before.
    double secondsRecorded(std::chrono::steady_clock::time_point at) const;
    // Turns the source note into the note of the stretches recorded as all audio, if any.
    void noteAllAudio(double length);
    // The note of the stretches of a recording `length` seconds long recorded as all audio;
    // nothing when there were none.
    std::optional<QString> allAudioNote(double length) const;

    void chunkTranscribed(const QString& text);
    void chunkLost(const QString& reason);
    void recordChunkFailure(const QString& message);
    void chunkCompleted(std::int64_t id);
    void appendTranscript(const QString& text);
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
    std::optional<QString> sourceNote_;
    std::optional<std::chrono::steady_clock::time_point> recordingStarted_;
    std::vector<AllAudioStretch> allAudio_;
    std::optional<double> capturedDuration_;

    std::shared_ptr<WhisperServer> server_;
    std::shared_ptr<VADChunker> chunker_;
    std::shared_ptr<AudioRecorder> micRecorder_;
    std::shared_ptr<RecordingFile> recordingFile_; // record only: from its start until saved
    std::optional<std::filesystem::path> heldRecording_;
    double heldDuration_ = 0;
    std::optional<QString> lostChunks_; // why the first chunk that never reached the engine
    bool capturingSystemAudio_ = false; // from a successful start to a successful stop
    std::int64_t pendingChunks_ = 0;
    std::int64_t consecutiveChunkFailures_ = 0;
    std::map<std::int64_t, std::stop_source> chunkTasks_; // by chunk id, in admission order
    const std::shared_ptr<ChunkWords> chunkWords_;
    std::int64_t nextChunkID_ = 0;
    bool isFinishing_ = false; // no chunk admitted, no failure counted
    bool isStopping_ = false;  // from a stop's first step until it fails or the session finished
    Completion drainDone_;     // while a stopping live session waits for its chunks
    bool isDraining_ = false;
    bool captureFailed_ = false; // the capture's stream failed, which stopped the session
    // Shown in the banner once the session finished after its capture failed.
    std::optional<QString> captureEndNote_;
};

} // namespace Sayloft
