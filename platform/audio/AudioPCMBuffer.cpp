/*
 * Validates audio formats and keeps blocks of samples in anonymous memory mappings, one per
 * buffer. A buffer comes only from the factory, which checks the format, sizes the mapping and
 * hands it to a shared object whose deleter unmaps it. The channels lie end to end in that
 * mapping, each as long as the frame capacity, so the accessors step to the channel first and
 * leave the frame offset to the caller. The frame length is a marker beside the storage, while
 * clearing is bounded by the capacity.
 */
#include "platform/audio/AudioPCMBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Platform {

std::optional<AudioFormat> AudioFormat::make(double sampleRate, std::uint32_t channelCount,
                                             CommonFormat commonFormat) {
    // The finiteness test is what stops NaN, for which sampleRate <= 0 is false.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channelCount == 0)
        return std::nullopt;
    return AudioFormat{sampleRate, channelCount, commonFormat};
}

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, std::uint32_t channelCount) {
    return make(sampleRate, channelCount, CommonFormat::pcmFormatFloat32);
}

void AudioPCMBuffer::Unmap::operator()(void* data) const {
    munmap(data, bytes);
}

std::shared_ptr<AudioPCMBuffer> AudioPCMBuffer::make(const AudioFormat& format,
                                                     std::uint32_t frameCapacity) {
    // AudioFormat is a plain struct that a caller can fill with anything, so its fields are
    // checked again before they size the mapping.
    if (!AudioFormat::make(format.sampleRate, format.channelCount, format.commonFormat))
        return nullptr;
    const std::size_t sampleBytes = format.commonFormat == CommonFormat::pcmFormatFloat32
                                        ? sizeof(float)
                                        : sizeof(std::int16_t);
    std::size_t bytes = 0;
    // mmap refuses a length of zero, so a capacity of 0 still maps one frame. For 1024 stereo
    // float frames the products are 2048 samples, then 8192 bytes; an overflow in either ends in
    // null.
    if (__builtin_mul_overflow(std::max<std::size_t>(1, frameCapacity),
                               std::size_t{format.channelCount}, &bytes) ||
        __builtin_mul_overflow(bytes, sampleBytes, &bytes))
        return nullptr;
    // Fresh anonymous pages read as zeros; mapping them at once spares a fault per page.
    void* storage = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (storage == MAP_FAILED)
        return nullptr;
    return std::shared_ptr<AudioPCMBuffer>(
        new AudioPCMBuffer(format, frameCapacity, storage, bytes));
}

AudioPCMBuffer::AudioPCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity,
                               void* storage, std::size_t bytes)
    : format_(format), frameCapacity_(frameCapacity), storage_(storage, Unmap{bytes}) {}

// Moves the marker alone: samples between the old and the new length keep what they held.
void AudioPCMBuffer::setFrameLength(std::uint32_t frameLength) {
    if (frameLength > frameCapacity_)
        throw std::out_of_range("Frame length exceeds the buffer's capacity");
    frameLength_ = frameLength;
}

std::size_t AudioPCMBuffer::bytesPerSample() const {
    return format_.commonFormat == CommonFormat::pcmFormatFloat32 ? sizeof(float)
                                                                  : sizeof(std::int16_t);
}

void* AudioPCMBuffer::channelBytes(std::uint32_t channel) const {
    if (channel >= format_.channelCount)
        return nullptr;
    // Widening the channel first keeps the product in size_t. With a capacity of 1024 floats,
    // channel 1 starts 4096 bytes in.
    return static_cast<char*>(storage_.get()) +
           std::size_t{channel} * frameCapacity_ * bytesPerSample();
}

float* AudioPCMBuffer::floatChannelData(std::uint32_t channel) {
    return format_.commonFormat == CommonFormat::pcmFormatFloat32
               ? static_cast<float*>(channelBytes(channel))
               : nullptr;
}

const float* AudioPCMBuffer::floatChannelData(std::uint32_t channel) const {
    return const_cast<AudioPCMBuffer*>(this)->floatChannelData(channel);
}

std::int16_t* AudioPCMBuffer::int16ChannelData(std::uint32_t channel) {
    return format_.commonFormat == CommonFormat::pcmFormatInt16
               ? static_cast<std::int16_t*>(channelBytes(channel))
               : nullptr;
}

const std::int16_t* AudioPCMBuffer::int16ChannelData(std::uint32_t channel) const {
    return const_cast<AudioPCMBuffer*>(this)->int16ChannelData(channel);
}

void AudioPCMBuffer::zeroFrames(std::uint32_t start, std::uint32_t count) {
    if (start > frameCapacity_ || count > frameCapacity_ - start)
        throw std::out_of_range("Frames outside the buffer's capacity");
    static const std::uintptr_t pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (std::uint32_t channel = 0; channel < format_.channelCount; ++channel) {
        char* begin =
            static_cast<char*>(channelBytes(channel)) + std::size_t{start} * bytesPerSample();
        char* end = begin + std::size_t{count} * bytesPerSample();
        // Rounds the start up and the end down, so that only pages wholly inside this channel's
        // range are released and neighbouring samples survive. With 4096-byte pages, bytes 1000 to
        // 10000 give 4096 and 8192: one page is released, 3096 bytes are cleared before it and
        // 1808 after it.
        const auto first =
            (reinterpret_cast<std::uintptr_t>(begin) + pageSize - 1) & ~(pageSize - 1);
        const auto last = reinterpret_cast<std::uintptr_t>(end) & ~(pageSize - 1);
        // Whole pages read back as zeros once released; the ragged ends are cleared by hand.
        if (first < last &&
            madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
            std::memset(begin, 0, reinterpret_cast<char*>(first) - begin);
            std::memset(reinterpret_cast<char*>(last), 0, end - reinterpret_cast<char*>(last));
        } else {
            std::memset(begin, 0, end - begin);
        }
    }
}

} // namespace Platform
