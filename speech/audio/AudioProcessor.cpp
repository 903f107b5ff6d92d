/*
 * Turns audio files and live input into 16 kHz mono float samples and measures their loudness.
 * File loading goes from a range in seconds to frames, then through bounded reads, a mix to one
 * channel and resampling; the array form repeats this per window and strings the results together.
 * Live capture sets up a stream whose handler converts each buffer and hands it to processBuffer,
 * which stores samples and energy and calls the callback. mutex_ guards the stored samples,
 * energies, settings and current capture, and is released before the callback runs or a replaced
 * capture ends.
 */
#include "speech/audio/AudioProcessor.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/support/ContractError.h"
#include "core/support/Logging.h"
#include "platform/audio/SoundServer.h"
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
constexpr std::size_t quietRecords = 20; // the quiet level is the lowest of this many buffers
constexpr const char* clientName = "Sayloft";

// A floating-point number as text, always with a decimal point or exponent ("16000.0").
std::string decimal(double value) {
    std::string text = OndrelCore::logText(value);
    // The set holds letters of inf and nan as well as the point and the exponent, so 16000 becomes
    // 16000.0 while texts such as 0.5, 1e+20, inf and nan stay as they are.
    if (text.find_first_of(".einf") == std::string::npos)
        text += ".0";
    return text;
}

std::string twoDecimals(double value) {
    // A longer text is cut to 63 characters, since snprintf does not write past the given size.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Times must be finite and not negative; an end time may be infinite.
void checkTimes(std::optional<double> startTime, std::optional<double> endTime) {
    // A missing time passes and NaN fails both tests. Infinity is accepted as an end because the
    // loaders clip the end to the file's length.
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
    // A step of zero would divide by zero in clearStep and would not advance the loop below.
    if (chunkSize <= 0)
        throw OndrelCore::ContractError("The chunk size must be positive");
    const float* data = buffer.floatChannelData(0);
    if (!data)
        return;
    // Cleared in spans of whole chunks large enough to hold whole memory pages.
    constexpr std::int64_t clearFrames = 1 << 16;
    // Rounds 65536 down to whole chunks: 1024 gives 65536 and 1000 gives 65000. A chunk of 100000
    // gives 0, so the chunk size itself is taken.
    const std::int64_t clearStep =
        std::max<std::int64_t>(chunkSize, clearFrames / chunkSize * chunkSize);
    const std::int64_t total = buffer.frameLength();
    std::int64_t cleared = 0;
    for (std::int64_t offset = 0; offset < total;) {
        const std::int64_t count = std::min(chunkSize, total - offset);
        samples.insert(samples.end(), data + offset, data + offset + count);
        offset += count;
        // The second condition clears the tail: with 100000 frames and chunks of 1024, the first
        // 65536 frames are zeroed at offset 65536 and the remaining 34464 at the end.
        if (offset - cleared >= clearStep || offset == total) {
            buffer.zeroFrames(static_cast<std::uint32_t>(cleared),
                              static_cast<std::uint32_t>(offset - cleared));
            cleared = offset;
        }
    }
}

// Gives the largest absolute sample, or 0 for no samples. Of 20 samples, two rounds put 16 into
// the eight lanes and the last four go to lane 0, before the lanes are reduced to one value. A NaN
// sample is passed over, since std::max keeps its first argument when the comparison fails.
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

// What the converter hears once it has had the buffer: the end of the stream (it writes out what
// it holds back and starts afresh), or that more will come (it keeps its state for the next one).
enum class AfterInput { endStream, waitForMore };

// Runs the converter over the buffer into a new one sized for the output rate. Throws
// WhisperError (audioProcessingFailed).
std::shared_ptr<AudioPCMBuffer> runConverter(const AudioPCMBuffer& buffer,
                                             AudioConverter& converter, AfterInput afterInput) {
    // The output needs room for the input's duration at the new rate. From 44.1 kHz to 16 kHz,
    // 44100 frames give exactly 16000, while 1000 frames give 362.81 and are rounded to 363. A
    // single frame gives 0.36, which would round to 0 and is raised to 1.
    const double exact = converter.outputFormat().sampleRate * buffer.frameLength() /
                         converter.inputFormat().sampleRate;
    double capacity = exact;
    if (std::trunc(exact) != exact) {
        capacity = std::max(1.0, std::nearbyint(exact));
        Logging::debug("Rounding buffer frame capacity from " + decimal(exact) + " to " +
                       decimal(capacity) + " to better fit new sample rate");
    }
    // The comparison comes before the cast because casting a double beyond 32 bits is undefined.
    // Too large a capacity and a failed creation share the null checked below.
    const auto converted =
        capacity <= UINT32_MAX
            ? AudioPCMBuffer::make(converter.outputFormat(), static_cast<std::uint32_t>(capacity))
            : nullptr;
    if (!converted)
        throw WhisperError::audioProcessingFailed("Failed to create converted buffer");

    // The buffer is handed over once; every later request hears what follows it.
    const std::shared_ptr<const AudioPCMBuffer> input(std::shared_ptr<void>(), &buffer);
    // input has no owner behind it and does not keep the buffer alive, so it must not be used once
    // this call has returned.
    bool delivered = false;
    const auto result = converter.convert(
        *converted,
        [&](std::uint32_t,
            AudioConverter::InputStatus& status) -> std::shared_ptr<const AudioPCMBuffer> {
            // An empty buffer is not handed over at all: the converter hears at its first request
            // what follows the input.
            if (delivered || buffer.frameLength() == 0) {
                status = afterInput == AfterInput::endStream
                             ? AudioConverter::InputStatus::endOfStream
                             : AudioConverter::InputStatus::noDataNow;
                return nullptr;
            }
            delivered = true;
            status = AudioConverter::InputStatus::haveData;
            return input;
        });
    if (result.status == AudioConverter::OutputStatus::error && result.error)
        throw WhisperError::audioProcessingFailed("Error converting audio: " + *result.error);
    return converted;
}

// The floor of 1e-8 keeps silence finite, at -160 dB instead of minus infinity.
float decibels(float level) {
    return 20.0f * std::log10(std::max(level, 1.0e-8f));
}

// 1 at 0 dB, 0 at the reference, clamped; 0 when the measure is undefined.
float relativeLevel(float rms, float referenceDecibels) {
    // With a reference of -60 dB, an rms of 0.1 is -20 dB and gives (-20 + 60) / 60 = 0.67. An rms
    // of 0 gives minus infinity, which clamps to 0. An infinite reference, which processBuffer
    // passes while it has no records, gives NaN and so 0.
    const float level = (20.0f * std::log10(rms) - referenceDecibels) / (0.0f - referenceDecibels);
    return std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
}

} // namespace

