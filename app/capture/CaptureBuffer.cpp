/*
 * Keeps one recorder's capture state under a single mutex. start() advances the generation and
 * lets its callback open the stream, restart() empties the buffer from within that callback,
 * append() and notify() drop what carries another generation, and stop() or end() closes the
 * capture and advances the number again. Sinks, trace output, the opening callback and the release
 * of a capture run without the mutex held, on copied or moved values.
 */
#include "app/capture/CaptureBuffer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/capture/Trace.h"
#include "app/capture/WAVEncoding.h"
#include "platform/sys/System.h"

namespace Sayloft {

CaptureBuffer::CaptureBuffer(std::size_t maxBufferedSamples, std::string traceName,
                             double sampleRate)
    : maxBufferedSamples_(maxBufferedSamples), traceName_(std::move(traceName)),
      sampleRate_(sampleRate) {}

bool CaptureBuffer::isCapturing() const {
    std::lock_guard lock(mutex_);
    return capture_ != nullptr;
}

double CaptureBuffer::sampleRate() const {
    std::lock_guard lock(mutex_);
    return sampleRate_;
}

bool CaptureBuffer::bufferSamples() const {
    std::lock_guard lock(mutex_);
    return bufferSamples_;
}

std::size_t CaptureBuffer::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

std::size_t CaptureBuffer::lastTraceCount() const {
    std::lock_guard lock(mutex_);
    return lastTraceCount_;
}

std::optional<std::size_t> CaptureBuffer::countFrom(std::optional<std::uint64_t> from) const {
    std::lock_guard lock(mutex_);
    if (from && *from != generation_)
        return std::nullopt;
    return sampleCount_;
}

void CaptureBuffer::setSampleSink(SampleSink sink) {
    std::lock_guard lock(mutex_);
    sampleSink_ = std::move(sink);
}

void CaptureBuffer::setNoticeSink(NoticeSink sink) {
    std::vector<CaptureNotice> given;
    {
        std::lock_guard lock(mutex_);
        noticeSink_ = sink;
        given = notices_;
    }
    if (sink)
        for (const CaptureNotice notice : given)
            sink(notice);
}

void CaptureBuffer::notify(CaptureNotice notice, std::optional<std::uint64_t> from) {
    NoticeSink sink;
    {
        std::lock_guard lock(mutex_);
        if (from && *from != generation_)
            return;
        // Stored even when no sink is installed, so that setNoticeSink() can replay it to one that
        // comes later in the same capture.
        notices_.push_back(notice);
        sink = noticeSink_;
    }
    if (sink)
        sink(notice);
}

void CaptureBuffer::streamFailed(const std::string& streamName, const std::string& reason,
                                 std::optional<std::uint64_t> from) {
    // The lock is not held from here to notify(), which therefore checks the generation again: a
    // capture stopped in between is traced but gives no notice.
    const auto count = countFrom(from);
    if (!count)
        return;
    char figures[96];
    std::snprintf(figures, sizeof figures, "%.0fs (%zu samples) captured before it died",
                  static_cast<double>(*count) / sampleRate(), *count);
    Trace::log(streamName + " STOPPED mid-recording \u2014 " + reason + " \u2014 " + figures);
    notify(CaptureNotice::streamFailed, from);
}

void CaptureBuffer::start(bool bufferSamples,
                          const std::function<std::unique_ptr<Capture>(std::uint64_t)>& open) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (capture_ || busy_)
            return;
        busy_ = true;
        bufferSamples_ = bufferSamples;
        // Advanced before the stream opens, so blocks that arrive while capture_ is still empty
        // already carry the current number and are taken.
        generation = ++generation_;
    }
    std::unique_ptr<Capture> capture;
    try {
        capture = open(generation);
    } catch (...) {
        std::lock_guard lock(mutex_);
        // Without this, a failed open would make every later start() return at once.
        busy_ = false;
        throw;
    }
    std::lock_guard lock(mutex_);
    capture_ = std::move(capture);
    startTime_ = Clock::now();
    busy_ = false;
}

void CaptureBuffer::restart(double sampleRate) {
    std::lock_guard lock(mutex_);
    sampleRate_ = sampleRate;
    samples_ = {};
    bufferFull_ = false;
    notices_.clear();
    sampleCount_ = 0;
}

