// What a recorder shares with its capture's handlers: the running capture, the capped sample
// buffer, the sample sink and the trace line per minute of buffered audio. Handlers hold it
// weakly and tag their blocks with the capture they come from, so that a block of an ended
// capture goes nowhere. Every member may be called from any thread; a running capture is ended
// outside the lock, which a block being handed over may be waiting for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/capture/IdleInhibitor.h"
#include "platform/audio/SoundServer.h"

namespace Sayloft {

// What a recorder's stop hands out.
struct CapturedRecording {
    std::vector<std::uint8_t> wavData; // 16-bit mono at sampleRate
    double duration = 0;               // seconds of wall-clock time from start to stop
    double sampleRate = 0;
    std::size_t sampleCount = 0; // samples the capture delivered, kept in wavData or not
};

// What a capture tells its session besides its blocks.
enum class CaptureNotice {
    streamFailed, // the sound server ended the stream: no block comes any more
    appGone,      // no process of the followed application runs: all audio is captured now
    appBack,      // a process of it runs again: its audio alone is captured again
};

class CaptureBuffer {
public:
    // Receives each mono block; runs on the capture's delivery thread and must return quickly.
    using SampleSink = std::function<void(std::span<const float> block)>;
    // Receives each notice of the running capture once, on a thread of the capture; must return
    // quickly.
    using NoticeSink = std::function<void(CaptureNotice notice)>;

    // A running capture; what it holds ends in reverse order, the stream first.
    struct Capture {
        std::unique_ptr<IdleInhibition> inhibition; // none when the capture keeps nothing awake
        std::unique_ptr<Platform::SoundServer> server;
        std::unique_ptr<Platform::RecordStream> stream;
    };

    // Buffering stops at maxBufferedSamples; trace lines begin with traceName ("mic capture").
    CaptureBuffer(std::size_t maxBufferedSamples, std::string traceName, double sampleRate);

    bool isCapturing() const;
    // The rate of the last capture, or the one given at construction.
    double sampleRate() const;
    bool bufferSamples() const;
    std::size_t bufferedSampleCount() const;
    // The buffered count at the last progress trace.
    std::size_t lastTraceCount() const;
    // The count of samples the running capture delivered, buffered or not, or nothing when
    // `from` names a capture that has ended.
    std::optional<std::size_t> countFrom(std::optional<std::uint64_t> from) const;

    // Installs the sink, or removes it with nullptr.
    void setSampleSink(SampleSink sink);
    // Installs the notice sink, or removes it with nullptr; the running capture's notices given
    // before reach it at once.
    void setNoticeSink(NoticeSink sink);
    // Passes the notice on, unless it comes from a capture that has ended (none: from anywhere).
    void notify(CaptureNotice notice, std::optional<std::uint64_t> from);
    // The server ended the stream of that capture (none: of any), named by streamName ("mic
    // stream"): traced with the samples captured until then and noticed, unless it is over.
    void streamFailed(const std::string& streamName, const std::string& reason,
                      std::optional<std::uint64_t> from);

    // Stores the buffering flag and runs `open`, which makes the capture whose blocks are tagged
    // with the number it is given, calling restart() before its stream records. Does nothing
    // while a capture runs, starts or stops. What `open` throws passes on; no capture runs then.
    void start(bool bufferSamples,
               const std::function<std::unique_ptr<Capture>(std::uint64_t)>& open);
    // Empties the buffer for a capture at this rate.
    void restart(double sampleRate);
    // Ends the capture: `ending` runs on it first and must not throw; the capture is released,
    // then the buffered samples are handed out as WAV data. Nothing when no capture runs.
    std::optional<CapturedRecording> stop(const std::function<void(Capture&)>& ending = {});
    // Ends a running capture, keeping nothing of it, for a recorder that is going. The buffer's
    // own release does not end it: that may come on the capture's delivery thread.
    void end();

    // Takes the block unless it comes from a capture that has ended (none: from anywhere):
    // buffered when buffering (up to the cap, which is traced once), passed to the sink, and
    // traced once per minute of buffered audio.
    void append(std::vector<float> block, std::optional<std::uint64_t> from);

    CaptureBuffer(const CaptureBuffer&) = delete;
    CaptureBuffer& operator=(const CaptureBuffer&) = delete;

private:
    using Clock = std::chrono::steady_clock;

    // The trace name, then the figures of the buffered count, then the memory figure.
    std::string line(const char* format, std::size_t count, double rate) const;

    const std::size_t maxBufferedSamples_;
    const std::string traceName_;
    mutable std::mutex mutex_;
    std::unique_ptr<Capture> capture_; // present exactly while capturing
    bool busy_ = false;                // a start or stop runs outside the lock
    std::vector<float> samples_;
    double sampleRate_;
    std::optional<Clock::time_point> startTime_;
    bool bufferSamples_ = true;
    bool bufferFull_ = false;
    SampleSink sampleSink_;
    NoticeSink noticeSink_;
    std::vector<CaptureNotice> notices_; // of the running capture
    std::size_t sampleCount_ = 0;        // delivered by the running capture
    std::size_t lastTraceCount_ = 0;
    std::uint64_t generation_ = 0; // of the capture whose blocks are taken
};

} // namespace Sayloft
