// The process-wide holder of the running system-audio recorder, through which a recording
// session starts, feeds and stops system-audio capture; one recording at a time. Every member
// may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "app/capture/SystemAudioRecorder.h"

namespace Sayloft {

class SystemAudioCoordinator {
public:
    explicit SystemAudioCoordinator(SystemAudioRecorder::Options options = {});

    // The instance of the process, made on first use and never released.
    static SystemAudioCoordinator& shared();

    // Whether it holds a recorder: from a successful start to a successful stop.
    bool isRecording() const;

    // Starts a new recorder and holds it, with the sink (when given) from its first block on.
    // Throws WhisperError::failed("A recording is already running.") while one is held or
    // starting, which goes on untouched; the recorder's own errors otherwise, holding nothing then.
    void start(const std::optional<AppAudioSource>& source, bool bufferSamples,
               SystemAudioRecorder::SampleSink sink = {});
    // Installs the sink on the held recorder; nothing when none is held.
    void setSampleSink(SystemAudioRecorder::SampleSink sink);
    // Installs the notice sink on the held recorder; nothing when none is held.
    void setNoticeSink(SystemAudioRecorder::NoticeSink sink);
    // Stops the held recorder, releases it and hands out its recording. Throws
    // AudioError::notRecording when none is held; a failed stop keeps holding it.
    CapturedRecording stop();

    SystemAudioCoordinator(const SystemAudioCoordinator&) = delete;
    SystemAudioCoordinator& operator=(const SystemAudioCoordinator&) = delete;

private:
    const SystemAudioRecorder::Options options_;
    mutable std::mutex mutex_;
    std::shared_ptr<SystemAudioRecorder> recorder_;
    bool busy_ = false; // a start or stop runs outside the lock
};

} // namespace Sayloft
