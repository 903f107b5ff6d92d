// The audio front end as the speech pipeline sees it: loading files as 16 kHz mono samples,
// fitting samples to the model's window, and live capture. AudioProcessor is the standard
// implementation; a pipeline may bring its own. Implementations must be callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio/AudioPCMBuffer.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/audio/AudioBufferStream.h"
#include "speech/audio/AudioInputConfig.h"

namespace Sonalet {

// An input device that live capture can record from: a source of the sound server.
struct AudioDevice {
    std::uint32_t id = 0; // the source's index
    std::string name;
    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// An image of 8-bit RGBA pixels, row by row from the top, colour premultiplied by alpha.
struct RGBAImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> pixels; // width x height x 4 bytes: R, G, B, A
};

struct ImageSize {
    double width = 0;
    double height = 0;
};

// One file of a batch: its samples, or why it could not be loaded.
using AudioLoadResult = std::variant<std::vector<float>, std::exception_ptr>;

// A window of samples fitted for the feature extractor: float32, shape [window length].
using AudioProcessorOutputType = ML::MLMultiArray;

class AudioProcessing {
public:
    // Hears each captured buffer's samples, one at a time and in order, on the capture's own
    // thread and outside its lock; it may call back into the processor, and must not throw.
    using AudioBufferCallback = std::function<void(const std::vector<float>&)>;

    virtual ~AudioProcessing() = default;

    // Loads every file as 16 kHz mono samples, a few at a time; the results are in the order of
    // the paths, a failing file giving its error in its place without stopping the others.
    virtual std::vector<AudioLoadResult>
    loadAudio(const std::vector<std::string>& paths,
              const AudioInputConfig::ChannelMode& channelMode) const = 0;

    // Every sample captured live since the last start, 16 kHz mono.
    virtual std::vector<float> audioSamples() const = 0;
    // Keeps only the last `keepingLast` captured samples.
    virtual void purgeAudioSamples(std::int64_t keepingLast) = 0;
    // One loudness value in [0, 1] per captured buffer.
    virtual std::vector<float> relativeEnergy() const = 0;
    virtual std::int64_t relativeEnergyWindow() const = 0;
    virtual void setRelativeEnergyWindow(std::int64_t window) = 0;

    // Starts capturing from the device (none: the default input), handing each buffer's
    // samples to the callback.
    virtual void startRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                                    AudioBufferCallback callback = nullptr) = 0;
    // Starts capturing into a stream of buffers; a failed start finishes the stream with its
    // error. Dropping or finishing the stream stops the capture.
    virtual std::shared_ptr<AudioBufferStream>
    startStreamingRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt) = 0;
    virtual void pauseRecording() = 0;
    virtual void stopRecording() = 0;
    virtual void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                                     AudioBufferCallback callback = nullptr) = 0;

    // The samples [startIndex, startIndex + frameCount) of the audio, cut at its end and padded
    // with zeros to exactly frameCount; nothing when startIndex lies outside the audio.
    virtual std::optional<AudioProcessorOutputType> padOrTrim(const std::vector<float>& audio,
                                                              std::int64_t startIndex,
                                                              std::int64_t frameCount) const = 0;

    // The window fitting behind padOrTrim; saveSegment has no effect.
    static std::optional<ML::MLMultiArray> padOrTrimAudio(const std::vector<float>& audio,
                                                          std::int64_t startIndex = 0,
                                                          std::int64_t frameCount = 480000,
                                                          bool saveSegment = false);

    // Loads the file as the standard processor does, on a thread of its own.
    static std::future<std::shared_ptr<Platform::AudioPCMBuffer>>
    loadAudioAsync(const std::string& path);

    // The samples' bytes as pixels: each sample's four bytes, read as a little-endian word of
    // premultiplied alpha, red, green and blue, make one pixel, row by row. The size's
    // components are truncated; nothing unless both are finite and at least 1 and the samples
    // hold every pixel.
    static std::optional<RGBAImage> createWaveformImage(const std::vector<float>& audio,
                                                        ImageSize size);
};

} // namespace Sonalet

template <>
struct std::hash<Sonalet::AudioDevice> {
    std::size_t operator()(const Sonalet::AudioDevice& device) const noexcept {
        const std::size_t id = std::hash<std::uint32_t>{}(device.id);
        return id ^ (std::hash<std::string>{}(device.name) + 0x9e3779b97f4a7c15ULL + (id << 6) +
                     (id >> 2));
    }
};
