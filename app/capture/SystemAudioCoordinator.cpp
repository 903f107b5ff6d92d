/*
 * Lets one system-audio recorder at a time be started, given sinks and stopped. The mutex guards
 * only the held pointer and the busy flag. Starting and stopping claim the flag under the lock,
 * call the recorder with the lock released, then lock again to record the outcome.
 */
#include "app/capture/SystemAudioCoordinator.h"

#include <utility>

#include "app/capture/AudioError.h"
#include "app/values/WhisperError.h"

namespace Sayloft {

SystemAudioCoordinator::SystemAudioCoordinator(SystemAudioRecorder::Options options)
    : options_(std::move(options)) {}

SystemAudioCoordinator& SystemAudioCoordinator::shared() {
    // Never destroyed, so a thread still using it while the process exits meets no dead object.
    static auto* const instance = new SystemAudioCoordinator();
    return *instance;
}

bool SystemAudioCoordinator::isRecording() const {
    std::lock_guard lock(mutex_);
    return recorder_ != nullptr;
}

void SystemAudioCoordinator::start(const std::optional<AppAudioSource>& source, bool bufferSamples,
                                   SystemAudioRecorder::SampleSink sink) {
    {
        std::lock_guard lock(mutex_);
        // The flag covers the time when a first start still runs and no recorder is held yet.
        if (recorder_ || busy_)
            throw WhisperError::failed("A recording is already running.");
        busy_ = true;
    }
    auto recorder = std::make_shared<SystemAudioRecorder>(options_);
    if (sink)
        recorder->setSampleSink(std::move(sink));
    try {
        recorder->start(source, bufferSamples);
    } catch (...) {
        std::lock_guard lock(mutex_);
        busy_ = false;
        throw;
    }
    std::lock_guard lock(mutex_);
    recorder_ = std::move(recorder);
    busy_ = false;
}

void SystemAudioCoordinator::setSampleSink(SystemAudioRecorder::SampleSink sink) {
    std::shared_ptr<SystemAudioRecorder> recorder;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps the recorder alive if a stop lets go of it before the sink is
        // installed. During a start nothing is held yet, so the sink is dropped.
        recorder = recorder_;
    }
    if (recorder)
        recorder->setSampleSink(std::move(sink));
}

void SystemAudioCoordinator::setNoticeSink(SystemAudioRecorder::NoticeSink sink) {
    std::shared_ptr<SystemAudioRecorder> recorder;
    {
        std::lock_guard lock(mutex_);
        recorder = recorder_;
    }
    if (recorder)
        recorder->setNoticeSink(std::move(sink));
}

CapturedRecording SystemAudioCoordinator::stop() {
    std::shared_ptr<SystemAudioRecorder> recorder;
    {
        std::lock_guard lock(mutex_);
        // A second stop during a running one is refused here too.
        if (!recorder_ || busy_)
            throw AudioError::notRecording();
        recorder = recorder_;
        busy_ = true;
    }
    CapturedRecording recording;
    try {
        recording = recorder->stop();
    } catch (...) {
        std::lock_guard lock(mutex_);
        // Only the flag is cleared, so stopping can be tried again.
        busy_ = false;
        throw;
    }
    std::lock_guard lock(mutex_);
    recorder_.reset();
    busy_ = false;
    return recording;
}

} // namespace Sayloft