// One running capture: the connection and the stream recorded through it. Members are destroyed in
// reverse order of declaration, so the stream ends before its server; exchanging the two lines
// would turn that round.
struct AudioProcessor::Capture {
    std::unique_ptr<Platform::SoundServer> server;
    std::unique_ptr<Platform::RecordStream> stream;
};

// How a stream's termination reaches the processor, which may be gone by then.
struct AudioProcessor::Lifeline {
    // Held while a termination handler uses the processor, which makes the destructor wait for it.
    std::mutex mutex;
    // Set to null by the destructor; to be read with the mutex held.
    AudioProcessor* processor;
};

AudioProcessor::AudioProcessor() : lifeline_(std::make_shared<Lifeline>()) {
    lifeline_->processor = this;
}

// Clears the lifeline before stopping the capture. A termination handler already at work holds the
// lifeline's mutex and is waited for; one that comes later finds null and does nothing. The mutex
// is released before stopRecording, so such a late handler is not held up by the ending capture.
AudioProcessor::~AudioProcessor() {
    {
        std::lock_guard lock(lifeline_->mutex);
        lifeline_->processor = nullptr;
    }
    stopRecording();
}

// Loads a range as one array, window by window, so that the intermediate buffer covers at most 600
// s beside the result. A range of 1500 s is read as 0 to 600, 600 to 1200 and 1200 to 1500. A
// start at or past the end gives an empty array, where loadAudio would throw for a start past the
// end.
std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string& path,
                                                         const ChannelMode& channelMode,
                                                         std::optional<double> startTime,
                                                         std::optional<double> endTime) {
    std::error_code error;
    // This form of exists does not throw, so a path that cannot be examined is reported like a
    // missing one.
    if (!std::filesystem::exists(path, error))
        throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
    checkTimes(startTime, endTime);
    Platform::AudioFile file(path);
    const double rate = file.processingFormat().sampleRate;
    const double duration = static_cast<double>(file.length()) / rate;
    double start = startTime.value_or(0);
    // An infinite or too large end time becomes the file's duration.
    double end = endTime ? std::min(duration, *endTime) : duration;
    std::vector<float> samples;
    if (!(start < end))
        return samples;
    // Reserving the expected size up front saves copying the samples as the vector grows. It is a
    // hint and not a limit.
    samples.reserve(static_cast<std::size_t>(std::ceil((end - start) * sampleRate)) + 1);
    while (start < end) {
        const double windowEnd = std::min(end, start + windowSeconds);
        const auto buffer = loadAudio(file, channelMode, start, windowEnd, std::nullopt);
        // Copying zeroes the buffer, which is then dropped at the end of the round, before the
        // next window is loaded.
        appendChannelZero(*buffer, arrayChunkSize, samples);
        start = windowEnd;
        // A length the file's packets overstated is corrected once a read reaches the end.
        end = std::min(end, static_cast<double>(file.length()) / rate);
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

// Reads one range of an open file into a single 16 kHz mono buffer, moving the file's position
// without putting it back. A file already in that form is read directly and channelMode plays no
// part. Any other goes through resampleAudio, which reports failure as null; here that becomes an
// exception.
AudioProcessor::Buffer AudioProcessor::loadAudio(Platform::AudioFile& file,
                                                 const ChannelMode& channelMode,
                                                 std::optional<double> startTime,
                                                 std::optional<double> endTime,
                                                 std::optional<std::uint32_t> maxReadFrameSize) {
    checkTimes(startTime, endTime);
    const AudioFormat& format = file.processingFormat();
    const double rate = format.sampleRate;
    const std::int64_t length = file.length();
    // Times become frames by multiplying and cutting off the fraction: 1.5 s at 44100 Hz is frame
    // 66150. An end past the file is clipped and not refused, so 5 to 20 s of a 10 s file means 5
    // to 10 s, while a start past the file throws.
    const double startProduct = startTime.value_or(0) * rate;
    const double endProduct = endTime ? *endTime * rate : static_cast<double>(length);
    if (startProduct > static_cast<double>(length) || startProduct > endProduct)
        throw WhisperError::loadAudioFailed(
            "The audio range from " + decimal(startTime.value_or(0)) + "s to " +
            (endTime ? decimal(*endTime) : decimal(length / rate)) + "s lies outside the file");
    const auto startFrame = static_cast<std::int64_t>(startProduct);
    // The smaller value is taken as a double first, because casting an infinite or huge product to
    // an integer is undefined.
    const std::int64_t endFrame =
        std::min(length, static_cast<std::int64_t>(std::min(endProduct, double(length))));
    const std::int64_t frameCount = endFrame - startFrame;
    // A buffer counts its frames in 32 bits, so a longer range has to be refused before the cast
    // below.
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
        // The read size matters on this path alone; the direct read above takes the whole range in
        // one go.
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

// Resamples from the file's current position in reads of at most maxReadFrameSize frames, so a
// long source is not held whole. Each read is mixed to one channel, resampled and appended before
// the next. A failure is logged and gives null, and what was gathered so far is dropped.
AudioProcessor::Buffer AudioProcessor::resampleAudio(Platform::AudioFile& file, double targetRate,
                                                     std::uint32_t channelCount,
                                                     const ChannelMode& channelMode,
                                                     std::optional<std::uint32_t> frameCount,
                                                     std::uint32_t maxReadFrameSize) {
    const double inputRate = file.processingFormat().sampleRate;
    const std::int64_t startPosition = file.framePosition();
    const std::int64_t frames = frameCount ? std::int64_t{*frameCount} : file.length();
    // A count reaching past the end of the file is cut here, so the loop does not ask for frames
    // beyond the stated length.
    const std::int64_t end = std::min(startPosition + frames, file.length());

    const auto outputFormat = AudioFormat::standard(targetRate, channelCount);
    if (!outputFormat) {
        Logging::error("Failed to create output audio format");
        return nullptr;
    }
    Logging::debug("Resampling " + twoDecimals(frames / inputRate) + " seconds of audio");

    // The output is sized once for the requested count: 2000 frames at 44.1 kHz make 725.62 frames
    // at 16 kHz, cut to 725.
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
        // The position is taken from the file again because a read may deliver fewer frames than
        // asked; the next read then continues where the file really stands.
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
        if (input->frameLength() == 0)
            break; // the audio ended before the file's length said
        // For a file with one channel, mono is the input buffer itself, which the next read
        // overwrites. Its samples therefore have to be resampled and appended within this round.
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
        // Two reads of 1000 frames at 44.1 kHz give 363 frames each, 726 for the 725 places, so
        // the second append takes 362. Without this cut appendContents would refuse the whole
        // chunk for lack of room.
        if (!appendContents(*output, *resampled, 0, fitting)) {
            Logging::error("Failed to append audio chunk");
            return nullptr;
        }
        position = next;
    }
    return output;
}

// Makes a new converter for each call, so no state passes from one call to the next, and turns the
// exception of resampleBuffer into a log line and null.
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
    // The buffer is treated as a complete piece of audio: ending the stream makes the converter
    // write out what it holds back, which would otherwise be missing at the end.
    return runConverter(*buffer, converter, AfterInput::endStream);
}

// Gives one channel as the mode asks, or null after logging a failure. A buffer with fewer than
// two channels is returned as it is, so the result may be the same object as the input. A specific
// index outside the channels falls back to channel 0, while such an index in a list is skipped.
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
    // The sum below adds to what is in the new buffer, so it relies on these frames starting out
    // as zeros.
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
        // Duplicates are kept: a list of {0, 0} adds channel 0 twice, and the scaling below then
        // brings the doubled sum back down.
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
    // Channels peaking at 0.5 and 0.8 whose sum peaks at 1.2 are scaled by 0.8 / 1.2 = 0.67, back
    // to 0.8. The floor of 1e-4 avoids dividing by zero when the channels cancel out; a sum
    // fainter than that stays below the loudest channel's peak.
    const float divisor = sumPeak > 1.0e-4f ? sumPeak : 1.0e-4f;
    const float scale = peak / divisor;
    for (std::uint32_t i = 0; i < n; ++i)
        out[i] *= scale;
    return mono;
}

