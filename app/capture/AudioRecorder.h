// Records the sound server's default source at its own rate and channel count, mixes every
// block of about 4096 frames to mono, keeps the samples for a recording file when asked to, and
// passes each block to a sample sink. Every member may be called from any thread; the blocks
// are handed over one at a time on the capture's own delivery thread, which never waits for the
// sound server's event thread nor makes it wait.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "app/capture/CaptureBuffer.h"
#include "app/capture/WAVEncoding.h"
#include "platform/audio/AudioPCMBuffer.h"

namespace Sayloft {

class AudioRecorder {
public:
    using SampleSink = CaptureBuffer::SampleSink;
    using NoticeSink = CaptureBuffer::NoticeSink;

    struct Options {
        // Buffering stops here, the most one WAV file holds; capture and sink go on.
        std::size_t maxBufferedSamples = maxWAVSampleCount;
    };

    explicit AudioRecorder(Options options);
    AudioRecorder();
    // Ends a capture still running; no block reaches the recorder or its sink afterwards.
    ~AudioRecorder();

    // Whether a capture runs.
    bool isCapturing() const;
    // The source's rate found by the last start; 44100 before the first.
    double sampleRate() const;
    bool bufferSamples() const;
    std::size_t bufferedSampleCount() const;
    // The buffered count at the last progress trace.
    std::size_t lastTraceCount() const;

    // Installs the sink, or removes it with nullptr; blocks captured before are not passed on.
    void setSampleSink(SampleSink sink);
    // Installs the notice sink, or removes it with nullptr: told when the server ends the
    // capture's stream (traced too), after which no block comes.
    void setNoticeSink(NoticeSink sink);

    // Empties the buffer and records the default source, keeping its samples when asked to.
    // Does nothing while a capture runs, starts or stops. Throws Platform::SoundServerError when the
    // server does not answer (within its connect deadline) or refuses the capture; the recorder
    // then stays idle.
    void start(bool bufferSamples);
    // Ends the capture and hands out what was buffered, as WAV data at the capture's rate.
    // Throws AudioError::notRecording when no capture runs.
    CapturedRecording stop();

    // One mono block, as the capture hands it over: buffered when buffering, passed to the sink,
    // and traced once per minute of buffered audio.
    void appendSamples(std::vector<float> block);

    // The mean of the float buffer's channels, frame by frame; a single channel unchanged.
    static std::vector<float> mixToMono(const Platform::AudioPCMBuffer& buffer);

    // Whether the sound server answers within its connect deadline, which is all the permission
    // to record there is; returns within that deadline.
    static bool serverAnswers();

    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

private:
    std::shared_ptr<CaptureBuffer> buffer_;
};

} // namespace Sayloft
