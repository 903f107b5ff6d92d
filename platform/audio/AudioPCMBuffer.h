// Uncompressed audio in memory: a format (rate, channels, sample type) and a buffer of
// non-interleaved frames with a fixed capacity and a current length.
// A buffer is not synchronised: one thread at a time may use it; formats are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace Platform {

enum class CommonFormat { pcmFormatFloat32, pcmFormatInt16 };

struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    CommonFormat commonFormat = CommonFormat::pcmFormatFloat32;

    // A positive finite rate and at least one channel; nothing otherwise.
    static std::optional<AudioFormat> make(double sampleRate, std::uint32_t channelCount,
                                           CommonFormat commonFormat);
    // 32-bit float, non-interleaved.
    static std::optional<AudioFormat> standard(double sampleRate, std::uint32_t channelCount);

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

class AudioPCMBuffer {
public:
    // Nothing when the format is not valid or the storage cannot be had. The frames start out
    // as zeros.
    static std::shared_ptr<AudioPCMBuffer> make(const AudioFormat& format,
                                                std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Throws std::out_of_range beyond the capacity.
    void setFrameLength(std::uint32_t frameLength);

    // A channel's frameCapacity samples; null when the format is not of that sample type or the
    // channel does not exist.
    float* floatChannelData(std::uint32_t channel);
    const float* floatChannelData(std::uint32_t channel) const;
    std::int16_t* int16ChannelData(std::uint32_t channel);
    const std::int16_t* int16ChannelData(std::uint32_t channel) const;

    // Sets frames [start, start + count) of every channel to zero and hands the whole memory
    // pages among them back to the system. Throws std::out_of_range beyond the capacity.
    void zeroFrames(std::uint32_t start, std::uint32_t count);

    AudioPCMBuffer(const AudioPCMBuffer&) = delete;
    AudioPCMBuffer& operator=(const AudioPCMBuffer&) = delete;

private:
    struct Unmap {
        std::size_t bytes;
        void operator()(void* data) const;
    };

    AudioPCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity, void* storage,
                   std::size_t bytes);
    std::size_t bytesPerSample() const;
    void* channelBytes(std::uint32_t channel) const;

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::unique_ptr<void, Unmap> storage_;
};

} // namespace Platform
