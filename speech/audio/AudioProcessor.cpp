#include "speech/audio/AudioProcessor.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/support/ContractError.h"
#include "core/support/Logging.h"
#include "platform/ml/MLModelError.h"
#include "platform/sys/System.h"
#include "speech/audio/AudioPCMBufferExtensions.h"
#include "speech/audio/EnergyVAD.h"
#include "speech/values/WhisperError.h"

namespace Sonalet {
namespace {

using OndrelCore::Logging;
using Platform::AudioConverter;
using Platform::AudioFormat;
using Platform::AudioPCMBuffer;

constexpr double sampleRate = 16000;  // the speech models hear 16 kHz
constexpr double windowSeconds = 600; // long files are read in windows of this length
constexpr std::uint32_t defaultReadFrameSize = 1323000; // 30 s at 44.1 kHz per read
constexpr std::int64_t arrayChunkSize = 1024;

// A floating-point number as text, always with a decimal point or exponent ("16000.0").
std::string decimal(double value) {
    std::string text = OndrelCore::logText(value);
    if (text.find_first_of(".einf") == std::string::npos)
        text += ".0";
    return text;
}

std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Times must be finite and not negative; an end time may be infinite.
void checkTimes(std::optional<double> startTime, std::optional<double> endTime) {
    const bool startValid = !startTime || (std::isfinite(*startTime) && *startTime >= 0);
    const bool endValid = !endTime || (!std::isnan(*endTime) && *endTime >= 0);
    if (!startValid || !endValid)
        throw WhisperError::loadAudioFailed("Invalid audio time range: start " +
                                            decimal(startTime.value_or(0)) + "s, end " +
                                            (endTime ? decimal(*endTime) + "s" : "none"));
}

// Appends channel 0 to the samples in steps of chunkSize, zeroing what was read in the buffer;
// the buffer's memory is handed back as it is read, so the copy does not double the footprint.
void appendChannelZero(AudioPCMBuffer& buffer, std::int64_t chunkSize,
                       std::vector<float>& samples) {
    if (chunkSize <= 0)
        throw OndrelCore::ContractError("The chunk size must be positive");
    const float* data = buffer.floatChannelData(0);
    if (!data)
        return;
    // Cleared in spans of whole chunks large enough to hold whole memory pages.
    constexpr std::int64_t clearFrames = 1 << 16;
    const std::int64_t clearStep =
        std::max<std::int64_t>(chunkSize, clearFrames / chunkSize * chunkSize);
    const std::int64_t total = buffer.frameLength();
    std::int64_t cleared = 0;
    for (std::int64_t offset = 0; offset < total;) {
        const std::int64_t count = std::min(chunkSize, total - offset);
        samples.insert(samples.end(), data + offset, data + offset + count);
        offset += count;
        if (offset - cleared >= clearStep || offset == total) {
            buffer.zeroFrames(static_cast<std::uint32_t>(cleared),
                              static_cast<std::uint32_t>(offset - cleared));
            cleared = offset;
        }
    }
}

float peakMagnitude(const float* samples, std::uint32_t count) {
    // Independent lanes let the compiler use vector instructions.
    constexpr std::uint32_t lanes = 8;
    float peaks[lanes] = {};
    std::uint32_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (std::uint32_t lane = 0; lane < lanes; ++lane)
            peaks[lane] = std::max(peaks[lane], std::fabs(samples[i + lane]));
    for (; i < count; ++i)
        peaks[0] = std::max(peaks[0], std::fabs(samples[i]));
    return *std::max_element(peaks, peaks + lanes);
}

} // namespace

AudioProcessor::~AudioProcessor() {
    stopRecording();
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string& path,
                                                         const ChannelMode& channelMode,
                                                         std::optional<double> startTime,
                                                         std::optional<double> endTime) {
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
    checkTimes(startTime, endTime);
    Platform::AudioFile file(path);
    const double rate = file.processingFormat().sampleRate;
    const double duration = static_cast<double>(file.length()) / rate;
    double start = startTime.value_or(0);
    const double end = endTime ? std::min(duration, *endTime) : duration;
    std::vector<float> samples;
    if (!(start < end))
        return samples;
    samples.reserve(static_cast<std::size_t>(std::ceil((end - start) * sampleRate)) + 1);
    while (start < end) {
        const double windowEnd = std::min(end, start + windowSeconds);
        const auto buffer = loadAudio(file, channelMode, start, windowEnd, std::nullopt);
        appendChannelZero(*buffer, arrayChunkSize, samples);
        start = windowEnd;
    }
    return samples;
}

AudioProcessor::Buffer AudioProcessor::loadAudio(const std::string& path,
                                                 const ChannelMode& channelMode,
                                                 std::optional<double> startTime,
                                                 std::optional<double> endTime,
                                                 std::optional<std::uint32_t> maxReadFrameSize) {
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
    Platform::AudioFile file(path);
    return loadAudio(file, channelMode, startTime, endTime, maxReadFrameSize);
}

AudioProcessor::Buffer AudioProcessor::loadAudio(Platform::AudioFile& file,
                                                 const ChannelMode& channelMode,
                                                 std::optional<double> startTime,
                                                 std::optional<double> endTime,
                                                 std::optional<std::uint32_t> maxReadFrameSize) {
    checkTimes(startTime, endTime);
    const AudioFormat& format = file.processingFormat();
    const double rate = format.sampleRate;
    const std::int64_t length = file.length();
    const double startProduct = startTime.value_or(0) * rate;
    const double endProduct = endTime ? *endTime * rate : static_cast<double>(length);
    if (startProduct > static_cast<double>(length) || startProduct > endProduct)
        throw WhisperError::loadAudioFailed(
            "The audio range from " + decimal(startTime.value_or(0)) + "s to " +
            (endTime ? decimal(*endTime) : decimal(length / rate)) + "s lies outside the file");
    const auto startFrame = static_cast<std::int64_t>(startProduct);
    const std::int64_t endFrame =
        std::min(length, static_cast<std::int64_t>(std::min(endProduct, double(length))));
    const std::int64_t frameCount = endFrame - startFrame;
    if (frameCount > static_cast<std::int64_t>(UINT32_MAX))
        throw WhisperError::loadAudioFailed("The audio range of " + std::to_string(frameCount) +
                                            " frames is too long to load at once");
    const auto frames = static_cast<std::uint32_t>(frameCount);

    Buffer buffer;
    try {
        file.setFramePosition(startFrame);
    } catch (const Platform::AudioFileError& error) {
        throw WhisperError::loadAudioFailed("Failed to read audio file: " +
                                            std::string(error.what()));
    }
    if (rate == sampleRate && format.channelCount == 1) {
        buffer = AudioPCMBuffer::make(format, frames);
        if (!buffer)
            throw WhisperError::loadAudioFailed("Unable to create audio buffer");
        try {
            file.read(*buffer, frames);
        } catch (const Platform::AudioFileError& error) {
            throw WhisperError::loadAudioFailed("Failed to read audio file: " +
                                                std::string(error.what()));
        }
    } else {
        buffer = resampleAudio(file, sampleRate, 1, channelMode, frames,
                               maxReadFrameSize.value_or(defaultReadFrameSize));
        if (!buffer)
            throw WhisperError::loadAudioFailed("Failed to process audio buffer");
    }

    const AudioFormat& bufferFormat = buffer->format();
    Logging::debug("Audio source details - Sample Rate: " + decimal(rate) +
                   " Hz, Channel Count: " + std::to_string(format.channelCount) +
                   ", Frame Length: " + std::to_string(length) +
                   ", Duration: " + decimal(static_cast<double>(length) / rate) + "s");
    Logging::debug("Audio buffer details - Sample Rate: " + decimal(bufferFormat.sampleRate) +
                   " Hz, Channel Count: " + std::to_string(bufferFormat.channelCount) +
                   ", Frame Length: " + std::to_string(buffer->frameLength()) +
                   ", Duration: " + decimal(buffer->frameLength() / bufferFormat.sampleRate) + "s");
    Logging::logCurrentMemoryUsage("After loadAudio function");
    return buffer;
}

AudioProcessor::Buffer AudioProcessor::resampleAudio(Platform::AudioFile& file, double targetRate,
                                                     std::uint32_t channelCount,
                                                     const ChannelMode& channelMode,
                                                     std::optional<std::uint32_t> frameCount,
                                                     std::uint32_t maxReadFrameSize) {
    const double inputRate = file.processingFormat().sampleRate;
    const std::int64_t startPosition = file.framePosition();
    const std::int64_t frames = frameCount ? std::int64_t{*frameCount} : file.length();
    const std::int64_t end = std::min(startPosition + frames, file.length());

    const auto outputFormat = AudioFormat::standard(targetRate, channelCount);
    if (!outputFormat) {
        Logging::error("Failed to create output audio format");
        return nullptr;
    }
    Logging::debug("Resampling " + twoDecimals(frames / inputRate) + " seconds of audio");

    const double capacity = std::trunc(frames / inputRate * outputFormat->sampleRate);
    const auto output =
        capacity <= UINT32_MAX
            ? AudioPCMBuffer::make(*outputFormat, static_cast<std::uint32_t>(capacity))
            : nullptr;
    if (!output) {
        Logging::error("Failed to create output buffer");
        return nullptr;
    }
    // A read of no frames would never reach the end of the range.
    const auto input = maxReadFrameSize > 0
                           ? AudioPCMBuffer::make(file.processingFormat(), maxReadFrameSize)
                           : nullptr;
    if (!input) {
        Logging::error("Failed to create input buffer");
        return nullptr;
    }

    for (std::int64_t position = startPosition; position < end;) {
        position = file.framePosition();
        const auto toRead =
            static_cast<std::uint32_t>(std::min<std::int64_t>(maxReadFrameSize, end - position));
        const std::int64_t next = position + toRead;
        Logging::debug("Resampling " + twoDecimals(position / inputRate) + "s - " +
                       twoDecimals(next / inputRate) + "s");
        try {
            file.read(*input, toRead);
        } catch (const Platform::AudioFileError& error) {
            Logging::error("Error reading audio file: " + std::string(error.what()));
            return nullptr;
        }
        const auto mono = convertToMono(input, channelMode);
        if (!mono) {
            Logging::error("Failed to process audio channels");
            return nullptr;
        }
        const auto resampled =
            resampleAudio(mono, outputFormat->sampleRate, outputFormat->channelCount);
        if (!resampled) {
            Logging::error("Failed to resample audio chunk");
            return nullptr;
        }
        // The output was sized for the whole range while each chunk's size is rounded on its own:
        // a last frame that does not fit is left out.
        const std::uint32_t fitting =
            std::min(resampled->frameLength(), output->frameCapacity() - output->frameLength());
        if (!appendContents(*output, *resampled, 0, fitting)) {
            Logging::error("Failed to append audio chunk");
            return nullptr;
        }
        position = next;
    }
    return output;
}

AudioProcessor::Buffer AudioProcessor::resampleAudio(const Buffer& buffer, double targetRate,
                                                     std::uint32_t channelCount) {
    const auto outputFormat = AudioFormat::standard(targetRate, channelCount);
    if (!outputFormat) {
        Logging::error("Failed to create output audio format");
        return nullptr;
    }
    const auto converter = AudioConverter::make(buffer->format(), *outputFormat);
    if (!converter) {
        Logging::error("Failed to create audio converter");
        return nullptr;
    }
    try {
        return resampleBuffer(buffer, *converter);
    } catch (const WhisperError& error) {
        Logging::error("Failed to resample buffer: " + error.message());
        return nullptr;
    }
}

AudioProcessor::Buffer AudioProcessor::resampleBuffer(const Buffer& buffer,
                                                      AudioConverter& converter) {
    const double exact = converter.outputFormat().sampleRate * buffer->frameLength() /
                         converter.inputFormat().sampleRate;
    double capacity = exact;
    if (std::trunc(exact) != exact) {
        capacity = std::max(1.0, std::nearbyint(exact));
        Logging::debug("Rounding buffer frame capacity from " + decimal(exact) + " to " +
                       decimal(capacity) + " to better fit new sample rate");
    }
    const auto converted =
        capacity <= UINT32_MAX
            ? AudioPCMBuffer::make(converter.outputFormat(), static_cast<std::uint32_t>(capacity))
            : nullptr;
    if (!converted)
        throw WhisperError::audioProcessingFailed("Failed to create converted buffer");

    // The buffer is handed over once; every later request hears that the stream has ended, so
    // the converter flushes what it holds instead of hearing the same audio again.
    bool delivered = false;
    const auto result = converter.convert(*converted,
                                          [&](std::uint32_t, AudioConverter::InputStatus& status)
                                              -> std::shared_ptr<const AudioPCMBuffer> {
                                              if (delivered || buffer->frameLength() == 0) {
                                                  status = AudioConverter::InputStatus::endOfStream;
                                                  return nullptr;
                                              }
                                              delivered = true;
                                              status = AudioConverter::InputStatus::haveData;
                                              return buffer;
                                          });
    if (result.status == AudioConverter::OutputStatus::error && result.error)
        throw WhisperError::audioProcessingFailed("Error converting audio: " + *result.error);
    return converted;
}

AudioProcessor::Buffer AudioProcessor::convertToMono(const Buffer& buffer,
                                                     const ChannelMode& mode) {
    const std::uint32_t channels = buffer->format().channelCount;
    if (channels < 2)
        return buffer;
    if (!buffer->floatChannelData(0)) {
        Logging::error("Buffer did not contain floatChannelData.");
        return nullptr;
    }
    const auto monoFormat = AudioFormat::standard(buffer->format().sampleRate, 1);
    if (!monoFormat) {
        Logging::error("Failed to create AVAudioFormat object.");
        return nullptr;
    }
    const auto mono = AudioPCMBuffer::make(*monoFormat, buffer->frameCapacity());
    if (!mono) {
        Logging::error("Failed to create mono buffer.");
        return nullptr;
    }
    const std::uint32_t n = buffer->frameLength();
    mono->setFrameLength(n);
    float* out = mono->floatChannelData(0);
    const auto copyChannel = [&](std::int64_t index) {
        const auto channel = index >= 0 && index < channels ? static_cast<std::uint32_t>(index) : 0;
        std::memcpy(out, buffer->floatChannelData(channel), n * sizeof(float));
    };

    if (const auto* specific = std::get_if<ChannelMode::SpecificChannel>(&mode.value())) {
        copyChannel(specific->index);
        return mono;
    }
    const auto& listed = std::get<ChannelMode::SumChannels>(mode.value()).channels;
    std::vector<std::uint32_t> selection;
    if (!listed || listed->empty()) {
        for (std::uint32_t c = 0; c < channels; ++c)
            selection.push_back(c);
    } else {
        for (const auto index : *listed) {
            if (index >= 0 && index < channels)
                selection.push_back(static_cast<std::uint32_t>(index));
        }
    }
    if (selection.empty()) {
        copyChannel(0);
        Logging::debug("No valid channel indices provided, defaulting to first channel");
        return mono;
    }
    // The mix is scaled back to the loudest selected channel's peak.
    float peak = 0;
    for (const auto channel : selection) {
        const float* samples = buffer->floatChannelData(channel);
        peak = std::max(peak, peakMagnitude(samples, n));
        for (std::uint32_t i = 0; i < n; ++i)
            out[i] += samples[i];
    }
    const float sumPeak = peakMagnitude(out, n);
    const float divisor = sumPeak > 1.0e-4f ? sumPeak : 1.0e-4f;
    const float scale = peak / divisor;
    for (std::uint32_t i = 0; i < n; ++i)
        out[i] *= scale;
    return mono;
}

std::vector<float> AudioProcessor::convertBufferToArray(AudioPCMBuffer& buffer,
                                                        std::int64_t chunkSize) {
    std::vector<float> samples;
    if (buffer.floatChannelData(0))
        samples.reserve(buffer.frameLength());
    appendChannelZero(buffer, chunkSize, samples);
    return samples;
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> samples,
                                                                 std::int64_t chunkCount,
                                                                 std::int64_t frameLengthSamples,
                                                                 std::int64_t frameOverlapSamples,
                                                                 float energyThreshold) {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (chunkCount < 0 || frameLengthSamples <= 0 || frameOverlapSamples < 0)
        throw OndrelCore::ContractError(
            "Voice activity needs a frame count and overlap that are not negative and a "
            "positive frame length, not " +
            std::to_string(chunkCount) + " frames of " + std::to_string(frameLengthSamples) +
            " samples with an overlap of " + std::to_string(frameOverlapSamples));
    const std::int64_t framesInside =
        count / frameLengthSamples + (count % frameLengthSamples != 0 ? 1 : 0);
    if (chunkCount > framesInside)
        throw OndrelCore::ContractError(
            std::to_string(chunkCount) + " frames of " + std::to_string(frameLengthSamples) +
            " samples do not all start inside " + std::to_string(count) + " samples");
    std::vector<bool> activity(static_cast<std::size_t>(chunkCount));
    for (std::int64_t frame = 0; frame < chunkCount; ++frame) {
        const std::int64_t start = frame * frameLengthSamples;
        std::int64_t end = start + std::min(frameLengthSamples, count - start);
        end += std::min(frameOverlapSamples, count - end);
        double sumOfSquares = 0;
        for (std::int64_t i = start; i < end; ++i)
            sumOfSquares += static_cast<double>(samples[i]) * samples[i];
        const auto energy =
            static_cast<float>(std::sqrt(sumOfSquares / static_cast<double>(end - start)));
        activity[static_cast<std::size_t>(frame)] = energy > energyThreshold;
    }
    return activity;
}

std::vector<VoiceActivityDetector::Range>
AudioProcessor::calculateNonSilentChunks(std::span<const float> samples) {
    return EnergyVAD().calculateActiveChunks(samples);
}

std::vector<AudioLoadResult> AudioProcessor::loadAudio(const std::vector<std::string>& paths,
                                                       const ChannelMode& channelMode) const {
    std::vector<AudioLoadResult> results(paths.size());
    std::atomic<std::size_t> nextIndex = 0;
    const auto work = [&] {
        for (std::size_t index; (index = nextIndex++) < paths.size();) {
            try {
                results[index] = loadAudioAsFloatArray(paths[index], channelMode, 0, std::nullopt);
            } catch (...) {
                results[index] = std::current_exception();
            }
        }
    };
    const auto workers =
        std::min<std::size_t>(paths.size(), std::max(1, Platform::activeProcessorCount()));
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 1; i < workers; ++i)
            threads.emplace_back(work);
        work();
    }
    return results;
}

