/*
 * Ties the sound server's default source to a shared CaptureBuffer, which holds all the state.
 * start() opens the server and stream inside a callback that the buffer runs; each block then goes
 * through mixToMono() into append(), tagged with the capture's generation. stop() takes the
 * recording out of the buffer and turns an absent one into an exception.
 */
#include "app/capture/AudioRecorder.h"

#include <utility>

#include "app/capture/AudioError.h"
#include "platform/audio/SoundServer.h"

namespace Sayloft {
namespace {

constexpr std::uint32_t blockFrames = 4096;
constexpr const char* clientName = "Sayloft";

} // namespace

AudioRecorder::AudioRecorder(Options options)
    : buffer_(std::make_shared<CaptureBuffer>(options.maxBufferedSamples, "mic capture", 44100)) {}

AudioRecorder::AudioRecorder() : AudioRecorder(Options{}) {}

AudioRecorder::~AudioRecorder() {
    buffer_->end();
}

bool AudioRecorder::isCapturing() const {
    return buffer_->isCapturing();
}

double AudioRecorder::sampleRate() const {
    return buffer_->sampleRate();
}

bool AudioRecorder::bufferSamples() const {
    return buffer_->bufferSamples();
}

std::size_t AudioRecorder::bufferedSampleCount() const {
    return buffer_->bufferedSampleCount();
}

std::size_t AudioRecorder::lastTraceCount() const {
    return buffer_->lastTraceCount();
}

void AudioRecorder::setSampleSink(SampleSink sink) {
    buffer_->setSampleSink(std::move(sink));
}

void AudioRecorder::setNoticeSink(NoticeSink sink) {
    buffer_->setNoticeSink(std::move(sink));
}

void AudioRecorder::start(bool bufferSamples) {
    buffer_->start(bufferSamples, [this](std::uint64_t generation) {
        auto capture = std::make_unique<CaptureBuffer::Capture>();
        capture->server = std::make_unique<Platform::SoundServer>(clientName);
        const auto source = capture->server->source(std::nullopt);
        if (!source)
            throw Platform::SoundServerError("The sound server has no default source");
        // This comes before record(), since a block delivered early must neither be wiped nor be
        // measured at the old rate.
        buffer_->restart(source->format.sampleRate);
        // The buffer owns the capture, which owns the stream and its handlers; a strong reference
        // here would close that cycle and keep the buffer alive.
        const std::weak_ptr<CaptureBuffer> weakBuffer = buffer_;
        Platform::RecordOptions options;
        options.onEnd = [weakBuffer, generation](const std::string& reason) {
            if (const auto buffer = weakBuffer.lock())
                buffer->streamFailed("mic stream", reason, generation);
        };
        capture->stream = capture->server->record(
            *source, blockFrames,
            [weakBuffer, generation](std::shared_ptr<Platform::AudioPCMBuffer> block) {
                if (!block->floatChannelData(0))
                    return;
                auto mono = mixToMono(*block);
                if (const auto buffer = weakBuffer.lock())
                    buffer->append(std::move(mono), generation);
            },
            std::move(options));
        return capture;
    });
}

CapturedRecording AudioRecorder::stop() {
    auto recording = buffer_->stop();
    if (!recording)
        throw AudioError::notRecording();
    return std::move(*recording);
}

void AudioRecorder::appendSamples(std::vector<float> block) {
    // No generation is given, so the buffer takes the block whether or not a capture runs.
    buffer_->append(std::move(block), std::nullopt);
}

bool AudioRecorder::serverAnswers() {
    try {
        // The constructor throws when the server does not answer, so getting past it is the whole
        // test.
        const Platform::SoundServer server(clientName);
        return true;
    } catch (const Platform::SoundServerError&) {
        return false;
    }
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
    // Sums become means: 0.5 and 0.25 give 0.375. One channel is already its own mean, and zero
    // channels never reach a division.
    if (channels >= 2) {
        const auto count = static_cast<float>(channels);
        for (float& sample : mono)
            sample /= count;
    }
    return mono;
}

} // namespace Sayloft