// Takes the samples out of channel 0 and leaves the buffer zeroed, so it can be converted once. A
// buffer without float data gives an empty array, and a chunkSize below 1 throws.
std::vector<float> AudioProcessor::convertBufferToArray(AudioPCMBuffer& buffer,
                                                        std::int64_t chunkSize) {
    std::vector<float> samples;
    if (buffer.floatChannelData(0))
        samples.reserve(buffer.frameLength());
    appendChannelZero(buffer, chunkSize, samples);
    return samples;
}

// Tells for each frame whether its rms lies above the threshold; an equal value counts as silent.
// With 2500 samples, frames of 1000 and an overlap of 200, the frames cover 0 to 1200, 1000 to
// 2200 and 2000 to 2500: the overlap reaches into the next frame and is cut at the end of the
// audio.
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
    // Rounds the division up without adding to count, which could overflow. The check that follows
    // then keeps each frame's start below count, so no frame is empty and the mean does not divide
    // by zero.
    const std::int64_t framesInside =
        count / frameLengthSamples + (count % frameLengthSamples != 0 ? 1 : 0);
    if (chunkCount > framesInside)
        throw OndrelCore::ContractError(
            std::to_string(chunkCount) + " frames of " + std::to_string(frameLengthSamples) +
            " samples do not all start inside " + std::to_string(count) + " samples");
    std::vector<bool> activity(static_cast<std::size_t>(chunkCount));
    for (std::int64_t frame = 0; frame < chunkCount; ++frame) {
        const std::int64_t start = frame * frameLengthSamples;
        // Both steps add at most what is left of the audio, so a huge frame length or overlap
        // cannot overflow the sum.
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

// Each worker claims the next free index from the atomic counter until none is left. A result slot
// is thus written by one thread, and the results keep the order of the paths without a lock.
std::vector<AudioLoadResult> AudioProcessor::loadAudio(const std::vector<std::string>& paths,
                                                       const ChannelMode& channelMode) const {
    std::vector<AudioLoadResult> results(paths.size());
    std::atomic<std::size_t> nextIndex = 0;
    const auto work = [&] {
        for (std::size_t index; (index = nextIndex++) < paths.size();) {
            try {
                results[index] = loadAudioAsFloatArray(paths[index], channelMode, 0, std::nullopt);
            } catch (...) {
                // An exception leaving a thread's function would end the program, so it is stored
                // in the slot of its path and the worker goes on.
                results[index] = std::current_exception();
            }
        }
    };
    // The calling thread is one of the workers: 10 files on 4 processors start 3 more threads.
    // Without paths the count is 0, no thread starts and work returns at once.
    const auto workers =
        std::min<std::size_t>(paths.size(), std::max(1, Platform::activeProcessorCount()));
    {
        // The threads join when this block is left, so every slot is filled before the results are
        // returned, and the locals that work refers to outlive them.
        std::vector<std::jthread> threads;
        for (std::size_t i = 1; i < workers; ++i)
            threads.emplace_back(work);
        work();
    }
    return results;
}

// Connects to the sound server and drops the connection at once; being able to connect is taken as
// the permission.
bool AudioProcessor::requestRecordPermission() {
    try {
        Platform::SoundServer server(clientName);
        return true;
    } catch (const Platform::SoundServerError&) {
        Logging::error("Microphone access denied");
        return false;
    }
}

std::vector<AudioDevice> AudioProcessor::getAudioDevices() {
    std::unique_ptr<Platform::SoundServer> server;
    try {
        server = std::make_unique<Platform::SoundServer>(clientName);
    } catch (const Platform::SoundServerError&) {
        Logging::error("Error: Unable to get the number of audio devices.");
        return {};
    }
    std::vector<AudioDevice> devices;
    // An error part way through gives no devices at all, not the ones gathered before it.
    try {
        for (const auto& source : server->sources())
            devices.push_back({source.index, source.description});
    } catch (const Platform::SoundServerError&) {
        Logging::error("Error: Unable to get the audio device IDs.");
        return {};
    }
    return devices;
}

float AudioProcessor::calculateAverageEnergy(std::span<const float> samples) {
    return calculateEnergy(samples).avg;
}

// Gives the root mean square, then the largest and the smallest magnitude: 0.3 and -0.4 give
// sqrt(0.25 / 2) = 0.354, 0.4 and 0.3. The squares are added up as doubles to keep small ones from
// being lost in a long sum. Empty input returns early, as the mean would divide by zero.
AudioProcessor::Energy AudioProcessor::calculateEnergy(std::span<const float> samples) {
    if (samples.empty())
        return {};
    double sumOfSquares = 0;
    float largest = 0;
    float smallest = std::numeric_limits<float>::infinity();
    for (const float sample : samples) {
        sumOfSquares += static_cast<double>(sample) * sample;
        largest = std::max(largest, std::fabs(sample));
        smallest = std::min(smallest, std::fabs(sample));
    }
    return {static_cast<float>(std::sqrt(sumOfSquares / static_cast<double>(samples.size()))),
            largest, smallest};
}

// The reference is a level on the same scale as the samples and not in decibels: 0.001 is about
// -60 dB, the same as giving none.
float AudioProcessor::calculateRelativeEnergy(std::span<const float> samples,
                                              std::optional<float> reference) {
    const float referenceDecibels = reference ? decibels(*reference) : -60.0f;
    return relativeLevel(calculateAverageEnergy(samples), referenceDecibels);
}

// Tells whether one of the latest energies lies above the threshold, counting one entry per 0.1 s.
// The newest entries are left out when there are more than ten to look at.
bool AudioProcessor::isVoiceDetected(const std::vector<float>& energy, float nextBufferInSeconds,
                                     float silenceThreshold) {
    const float entries = nextBufferInSeconds / 0.1f;
    // Written as a negation so that NaN gives false too, along with anything shorter than one
    // entry.
    if (!(entries >= 1))
        return false;
    const auto wanted =
        static_cast<std::size_t>(std::min(entries, static_cast<float>(energy.size())));
    const auto recent = std::span(energy).last(wanted);
    // Of 30 recent entries the oldest 20 are looked at, of 15 the oldest 10, and of 5 all of them.
    // An empty list gives 0, and so false.
    const std::size_t looked = std::min(
        recent.size(), std::max<std::size_t>(recent.size() > 10 ? recent.size() - 10 : 0, 10));
    return std::any_of(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(looked),
                       [&](float value) { return value > silenceThreshold; });
}

std::vector<float> AudioProcessor::audioSamples() const {
    std::lock_guard lock(mutex_);
    return audioSamples_;
}

// A count of 0 empties the samples, one larger than what is held changes nothing, and a negative
// one is ignored. The energy records stay, so they may cover more time than the samples left.
void AudioProcessor::purgeAudioSamples(std::int64_t keepingLast) {
    std::lock_guard lock(mutex_);
    if (keepingLast < 0)
        return;
    const auto keep = static_cast<std::size_t>(keepingLast);
    if (audioSamples_.size() > keep)
        audioSamples_.erase(audioSamples_.begin(),
                            audioSamples_.end() - static_cast<std::ptrdiff_t>(keep));
}

std::vector<AudioProcessor::AudioEnergy> AudioProcessor::audioEnergy() const {
    std::lock_guard lock(mutex_);
    return audioEnergy_;
}

std::vector<float> AudioProcessor::relativeEnergy() const {
    std::lock_guard lock(mutex_);
    std::vector<float> relative;
    relative.reserve(audioEnergy_.size());
    for (const auto& energy : audioEnergy_)
        relative.push_back(energy.rel);
    return relative;
}

std::int64_t AudioProcessor::relativeEnergyWindow() const {
    std::lock_guard lock(mutex_);
    return relativeEnergyWindow_;
}

void AudioProcessor::setRelativeEnergyWindow(std::int64_t window) {
    std::lock_guard lock(mutex_);
    relativeEnergyWindow_ = window;
}

std::optional<std::uint32_t> AudioProcessor::lastInputDevice() const {
    std::lock_guard lock(mutex_);
    return lastInputDevice_;
}

std::int64_t AudioProcessor::minBufferLength() const {
    std::lock_guard lock(mutex_);
    return minBufferLength_;
}

// setupEngine passes this value on as a 32-bit count, hence the limits. It is read when a capture
// is set up, so one already running is not told of the change.
void AudioProcessor::setMinBufferLength(std::int64_t frames) {
    if (frames < 1 || frames > UINT32_MAX)
        throw OndrelCore::ContractError("The capture buffer length must lie between 1 and " +
                                        std::to_string(UINT32_MAX) + " frames, not " +
                                        std::to_string(frames));
    std::lock_guard lock(mutex_);
    minBufferLength_ = frames;
}

AudioProcessing::AudioBufferCallback AudioProcessor::audioBufferCallback() const {
    std::lock_guard lock(mutex_);
    return audioBufferCallback_;
}

// processBuffer copies the callback under the lock and calls the copy afterwards, so the previous
// callback may still be running, or be called for one buffer more, after this returns.
void AudioProcessor::setAudioBufferCallback(AudioBufferCallback callback) {
    std::lock_guard lock(mutex_);
    audioBufferCallback_ = std::move(callback);
}

bool AudioProcessor::isInputSuppressed() const {
    std::lock_guard lock(mutex_);
    return isInputSuppressed_;
}

void AudioProcessor::setInputSuppressed(bool suppressed) {
    std::lock_guard lock(mutex_);
    isInputSuppressed_ = suppressed;
}

// Zeroes the samples and keeps their number, so time goes on in the stored audio while the input
// is suppressed.
void AudioProcessor::suppressInputIfNeeded(std::vector<float>& samples) const {
    if (isInputSuppressed())
        std::fill(samples.begin(), samples.end(), 0.0f);
}

// Builds a capture and starts recording, or throws a WhisperError when a step fails. The
// processor's own state is not touched, so a failure leaves the current capture in place. The
// caller has to install the result as audioEngine_; until then processBuffer drops its buffers.
// Callers do not hold mutex_, which minBufferLength takes.
std::shared_ptr<AudioProcessor::Capture>
AudioProcessor::setupEngine(std::optional<std::uint32_t> inputDeviceID) {
    auto capture = std::make_shared<Capture>();
    try {
        capture->server = std::make_unique<Platform::SoundServer>(clientName);
    } catch (const Platform::SoundServerError& error) {
        Logging::error("Failed to reach the sound server: " + std::string(error.what()));
        throw WhisperError::microphoneUnavailable("Microphone access was not granted.");
    }
    std::optional<Platform::AudioSource> source;
    if (inputDeviceID) {
        source = capture->server->source(inputDeviceID);
        if (source)
            Logging::info("Successfully set input device.");
        else
            Logging::error("Error setting Audio Unit property: no source has the index " +
                           std::to_string(*inputDeviceID));
    }
    // A requested device that does not exist is logged above and replaced by the default input;
    // the start fails when that is missing too.
    if (!source)
        source = capture->server->source(std::nullopt);
    if (!source)
        throw WhisperError::audioProcessingFailed("Failed to create node format");
    const auto tapFormat =
        Platform::AudioFormat::standard(source->format.sampleRate, source->format.channelCount);
    if (!tapFormat)
        throw WhisperError::audioProcessingFailed("Failed to create node format");
    const auto desiredFormat = Platform::AudioFormat::standard(sampleRate, 1);
    if (!desiredFormat)
        throw WhisperError::audioProcessingFailed("Failed to create desired format");
    // Shared with the handler, so that one converter serves all buffers of this capture and
    // carries its state from one to the next.
    std::shared_ptr<Platform::AudioConverter> converter =
        Platform::AudioConverter::make(*tapFormat, *desiredFormat);
    if (!converter)
        throw WhisperError::audioProcessingFailed("Failed to create audio converter");

    // Buffers reach the processor only while this capture is its current one.
    const Capture* token = capture.get();
    // The handler keeps the raw token for comparison alone. A shared pointer to the capture would
    // let it own itself through its stream, and dropping audioEngine_ would no longer end it.
    capture->stream = capture->server->record(
        *source, static_cast<std::uint32_t>(minBufferLength()),
        [this, token, converter](std::shared_ptr<Platform::AudioPCMBuffer> buffer) {
            if (auto samples = convertCapturedBuffer(*buffer, *converter)) {
                suppressInputIfNeeded(*samples);
                processBuffer(std::move(*samples), token);
            }
        });
    return capture;
}

// Clears the earlier samples and energies, sets up the new capture outside the lock and then swaps
// it in. A call made while another start is under way returns without effect, and its callback is
// not taken. If the setup throws, the earlier samples are gone but the earlier capture stays
// current.
void AudioProcessor::startRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                        AudioBufferCallback callback) {
    {
        std::lock_guard lock(mutex_);
        if (starting_)
            return;
        starting_ = true;
        audioSamples_.clear();
        audioEnergy_.clear();
    }
    // Declared outside the locked blocks: after the swap it holds the previous capture, which is
    // released when the function returns and mutex_ is free, so a handler waiting for that mutex
    // can finish.
    std::shared_ptr<Capture> capture;
    try {
        capture = setupEngine(inputDeviceID);
    } catch (...) {
        // Without this reset each later start would return at once.
        std::lock_guard lock(mutex_);
        starting_ = false;
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        std::swap(audioEngine_, capture);
        audioBufferCallback_ = std::move(callback);
        lastInputDevice_ = inputDeviceID;
        starting_ = false;
    }
}

