#include "app/sessions/LiveTranscriptionSession.h"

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

LiveTranscriptionSession::LiveTranscriptionSession(LiveCaptureConfig config, RecordingMode mode)
    : LiveTranscriptionSession(std::move(config), mode, Services{}) {}

LiveTranscriptionSession::LiveTranscriptionSession(LiveCaptureConfig config, RecordingMode mode,
                                                   Services services)
    : config_(std::move(config)), mode_(mode), services_(std::move(services)) {
    if (mode_ == RecordingMode::live) {
        startupPhase_ = WhisperServer::StartupPhase::importing;
    }
}

LiveTranscriptionSession::~LiveTranscriptionSession() = default;

void LiveTranscriptionSession::setStatusMessage(const QString& message) {
    if (assign(statusMessage_, message)) {
        emit statusMessageChanged();
    }
}

void LiveTranscriptionSession::setChunkError(const std::optional<QString>& error) {
    if (assign(chunkError_, error)) {
        emit chunkErrorChanged();
    }
}

void LiveTranscriptionSession::setStartupPhase(
    const std::optional<WhisperServer::StartupPhase>& phase) {
    if (assign(startupPhase_, phase)) {
        emit startupPhaseChanged();
    }
}

void LiveTranscriptionSession::setLiveTranscript(const QString& text) {
    if (assign(liveTranscript_, text)) {
        emit liveTranscriptChanged();
    }
}

void LiveTranscriptionSession::setFinalTranscript(const std::optional<QString>& text) {
    if (assign(finalTranscript_, text)) {
        emit finalTranscriptChanged();
    }
}

void LiveTranscriptionSession::setSavedFileURL(const std::optional<std::filesystem::path>& url) {
    if (assign(savedFileURL_, url)) {
        emit savedFileURLChanged();
    }
}

void LiveTranscriptionSession::setSavedAudioURL(const std::optional<std::filesystem::path>& url) {
    if (assign(savedAudioURL_, url)) {
        emit savedAudioURLChanged();
    }
}

void LiveTranscriptionSession::setDidFinish(bool finished) {
    if (assign(didFinish_, finished)) {
        emit didFinishChanged();
    }
}

} // namespace Sayloft
