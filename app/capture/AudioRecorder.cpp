#include "app/capture/AudioRecorder.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "app/capture/AudioError.h"
#include "app/capture/Trace.h"
#include "platform/audio/SoundServer.h"
#include "platform/sys/System.h"

namespace Sayloft {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t blockFrames = 4096;
constexpr const char* clientName = "Sayloft";

// A running capture: the connection and its record stream, which ends first.
struct Capture {
    std::unique_ptr<Platform::SoundServer> server;
    std::unique_ptr<Platform::RecordStream> stream;
};

} // namespace

// The recorder's state, shared with the capture's handler, which holds it weakly: a block that
// arrives after the recorder was released goes nowhere.
struct AudioRecorder::Core {
    const Options options;
    mutable std::mutex mutex;
    std::unique_ptr<Capture> capture; // present exactly while capturing
    bool starting = false;
    std::vector<float> samples;
    double recordedSampleRate = 44100;
    std::optional<Clock::time_point> startTime;
    bool bufferSamples = true;
    bool bufferFull = false;
    SampleSink sampleSink;
    std::size_t lastTraceCount = 0;
    std::uint64_t generation = 0; // of the capture whose blocks are taken

    explicit Core(Options options) : options(options) {}

    // Takes the block unless it comes from a capture that has ended (none: from anywhere).
    void append(std::vector<float> block, std::optional<std::uint64_t> from) {
        SampleSink sink;
        std::optional<std::string> progress;
        bool filled = false;
        {
            std::lock_guard lock(mutex);
            if (from && *from != generation)
                return;
            if (bufferSamples) {
                const std::size_t room = options.maxBufferedSamples - samples.size();
                const std::size_t kept = std::min(room, block.size());
                samples.insert(samples.end(), block.begin(),
                               block.begin() + static_cast<std::ptrdiff_t>(kept));
                filled = kept < block.size() && !bufferFull;
                bufferFull = bufferFull || filled;
            }
            sink = sampleSink;
            const std::size_t count = samples.size();
            const auto minute = static_cast<std::size_t>(recordedSampleRate * 60);
            if (recordedSampleRate > 0 && count > lastTraceCount &&
                count - lastTraceCount >= minute) {
                lastTraceCount = count;
                progress = line("%.0fs buffered, %zu samples", count);
            }
        }
        if (sink)
            sink(block);
        if (progress)
            Trace::log(*progress);
        if (filled)
            Trace::log(line("buffer full at %.0fs, %zu samples: later audio is not kept",
                            options.maxBufferedSamples));
    }

    // "mic capture — " and the figures of the buffered count, then the memory figure.
    std::string line(const char* format, std::size_t count) const {
        char figures[160];
        std::snprintf(figures, sizeof figures, format,
                      static_cast<double>(count) / recordedSampleRate, count);
        char memory[64];
        std::snprintf(memory, sizeof memory, ", mem=%.0fMB", Platform::residentMemoryMiB());
        return std::string("mic capture \u2014 ") + figures + memory;
    }
};

AudioRecorder::AudioRecorder(Options options) : core_(std::make_shared<Core>(options)) {}

AudioRecorder::AudioRecorder() : AudioRecorder(Options{}) {}

AudioRecorder::~AudioRecorder() {
    std::unique_ptr<Capture> capture;
    {
        std::lock_guard lock(core_->mutex);
        capture = std::move(core_->capture);
    }
    // Ends here, outside the lock, which a block being handed over may be waiting for.
}

bool AudioRecorder::isCapturing() const {
    std::lock_guard lock(core_->mutex);
    return core_->capture != nullptr;
}

double AudioRecorder::sampleRate() const {
    std::lock_guard lock(core_->mutex);
    return core_->recordedSampleRate;
}

bool AudioRecorder::bufferSamples() const {
    std::lock_guard lock(core_->mutex);
    return core_->bufferSamples;
}

std::size_t AudioRecorder::bufferedSampleCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->samples.size();
}

std::size_t AudioRecorder::lastTraceCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->lastTraceCount;
}

void AudioRecorder::setSampleSink(SampleSink sink) {
    std::lock_guard lock(core_->mutex);
    core_->sampleSink = std::move(sink);
}

void AudioRecorder::start(bool bufferSamples) {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->capture || core_->starting)
            return;
        core_->starting = true;
        core_->bufferSamples = bufferSamples;
        ++core_->generation;
    }
    auto capture = std::make_unique<Capture>();
    std::uint64_t generation = 0;
    try {
        capture->server = std::make_unique<Platform::SoundServer>(clientName);
        const auto source = capture->server->source(std::nullopt);
        if (!source)
            throw Platform::SoundServerError("The sound server has no default source");
        {
            std::lock_guard lock(core_->mutex);
            core_->recordedSampleRate = source->format.sampleRate;
            generation = core_->generation;
            core_->samples = {};
            core_->bufferFull = false;
        }
        capture->stream =
            capture->server->record(*source, blockFrames,
                                    [weakCore = std::weak_ptr(core_), generation = generation](
                                        std::shared_ptr<Platform::AudioPCMBuffer> buffer) {
                                        if (!buffer->floatChannelData(0))
                                            return;
                                        auto block = mixToMono(*buffer);
                                        if (const auto core = weakCore.lock())
                                            core->append(std::move(block), generation);
                                    });
    } catch (...) {
        std::lock_guard lock(core_->mutex);
        core_->starting = false;
        throw;
    }
    std::lock_guard lock(core_->mutex);
    core_->capture = std::move(capture);
    core_->startTime = Clock::now();
    core_->starting = false;
}

CapturedRecording AudioRecorder::stop() {
    std::unique_ptr<Capture> capture;
    std::vector<float> samples;
    CapturedRecording recording;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->capture || !core_->startTime)
            throw AudioError::notRecording();
        capture = std::move(core_->capture);
        recording.duration =
            std::chrono::duration<double>(Clock::now() - *core_->startTime).count();
        recording.sampleRate = core_->recordedSampleRate;
        samples = std::move(core_->samples);
        core_->samples = {};
        core_->startTime.reset();
        ++core_->generation;
    }
    capture.reset();
    recording.wavData = makeWAVData(samples, recording.sampleRate, 1);
    return recording;
}

void AudioRecorder::appendSamples(std::vector<float> block) {
    core_->append(std::move(block), std::nullopt);
}

std::vector<float> AudioRecorder::mixToMono(const Platform::AudioPCMBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = buffer.format().channelCount;
    std::vector<float> mono(frames, 0.0f);
    for (std::uint32_t c = 0; c < channels; ++c) {
        const float* samples = buffer.floatChannelData(c);
        for (std::uint32_t i = 0; i < frames; ++i)
            mono[i] += samples[i];
    }
    if (channels >= 2) {
        const auto count = static_cast<float>(channels);
        for (float& sample : mono)
            sample /= count;
    }
    return mono;
}

} // namespace Sayloft
