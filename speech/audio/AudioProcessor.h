// The standard audio front end: loads audio files of any type FFmpeg decodes as 32-bit float
// samples, mono, 16 kHz (mixing channels, resampling, reading long files in 600 s windows), fits
// samples to the model's window, measures energy for voice detection, and captures live audio
// from the sound server with the energy of every buffer. The static operations keep no state, so
// any number may run at once on any threads; the capture state sits behind the object's one lock,
// and its members may be called from any thread, callbacks included.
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

    AudioProcessor();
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

    // The loudness of one captured buffer: rel in [0, 1] against the recent quiet level, the
    // RMS (avg) and the largest and smallest absolute sample.
    struct AudioEnergy {
        float rel = 0;
        float avg = 0;
        float max = 0;
        float min = 0;
        friend bool operator==(const AudioEnergy&, const AudioEnergy&) = default;
    };
    struct Energy {
        float avg = 0;
        float max = 0;
        float min = 0;
    };

    // Whether the sound server answers within its connect deadline, which is all the permission
    // there is. Logs "Microphone access denied" when it does not.
    static bool requestRecordPermission();
    // The sound server's sources with at least one channel: id = the source's index, name = its
    // description. Empty (with an error log) when the server does not answer.
    static std::vector<AudioDevice> getAudioDevices();
    static float calculateAverageEnergy(std::span<const float> samples);
    static Energy calculateEnergy(std::span<const float> samples);
    // 1 at 0 dB, 0 at the reference level (-60 dB when none), clamped to [0, 1]; 0 when undefined.
    static float calculateRelativeEnergy(std::span<const float> samples,
                                         std::optional<float> reference);
    // Whether any of the entries that stand for the last nextBufferInSeconds (0.1 s each) lies
    // above the threshold, leaving out the newest 10 unless that leaves fewer than 10.
    static bool isVoiceDetected(const std::vector<float>& energy, float nextBufferInSeconds,
                                float silenceThreshold);

    std::vector<float> audioSamples() const override;
    // Keeps only the last `keepingLast` samples; a negative count keeps everything.
    void purgeAudioSamples(std::int64_t keepingLast) override;
    std::vector<AudioEnergy> audioEnergy() const;
    std::vector<float> relativeEnergy() const override;
    std::int64_t relativeEnergyWindow() const override;
    void setRelativeEnergyWindow(std::int64_t window) override;
    std::optional<std::uint32_t> lastInputDevice() const;
    // The buffer size asked of the sound server, in frames at the source's rate. Throws
    // OndrelCore::ContractError for a size below 1 or beyond 32 bits.
    std::int64_t minBufferLength() const;
    void setMinBufferLength(std::int64_t frames);
    AudioBufferCallback audioBufferCallback() const;
    void setAudioBufferCallback(AudioBufferCallback callback);
    bool isInputSuppressed() const;
    // While set, captured buffers are stored and measured as zeros; callbacks still run.
    void setInputSuppressed(bool suppressed);
    void suppressInputIfNeeded(std::vector<float>& samples) const;

    // Empties the samples and energy records, connects to the sound server and records the
    // device's source (none: the default source; an id naming no source logs an error and takes
    // the default). Throws WhisperError (microphoneUnavailable "Microphone access was not
    // granted.") when the server does not answer within its connect deadline, WhisperError
    // (audioProcessingFailed) or Platform::SoundServerError when the capture cannot be set up;
    // the running capture, callback and device then stay. A start while another is starting
    // returns at once.
    void startRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                            AudioBufferCallback callback = nullptr) override;
    std::shared_ptr<AudioBufferStream>
    startStreamingRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt) override;
    // Pauses the capture; nothing without one. A server that fails to pause it is logged.
    void pauseRecording() override;
    // Ends the capture; samples, energy, callback and last device stay.
    void stopRecording() override;
    // On the last device: resumes the paused capture (nothing after a stop). On another: a new
    // capture there, keeping the samples. A given callback replaces the stored one.
    void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                             AudioBufferCallback callback = nullptr) override;

    // One captured buffer as 16 kHz samples: converted when it is at another rate (the
    // converter's state carries over to the next buffer), then channel 0. Nothing, with the
    // error log "Failed to resample buffer: ...", when it cannot be converted.
    static std::optional<std::vector<float>>
    convertCapturedBuffer(Platform::AudioPCMBuffer& buffer, Platform::AudioConverter& converter);
    // Stores and measures one buffer of 16 kHz samples and hands it to the callback.
    void processBuffer(std::vector<float> samples);

    std::optional<AudioProcessorOutputType> padOrTrim(const std::vector<float>& audio,
                                                      std::int64_t startIndex,
                                                      std::int64_t frameCount) const override;

private:
    struct Capture;
    struct Lifeline;

    // A started capture on the device; throws as startRecordingLive does.
    std::shared_ptr<Capture> setupEngine(std::optional<std::uint32_t> inputDeviceID);
    // Stores the buffer when it comes from the current capture (null: from anywhere).
    void processBuffer(std::vector<float> samples, const Capture* source);

    mutable std::mutex mutex_;
    std::optional<std::uint32_t> lastInputDevice_;
    std::shared_ptr<Capture> audioEngine_;
    std::vector<float> audioSamples_;
    std::vector<AudioEnergy> audioEnergy_;
    std::int64_t relativeEnergyWindow_ = 20;
    AudioBufferCallback audioBufferCallback_;
    std::int64_t minBufferLength_ = 1600;
    bool isInputSuppressed_ = false;
    bool starting_ = false;
    std::shared_ptr<Lifeline> lifeline_;
};

} // namespace Sonalet