std::optional<CapturedRecording> CaptureBuffer::stop(const std::function<void(Capture&)>& ending) {
    std::unique_ptr<Capture> capture;
    {
        std::lock_guard lock(mutex_);
        if (!capture_ || !startTime_)
            return std::nullopt;
        // With capture_ empty a second stop() returns nothing, and busy_ keeps start() out until
        // the samples are collected.
        capture = std::move(capture_);
        busy_ = true;
    }
    if (ending)
        ending(*capture);
    // Blocks handed over until the stream ends are kept; none comes after.
    capture.reset();
    CapturedRecording recording;
    std::vector<float> samples;
    {
        std::lock_guard lock(mutex_);
        recording.duration = std::chrono::duration<double>(Clock::now() - *startTime_).count();
        recording.sampleRate = sampleRate_;
        recording.sampleCount = sampleCount_;
        samples = std::move(samples_);
        samples_ = {};
        startTime_.reset();
        notices_.clear();
        // Advanced only after the stream's release, so its last blocks still matched; whatever
        // carries the old number is dropped from here on.
        ++generation_;
        busy_ = false;
    }
    recording.wavData = makeWAVData(samples, recording.sampleRate, 1);
    return recording;
}

void CaptureBuffer::end() {
    std::unique_ptr<Capture> capture;
    {
        std::lock_guard lock(mutex_);
        capture = std::move(capture_);
        notices_.clear();
        // Unlike in stop(), the number advances before the capture is released, so blocks still on
        // their way are dropped.
        ++generation_;
    }
    // Ends here, outside the lock, which a block being handed over may be waiting for.
}

void CaptureBuffer::append(std::vector<float> block, std::optional<std::uint64_t> from) {
    SampleSink sink;
    std::optional<std::string> progress;
    bool filled = false;
    double rate = 0;
    {
        std::lock_guard lock(mutex_);
        if (from && *from != generation_)
            return;
        sampleCount_ += block.size();
        if (bufferSamples_) {
            // Cannot wrap, since samples_ never grows past the cap. With a cap of 10000 and 8192
            // held, a block of 4096 finds room for 1808: those are kept and filled is set. The
            // next block keeps nothing, but bufferFull_ holds back a second trace.
            const std::size_t room = maxBufferedSamples_ - samples_.size();
            const std::size_t kept = std::min(room, block.size());
            samples_.insert(samples_.end(), block.begin(),
                            block.begin() + static_cast<std::ptrdiff_t>(kept));
            filled = kept < block.size() && !bufferFull_;
            bufferFull_ = bufferFull_ || filled;
        }
        sink = sampleSink_;
        rate = sampleRate_;
        const std::size_t count = samples_.size();
        const auto minute = static_cast<std::size_t>(rate * 60);
        // At 48000 a minute is 2880000 samples, so a trace is due once the buffer holds that many
        // more than at the last one. Comparing the counts first guards the unsigned subtraction,
        // as an emptied buffer can hold fewer than lastTraceCount_.
        if (rate > 0 && count > lastTraceCount_ && count - lastTraceCount_ >= minute) {
            lastTraceCount_ = count;
            progress = line("%.0fs buffered, %zu samples", count, rate);
        }
    }
    // The sink gets the whole block, even where the cap cut what was kept.
    if (sink)
        sink(block);
    if (progress)
        Trace::log(*progress);
    if (filled)
        Trace::log(line("buffer full at %.0fs, %zu samples: later audio is not kept",
                        maxBufferedSamples_, rate));
}

// The format must take a double and then a size_t, in that order: 2880000 samples at 48000 give
// "60s buffered, 2880000 samples".
std::string CaptureBuffer::line(const char* format, std::size_t count, double rate) const {
    char figures[160];
    std::snprintf(figures, sizeof figures, format, static_cast<double>(count) / rate, count);
    char memory[64];
    std::snprintf(memory, sizeof memory, ", mem=%.0fMB", Platform::residentMemoryMiB());
    return traceName_ + " \u2014 " + figures + memory;
}

} // namespace Sayloft
