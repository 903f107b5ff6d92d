#include "app/sessions/FileTranscriptionSession.h"

#include <utility>

namespace Sayloft {

namespace {

// Assigns and tells whether the value changed.
template <typename Value>
bool assign(Value& field, const Value& value) {
    if (field == value) {
        return false;
    }
    field = value;
    return true;
}

} // namespace

FileTranscriptionSession::FileTranscriptionSession(std::filesystem::path fileURL,
                                                   WhisperModel model, bool saveToFile)
    : FileTranscriptionSession(std::move(fileURL), model, saveToFile, Services{}) {}

FileTranscriptionSession::FileTranscriptionSession(std::filesystem::path fileURL,
                                                   WhisperModel model, bool saveToFile,
                                                   Services services)
    : fileURL_(std::move(fileURL)), model_(model), saveToFile_(saveToFile),
      services_(std::move(services)) {}

FileTranscriptionSession::~FileTranscriptionSession() = default;

void FileTranscriptionSession::setStatusMessage(const QString& message) {
    if (assign(statusMessage_, message)) {
        emit statusMessageChanged();
    }
}

void FileTranscriptionSession::setInProgress(bool inProgress) {
    if (assign(inProgress_, inProgress)) {
        emit inProgressChanged();
    }
}

void FileTranscriptionSession::setFinalTranscript(const std::optional<QString>& text) {
    if (assign(finalTranscript_, text)) {
        emit finalTranscriptChanged();
    }
}

void FileTranscriptionSession::setSavedFileURL(const std::optional<std::filesystem::path>& url) {
    if (assign(savedFileURL_, url)) {
        emit savedFileURLChanged();
    }
}

void FileTranscriptionSession::setFailure(const std::optional<QString>& failure) {
    if (assign(failure_, failure)) {
        emit failureChanged();
    }
}

} // namespace Sayloft
