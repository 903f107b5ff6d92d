// Records what other programs play, at 48000 Hz mono float: all of it (the monitor of the sound
// server's default sink) or one application's (every playback stream of it, mixed, while it runs).
// Keeps
// the samples for a recording file when asked to and passes each block to a sample sink, as the
// microphone recorder does, and keeps the session from going idle while it captures. Every
// member may be called from any thread; blocks arrive on the capture's own delivery thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/CaptureBuffer.h"
#include "app/capture/IdleInhibitor.h"
#include "app/capture/WAVEncoding.h"
#include "app/values/RecordingChoices.h"
#include "platform/audio/SoundServer.h"

namespace Sayloft {

class SystemAudioRecorder {
public:
    using SampleSink = CaptureBuffer::SampleSink;
    using NoticeSink = CaptureBuffer::NoticeSink;

    static constexpr double sampleRate = 48000;

    struct Options {
        // Buffering stops here, the most one WAV file holds; capture and sink go on.
        std::size_t maxBufferedSamples = maxWAVSampleCount;
        std::shared_ptr<IdleInhibitor> inhibitor = IdleInhibitor::standard();
    };

    explicit SystemAudioRecorder(Options options);
    SystemAudioRecorder();
    // Ends a capture still running, and its idle inhibition; no block arrives afterwards.
    ~SystemAudioRecorder();

    bool isCapturing() const;
    bool bufferSamples() const;
    std::size_t bufferedSampleCount() const;
    // The buffered count at the last progress trace.
    std::size_t lastTraceCount() const;

    // Installs the sink, or removes it with nullptr.
    void setSampleSink(SampleSink sink);
    // Installs the notice sink, or removes it with nullptr: told when the server ends the
    // capture's stream, and when a followed application is gone or back.
    void setNoticeSink(NoticeSink sink);

    // Empties the buffer and captures the application the source names, silence while it plays
    // nothing; all audio when there is no source or it is the all-apps entry, and while no
    // process of the application runs (noticed as appGone, and its return as appBack). Does
    // nothing while a capture runs, starts or stops. Throws SystemAudioError::permissionDenied when the server
    // does not answer or has no default sink, Platform::SoundServerError when it refuses the
    // stream; the recorder then stays idle and holds no inhibition.
    void start(const std::optional<AppAudioSource>& source, bool bufferSamples);
    // Ends the capture and hands out what was buffered as 48000 Hz WAV data, also when the
    // server no longer answers (traced). Throws SystemAudioError::notRecording when idle.
    CapturedRecording stop();

    // One mono block, as the capture hands it over: buffered when buffering (up to the cap),
    // passed to the sink, and traced once per minute of buffered audio.
    void appendSamples(std::vector<float> block);
    // The server ended the stream: traced and noticed; the recorder stays capturing until
    // stopped, and its stop hands out what came before.
    void noteStreamStopped(const std::string& reason);

    // The all-apps entry, then every application now playing, sorted by name for people.
    // Throws SystemAudioError::permissionDenied when the server cannot be asked.
    static std::vector<AppAudioSource> listApps();
    // The list made from the playback streams the server reports: one entry per application,
    // named by its client, with an id unique in the list; nameless clients are left out.
    static std::vector<AppAudioSource>
    appsFrom(const std::vector<Platform::PlaybackStream>& streams);

    SystemAudioRecorder(const SystemAudioRecorder&) = delete;
    SystemAudioRecorder& operator=(const SystemAudioRecorder&) = delete;

private:
    const std::shared_ptr<IdleInhibitor> inhibitor_;
    std::shared_ptr<CaptureBuffer> buffer_;
};

} // namespace Sayloft
