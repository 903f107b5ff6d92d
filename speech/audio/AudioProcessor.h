// The standard audio front end: loads audio files of any type FFmpeg decodes as 32-bit float
// samples, mono, 16 kHz (mixing channels, resampling, reading long files in 600 s windows), fits
// samples to the model's window and measures frame energy for voice detection. The file and
// energy operations are static and keep no state, so any number may run at once on any threads;
// the live-capture state is guarded by the object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/AudioConverter.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/AudioPCMBuffer.h"
#include "speech/audio/AudioProcessing.h"
#include "speech/audio/VoiceActivityDetector.h"

namespace Sonalet {

class AudioProcessor : public AudioProcessing {
public:
    using ChannelMode = AudioInputConfig::ChannelMode;
    using Buffer = std::shared_ptr<Platform::AudioPCMBuffer>;

    AudioProcessor() = default;
    ~AudioProcessor() override;

    // The whole file, or the stretch between the times (seconds), as 16 kHz mono samples.
    // Throws WhisperError (loadAudioFailed) and, when the file cannot be opened,
    // Platform::AudioFileError.
    static std::vector<float> loadAudioAsFloatArray(
        const std::string& path, const ChannelMode& channelMode = ChannelMode::sumChannels(),
        std::optional<double> startTime = 0, std::optional<double> endTime = std::nullopt);
    // The same as one 16 kHz mono buffer.
    static Buffer loadAudio(const std::string& path,
                            const ChannelMode& channelMode = ChannelMode::sumChannels(),
                            std::optional<double> startTime = 0,
                            std::optional<double> endTime = std::nullopt,
                            std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);
    // The stretch of an open file as one 16 kHz mono buffer; reads the file in chunks of at most
    // maxReadFrameSize frames (1323000 when none). Moves the file's position.
    static Buffer loadAudio(Platform::AudioFile& file,
                            const ChannelMode& channelMode = ChannelMode::sumChannels(),
                            std::optional<double> startTime = 0,
                            std::optional<double> endTime = std::nullopt,
                            std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);

    // frameCount frames (none: the file's length) from the file's position, mixed to mono and
    // resampled chunk by chunk; null (with an error log) on any failure.
    static Buffer resampleAudio(Platform::AudioFile& file, double sampleRate,
                                std::uint32_t channelCount, const ChannelMode& channelMode,
                                std::optional<std::uint32_t> frameCount,
                                std::uint32_t maxReadFrameSize);
    // The buffer at the given rate and channel count; null (with an error log) on failure.
    static Buffer resampleAudio(const Buffer& buffer, double sampleRate,
                                std::uint32_t channelCount);
    // Runs the converter over the whole buffer into a new one sized for the output rate.
    // Throws WhisperError (audioProcessingFailed).
    static Buffer resampleBuffer(const Buffer& buffer, Platform::AudioConverter& converter);
    // One channel from several as the mode says; a buffer of fewer than two channels comes back
    // as it is. Null (with an error log) on failure.
    static Buffer convertToMono(const Buffer& buffer, const ChannelMode& mode);
    // Channel 0's samples, read in steps of chunkSize; every step read is zeroed in the buffer.
    static std::vector<float> convertBufferToArray(Platform::AudioPCMBuffer& buffer,
                                                   std::int64_t chunkSize = 1024);

    // One decision per frame, true for voice: frame i starts at i x frameLengthSamples, and its
    // energy is the RMS of its samples plus the overlap it reaches into the next frame, cut at
    // the end of the samples; voice when that lies strictly above the threshold. Throws
    // OndrelCore::ContractError for a negative count or overlap, a frame length that is not
    // positive, or more frames than start inside the samples.
    static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> samples,
                                                            std::int64_t chunkCount,
                                                            std::int64_t frameLengthSamples,
                                                            std::int64_t frameOverlapSamples,
                                                            float energyThreshold);
    // The sample ranges of voice that the standard EnergyVAD finds.
    static std::vector<VoiceActivityDetector::Range>
    calculateNonSilentChunks(std::span<const float> samples);

    std::vector<AudioLoadResult> loadAudio(const std::vector<std::string>& paths,
                                           const ChannelMode& channelMode) const override;

    std::vector<float> audioSamples() const override;
    void purgeAudioSamples(std::int64_t keepingLast) override;
    std::vector<float> relativeEnergy() const override;
    std::int64_t relativeEnergyWindow() const override;
    void setRelativeEnergyWindow(std::int64_t window) override;

    // Live capture from input devices is not available in this build: starting throws
    // WhisperError (microphoneUnavailable); pausing and stopping have nothing to do.
    void startRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                            AudioBufferCallback callback = nullptr) override;
    void pauseRecording() override;
    void stopRecording() override;
    void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                             AudioBufferCallback callback = nullptr) override;

    std::optional<AudioProcessorOutputType> padOrTrim(const std::vector<float>& audio,
                                                      std::int64_t startIndex,
                                                      std::int64_t frameCount) const override;

private:
    mutable std::mutex mutex_;
    std::vector<float> audioSamples_;
    std::vector<float> relativeEnergy_;
    std::int64_t relativeEnergyWindow_ = 20;
};

} // namespace Sonalet