std::vector<float> AudioProcessor::audioSamples() const {
    std::lock_guard lock(mutex_);
    return audioSamples_;
}

void AudioProcessor::purgeAudioSamples(std::int64_t keepingLast) {
    std::lock_guard lock(mutex_);
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, keepingLast));
    if (audioSamples_.size() > keep)
        audioSamples_.erase(audioSamples_.begin(),
                            audioSamples_.end() - static_cast<std::ptrdiff_t>(keep));
}

std::vector<float> AudioProcessor::relativeEnergy() const {
    std::lock_guard lock(mutex_);
    return relativeEnergy_;
}

std::int64_t AudioProcessor::relativeEnergyWindow() const {
    std::lock_guard lock(mutex_);
    return relativeEnergyWindow_;
}

void AudioProcessor::setRelativeEnergyWindow(std::int64_t window) {
    std::lock_guard lock(mutex_);
    relativeEnergyWindow_ = window;
}

void AudioProcessor::startRecordingLive(std::optional<std::uint32_t>, AudioBufferCallback) {
    throw WhisperError::microphoneUnavailable("Live audio capture is not available");
}

void AudioProcessor::pauseRecording() {}

void AudioProcessor::stopRecording() {}

void AudioProcessor::resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                         AudioBufferCallback callback) {
    startRecordingLive(inputDeviceID, std::move(callback));
}

std::optional<AudioProcessorOutputType> AudioProcessor::padOrTrim(const std::vector<float>& audio,
                                                                  std::int64_t startIndex,
                                                                  std::int64_t frameCount) const {
    return padOrTrimAudio(audio, startIndex, frameCount);
}

std::optional<ML::MLMultiArray> AudioProcessing::padOrTrimAudio(const std::vector<float>& audio,
                                                                std::int64_t startIndex,
                                                                std::int64_t frameCount, bool) {
    const auto count = static_cast<std::int64_t>(audio.size());
    if (startIndex < 0 || startIndex >= count) {
        Logging::error("startIndex is outside the buffer size");
        return std::nullopt;
    }
    if (frameCount <= 0)
        return std::nullopt;
    const std::int64_t copied = std::min(frameCount, count - startIndex);
    try {
        // A new array is all zeros: only the samples need copying.
        ML::MLMultiArray window({frameCount}, ML::MLMultiArrayDataType::float32);
        std::memcpy(window.dataPointer(), audio.data() + startIndex,
                    static_cast<std::size_t>(copied) * sizeof(float));
        return window;
    } catch (const ML::MLModelError&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace Sonalet