std::shared_ptr<AudioBufferStream>
AudioProcessor::startStreamingRecordingLive(std::optional<std::uint32_t> inputDeviceID) {
    auto stream = std::make_shared<AudioBufferStream>();
    // The handler may run after the processor is gone, and then the weak pointer no longer locks.
    // Otherwise the lifeline's mutex holds off the destructor until the callback is removed and
    // the capture stopped.
    stream->setOnTermination([lifeline = std::weak_ptr(lifeline_)] {
        const auto alive = lifeline.lock();
        if (!alive)
            return;
        std::lock_guard lock(alive->mutex);
        if (alive->processor) {
            alive->processor->setAudioBufferCallback(nullptr);
            alive->processor->stopRecording();
        }
    });
    try {
        // The callback holds the stream weakly. A strong pointer would keep the stream alive after
        // its reader had let go of it, and the capture would go on.
        startRecordingLive(inputDeviceID,
                           [weakStream = std::weak_ptr(stream)](const std::vector<float>& samples) {
                               if (const auto reader = weakStream.lock())
                                   reader->yield(samples);
                           });
    } catch (...) {
        // The reader gets the error through the stream; this method still returns normally.
        stream->finish(std::current_exception());
    }
    return stream;
}

// The copy taken under the lock keeps the capture alive if it is stopped meanwhile, and the sound
// server is called without the lock. An error is logged and not thrown, and without a capture
// nothing happens.
void AudioProcessor::pauseRecording() {
    std::shared_ptr<Capture> capture;
    {
        std::lock_guard lock(mutex_);
        capture = audioEngine_;
    }
    if (!capture)
        return;
    try {
        capture->stream->pause();
    } catch (const Platform::SoundServerError& error) {
        Logging::error("Failed to pause the capture: " + std::string(error.what()));
    }
}

