// Transcribes one audio file in one go and delivers the text like a live session: onto the
// clipboard and, when asked, into a transcript file. Lives on the GUI thread and is used there
// only; the duration and the transcription run off it. Each observed field emits its change
// signal when, and only when, its value changes. Made with std::make_shared.
#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "app/engine/WhisperEngine.h"
#include "app/sessions/Pasteboard.h"
#include "app/values/RecordingChoices.h"

namespace Sayloft {

class FileTranscriptionSession : public QObject,
                                 public std::enable_shared_from_this<FileTranscriptionSession> {
    Q_OBJECT

public:
    // What the session reaches; each absent one is the process's own.
    struct Services {
        std::shared_ptr<Transcriber> transcriber; // WhisperTranscriber(model) on the shared engine
        std::shared_ptr<Pasteboard> pasteboard;   // none: nothing is copied
    };

    FileTranscriptionSession(std::filesystem::path fileURL, WhisperModel model, bool saveToFile);
    FileTranscriptionSession(std::filesystem::path fileURL, WhisperModel model, bool saveToFile,
                             Services services);
    ~FileTranscriptionSession() override;

    // Transcribes and delivers; `done` runs on the GUI thread once the outcome is delivered,
    // unless the session was dropped before. Never fails. Called once.
    void run(std::function<void()> done = {});

    // Seconds: three times the file's duration and at least 120, or 600 when the duration
    // cannot be read or is not positive. Blocks on the file: call it off the GUI thread.
    static double deadline(const std::filesystem::path& fileURL);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    WhisperModel model() const { return model_; }
    bool saveToFile() const { return saveToFile_; }

    const QString& statusMessage() const { return statusMessage_; }
    bool inProgress() const { return inProgress_; }
    const std::optional<QString>& finalTranscript() const { return finalTranscript_; }
    const std::optional<std::filesystem::path>& savedFileURL() const { return savedFileURL_; }
    const std::optional<QString>& failure() const { return failure_; }

signals:
    void statusMessageChanged();
    void inProgressChanged();
    void finalTranscriptChanged();
    void savedFileURLChanged();
    void failureChanged();

protected:
    void setStatusMessage(const QString& message);
    void setInProgress(bool inProgress);
    void setFinalTranscript(const std::optional<QString>& text);
    void setSavedFileURL(const std::optional<std::filesystem::path>& url);
    void setFailure(const std::optional<QString>& failure);

private:
    // How a transcription ended: the trimmed text, or the error's description.
    struct Transcript {
        QString text;
    };
    struct Failure {
        QString description;
    };
    using Outcome = std::variant<Transcript, Failure>;

    // Reads the deadline and has the transcriber transcribe the file, tracing the start and the
    // end; a quit stops it. Runs off the GUI thread.
    static Outcome transcribe(Transcriber& transcriber, const std::filesystem::path& file,
                              WhisperModel model, std::stop_token quitting);
    void deliver(const Transcript& transcript);
    void deliver(const Failure& failure);
    // The delivered transcript's status, as the clipboard and a file hold it.
    void showDelivery();

    const std::filesystem::path fileURL_;
    const WhisperModel model_;
    const bool saveToFile_;
    const Services services_;

    QString statusMessage_ = QStringLiteral("Preparing…");
    bool inProgress_ = true;
    std::optional<QString> finalTranscript_;
    std::optional<std::filesystem::path> savedFileURL_;
    std::optional<QString> failure_;
};

} // namespace Sayloft
