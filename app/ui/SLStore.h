// The one store through which the tray controller, the capture panel and the windows share the
// running sessions and the user's settings, kept in the user's settings file
// (~/.config/sayloft/sayloft.conf, or the regular file a link there leads to; see SettingsFile
// for how every read takes it). Used on the GUI thread only. A value of the wrong type in the
// file reads as if it were absent. Each write of a session emits its signal, changed or not. A
// file refused at the start, and the first setting that cannot be saved, say why on standard
// error and in the trace log; what cannot be saved is kept for the launch and written with the
// next setting saved once the file can be written again.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <utility>

#include "app/sessions/AudioSaver.h"
#include "app/sessions/FileTranscriptionSession.h"
#include "app/sessions/LiveTranscriptionSession.h"
#include "app/ui/CaptureMode.h"
#include "app/ui/SettingsFile.h"
#include "app/values/RecordingChoices.h"

namespace Sayloft {

// The transcripts that would leave with the program and that a quit writes to a file instead: a
// finished one that the clipboard alone holds, and what a live take that an end of the process
// cut short had transcribed.
enum class QuitTranscript { clipboard, liveTake };

class SLStore : public QObject {
    Q_OBJECT

public:
    // The process's store, made on first use.
    static SLStore& shared();

    SLStore();

    // The live or record-only session the live window shows, from its successful start until
    // that window closes or the recording is handed on for transcription.
    const std::shared_ptr<LiveTranscriptionSession>& activeSession() const {
        return activeSession_;
    }
    void setActiveSession(std::shared_ptr<LiveTranscriptionSession> session);

    // The file transcription the file window shows, until that window closes.
    const std::shared_ptr<FileTranscriptionSession>& activeFileTranscription() const {
        return activeFileTranscription_;
    }
    void setActiveFileTranscription(std::shared_ptr<FileTranscriptionSession> session);

    // The live or record-only session whose start is under way, from the capture panel's start
    // until that start ends, whether or not the panel is still open; the store holds it so that
    // the start completes and no second one begins meanwhile. Not observed.
    const std::shared_ptr<LiveTranscriptionSession>& startingSession() const {
        return startingSession_;
    }
    void setStartingSession(std::shared_ptr<LiveTranscriptionSession> session) {
        startingSession_ = std::move(session);
    }

    // What the recovery at this start did (see AudioSaver::recoverLeftovers) that the capture
    // panel has not told of yet; taking it empties it. Not observed.
    AudioSaver::Recovery takeRecovery() { return std::exchange(recovery_, {}); }
    void setRecovery(AudioSaver::Recovery recovery) { recovery_ = std::move(recovery); }

    // The transcript of that kind that a quit wrote to a file, kept for the capture panel of a
    // later start to tell where it is, as the settings file holds it now; taking it removes it.
    std::optional<std::filesystem::path> takeTranscriptSavedAtQuit(QuitTranscript kind);
    void setTranscriptSavedAtQuit(QuitTranscript kind, const std::filesystem::path& file);
    // Why a quit could not write such a transcript, kept and taken likewise.
    std::optional<QString> takeTranscriptLostAtQuit(QuitTranscript kind);
    void setTranscriptLostAtQuit(QuitTranscript kind, const QString& reason);

    // Whether onboarding was completed; false when absent. Never reset.
    bool hasCompletedOnboarding() const;
    void setHasCompletedOnboarding(bool completed);

    // The mode last started; live when absent or not a mode's raw value.
    CaptureMode lastCaptureMode() const;
    void setLastCaptureMode(CaptureMode mode);

    // The model choice: base when absent, small for any text that names no model. Stored by its
    // raw value.
    WhisperModel defaultModel() const;
    void setDefaultModel(WhisperModel model);

    // Whether finished transcripts also go to a file; false when absent.
    bool saveTranscriptsToFile() const;
    void setSaveTranscriptsToFile(bool save);

    // Whether the user dismissed the update offer of exactly that version text; false when
    // absent. Each version text has a key of its own (see updateDismissedKey).
    bool isUpdateDismissed(const QString& version) const;
    void setUpdateDismissed(const QString& version);

    // "update_dismissed_" + the version, with "%", "/" and "\" written as %25, %2F and %5C so
    // that every version text names one key of its own at the top level.
    static QString updateDismissedKey(const QString& version);

signals:
    void activeSessionChanged();
    void activeFileTranscriptionChanged();

private:
    bool boolValue(const QString& key) const;
    // The text under the key, which is removed; nothing when there was none.
    std::optional<QString> takeText(const QString& key);
    void setValue(const QString& key, const QVariant& value);

    std::shared_ptr<LiveTranscriptionSession> activeSession_;
    std::shared_ptr<FileTranscriptionSession> activeFileTranscription_;
    std::shared_ptr<LiveTranscriptionSession> startingSession_;
    AudioSaver::Recovery recovery_;
    SettingsFile defaults_;
    // Whether a write that could not be saved was reported: once, as the process has one store.
    bool unsavedReported_ = false;
};

} // namespace Sayloft