// Takes the current capture away, so its late buffers no longer match and are dropped by
// processBuffer. The samples and energies stay readable, and a second call finds nothing to stop.
void AudioProcessor::stopRecording() {
    std::shared_ptr<Capture> capture;
    {
        std::lock_guard lock(mutex_);
        capture = std::move(audioEngine_);
        audioEngine_.reset();
    }
    // Ends here, outside the lock, unless a resume still holds it.
}

// With the device of the last start the existing stream goes on; with another one a new capture
// takes its place. Neither clears the stored samples, unlike startRecordingLive, so the audio
// continues behind what is there. A null callback leaves the present one in place.
void AudioProcessor::resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                         AudioBufferCallback callback) {
    std::shared_ptr<Capture> capture;
    bool unchanged = false;
    {
        std::lock_guard lock(mutex_);
        capture = audioEngine_;
        unchanged = inputDeviceID == lastInputDevice_;
    }
    if (unchanged) {
        if (capture)
            capture->stream->resume();
    } else {
        // Declared before the lock and therefore destroyed after it, once the swap has put the old
        // capture here.
        auto replacement = setupEngine(inputDeviceID);
        std::lock_guard lock(mutex_);
        std::swap(audioEngine_, replacement);
    }
    // A replaced capture ends here, outside the lock.
    if (callback)
        setAudioBufferCallback(std::move(callback));
}

