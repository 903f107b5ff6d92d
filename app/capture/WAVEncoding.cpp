/*
 * Builds a WAV image in memory: makeWAVHeader checks that the values fit their fields and lays out
 * the 44 bytes, then makeWAVData appends each sample as converted by pcm16. The put helpers return
 * the position after what they wrote, so the order of the calls is the file layout.
 */
#include "app/capture/WAVEncoding.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/support/ContractError.h"

namespace Sayloft {
namespace {

constexpr double twoTo32 = 4294967296.0;

template <typename T>
std::uint8_t* putLittleEndian(std::uint8_t* out, T value) {
    // Shifting gives the same bytes on any host: 0x1234 is written as 0x34, 0x12.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        *out++ = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

// The array of five is four letters and the terminating zero, which is not copied.
std::uint8_t* putTag(std::uint8_t* out, const char (&tag)[5]) {
    return std::copy(tag, tag + 4, out);
}

void refuse(const std::string& what) {
    throw OndrelCore::ContractError("Cannot encode WAV data: " + what);
}

} // namespace

std::int16_t pcm16(float sample) {
    // Negated so that NaN, for which every comparison is false, lands here along with 1 and above.
    if (!(sample < 1.0f))
        return 32767;
    // Scaling by 32767 keeps the range symmetric: -2 is clamped to -1 and gives -32767, and -0.5
    // gives -16383.5, cut to -16383.
    return static_cast<std::int16_t>(std::max(sample, -1.0f) * 32767.0f);
}

std::array<std::uint8_t, 44> makeWAVHeader(std::size_t sampleCount, double sampleRate,
                                           int channelCount) {
    // At the limit the data takes 4294967250 bytes, and with the 36 added below 4294967286, still
    // under 2^32.
    if (sampleCount > maxWAVSampleCount)
        refuse(std::to_string(sampleCount) + " samples are more than a WAV file holds");
    // Checked before the cast below, since converting a double outside the integer's range is
    // undefined.
    if (!std::isfinite(sampleRate) || sampleRate < 0 || sampleRate >= twoTo32)
        refuse("the sample rate " + std::to_string(sampleRate) + " does not fit the header");
    // The frame size, two bytes per channel, must fit 16 bits too: 32767 channels give 65534.
    if (channelCount < 0 || channelCount > 32767)
        refuse("the channel count " + std::to_string(channelCount) + " does not fit the header");
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    // Multiplied in 64 bits so that the check sees the true product instead of a wrapped one;
    // 48000 Hz mono gives 96000.
    const std::uint64_t byteRate =
        std::uint64_t{rate} * static_cast<std::uint64_t>(channelCount) * 2;
    if (byteRate >= std::uint64_t{1} << 32)
        refuse("the byte rate of " + std::to_string(rate) + " Hz with " +
               std::to_string(channelCount) + " channels does not fit the header");

    const auto dataSize = static_cast<std::uint32_t>(sampleCount * 2);
    std::array<std::uint8_t, 44> header{};
    std::uint8_t* out = putTag(header.data(), "RIFF");
    out = putLittleEndian(out, std::uint32_t{36 + dataSize});
    out = putTag(out, "WAVE");
    out = putTag(out, "fmt ");
    out = putLittleEndian(out, std::uint32_t{16});
    out = putLittleEndian(out, std::uint16_t{1});
    out = putLittleEndian(out, static_cast<std::uint16_t>(channelCount));
    out = putLittleEndian(out, rate);
    out = putLittleEndian(out, static_cast<std::uint32_t>(byteRate));
    out = putLittleEndian(out, static_cast<std::uint16_t>(channelCount * 2));
    out = putLittleEndian(out, std::uint16_t{16});
    out = putTag(out, "data");
    putLittleEndian(out, dataSize);
    return header;
}

std::vector<std::uint8_t> makeWAVData(std::span<const float> samples, double sampleRate,
                                      int channelCount) {
    // Made first, so that a refusal comes before the image is allocated.
    const auto header = makeWAVHeader(samples.size(), sampleRate, channelCount);
    std::vector<std::uint8_t> out(header.size() + samples.size() * 2);
    std::uint8_t* data = std::copy(header.begin(), header.end(), out.data());
    for (const float sample : samples)
        data = putLittleEndian(data, static_cast<std::uint16_t>(pcm16(sample)));
    return out;
}

} // namespace Sayloft