std::optional<std::vector<float>>
AudioProcessor::convertCapturedBuffer(Platform::AudioPCMBuffer& buffer,
                                      Platform::AudioConverter& converter) {
    // Audio already at 16 kHz needs no converter, and its channel 0 is taken as it is.
    if (buffer.format().sampleRate == sampleRate)
        return convertBufferToArray(buffer, arrayChunkSize);
    try {
        // Waiting for more keeps the converter's state, so consecutive buffers join up; ending the
        // stream would start it afresh at each buffer.
        const auto converted = runConverter(buffer, converter, AfterInput::waitForMore);
        return convertBufferToArray(*converted, arrayChunkSize);
    } catch (const WhisperError& error) {
        // The failed buffer is left out and the capture goes on with the next one.
        Logging::error("Failed to resample buffer: " + error.message());
        return std::nullopt;
    }
}

void AudioProcessor::processBuffer(std::vector<float> samples) {
    // A null source skips the comparison with the current capture, so these samples are accepted
    // whether or not anything is being recorded.
    processBuffer(std::move(samples), nullptr);
}

// Measures the samples first, stores them under the lock and copies out what the callback and the
// log line need. Both come after the lock is released, so the callback can use the processor's
// locking methods without blocking itself.
void AudioProcessor::processBuffer(std::vector<float> samples, const Capture* source) {
    const Energy energy = calculateEnergy(samples);
    AudioEnergy record;
    AudioBufferCallback callback;
    std::size_t sampleCount = 0;
    std::int64_t period = 0;
    {
        std::lock_guard lock(mutex_);
        // Drops buffers of a capture that was stopped, replaced or not yet installed, which would
        // otherwise mix into the audio of the current one.
        if (source && source != audioEngine_.get())
            return;
        audioSamples_.insert(audioSamples_.end(), samples.begin(), samples.end());
        float quiet = std::numeric_limits<float>::infinity();
        const std::size_t recent = std::min<std::size_t>(audioEnergy_.size(), quietRecords);
        for (auto it = audioEnergy_.end() - static_cast<std::ptrdiff_t>(recent);
             it != audioEnergy_.end(); ++it)
            quiet = std::min(quiet, it->avg);
        // The reference is the lowest rms of up to 20 earlier buffers, this one not included. A
        // quiet level of 0.01 is -40 dB, so an rms of 0.1, or -20 dB, gives (-20 + 40) / 40 = 0.5.
        // The first buffer has no earlier ones and gets 0.
        record = {relativeLevel(energy.avg, decibels(quiet)), energy.avg, energy.max, energy.min};
        audioEnergy_.push_back(record);
        callback = audioBufferCallback_;
        sampleCount = audioSamples_.size();
        period = minBufferLength_ * relativeEnergyWindow_;
    }
    if (callback)
        callback(samples);
    // Logs when the total is an exact multiple of the period: with a buffer length of 1600 and a
    // window of 20, at every 32000 samples. Testing the period first keeps a window of 0 from
    // dividing by zero.
    if (period > 0 && sampleCount % static_cast<std::size_t>(period) == 0)
        Logging::debug("Current audio size: " + std::to_string(sampleCount) +
                       " samples, most recent buffer: " + std::to_string(samples.size()) +
                       " samples, most recent energy: (" + OndrelCore::logText(record.rel) + ", " +
                       OndrelCore::logText(record.avg) + ", " + OndrelCore::logText(record.max) +
                       ", " + OndrelCore::logText(record.min) + ")");
}

std::optional<AudioProcessorOutputType> AudioProcessor::padOrTrim(const std::vector<float>& audio,
                                                                  std::int64_t startIndex,
                                                                  std::int64_t frameCount) const {
    return padOrTrimAudio(audio, startIndex, frameCount);
}

// Copies what the audio has from startIndex into a zeroed window. Of 500000 samples, a start at
// 480000 and a count of 480000 copy 20000 and leave 460000 zeros. Empty audio has no valid start
// and gives nothing.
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
    // A window that cannot be created gives nothing, just as a start outside the audio does, and
    // not an exception.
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

std::future<std::shared_ptr<Platform::AudioPCMBuffer>>
AudioProcessing::loadAudioAsync(const std::string& path) {
    // The path is copied into the task, since the caller's string may be gone before the thread
    // reads it. A loading error comes out of the future's get, and destroying the future waits for
    // the load to end.
    return std::async(std::launch::async, [path] { return AudioProcessor::loadAudio(path); });
}

std::optional<RGBAImage> AudioProcessing::createWaveformImage(const std::vector<float>& audio,
                                                              ImageSize size) {
    const auto limit = static_cast<double>(audio.size());
    // Written as a negation so that NaN is refused. The upper limit refuses infinity and keeps the
    // casts below in range.
    if (!(size.width >= 1 && size.height >= 1 && size.width <= limit && size.height <= limit))
        return std::nullopt;
    const auto width = static_cast<std::int64_t>(size.width);
    const auto height = static_cast<std::int64_t>(size.height);
    // Dividing avoids an overflow of width * height: with 10 samples and a height of 3 the limit
    // is 10 / 3 = 3, so 3 x 3 fits and 4 x 3 does not.
    if (width > static_cast<std::int64_t>(audio.size()) / height)
        return std::nullopt;
    RGBAImage image{width, height, std::vector<std::uint8_t>(std::size_t(width * height) * 4)};
    for (std::size_t i = 0; i < std::size_t(width * height); ++i) {
        std::uint32_t word;
        // Copies the bits of the float, as reading them through a pointer to another type would be
        // undefined. The sample 1.0 is 0x3F800000 and gives red 128, green 0, blue 0 and alpha 63.
        std::memcpy(&word, &audio[i], sizeof word);
        std::uint8_t* pixel = &image.pixels[i * 4];
        pixel[0] = static_cast<std::uint8_t>(word >> 16); // red
        pixel[1] = static_cast<std::uint8_t>(word >> 8);  // green
        pixel[2] = static_cast<std::uint8_t>(word);       // blue
        pixel[3] = static_cast<std::uint8_t>(word >> 24); // alpha
    }
    return image;
}

} // namespace Sonalet
