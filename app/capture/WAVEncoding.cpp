#include "app/capture/WAVEncoding.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/support/ContractError.h"

namespace Sayloft {
namespace {

constexpr double twoTo32 = 4294967296.0;

void append(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

template <typename T>
void appendLittleEndian(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::int16_t pcm16(float sample) {
    if (!(sample < 1.0f))
        return 32767;
    return static_cast<std::int16_t>(std::max(sample, -1.0f) * 32767.0f);
}

void refuse(const std::string& what) {
    throw OndrelCore::ContractError("Cannot encode WAV data: " + what);
}

} // namespace

std::vector<std::uint8_t> makeWAVData(std::span<const float> samples, double sampleRate,
                                      int channelCount) {
    if (samples.size() > maxWAVSampleCount)
        refuse(std::to_string(samples.size()) + " samples are more than a WAV file holds");
    if (!std::isfinite(sampleRate) || sampleRate < 0 || sampleRate >= twoTo32)
        refuse("the sample rate " + std::to_string(sampleRate) + " does not fit the header");
    if (channelCount < 0 || channelCount > 32767)
        refuse("the channel count " + std::to_string(channelCount) + " does not fit the header");
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    const std::uint64_t byteRate =
        std::uint64_t{rate} * static_cast<std::uint64_t>(channelCount) * 2;
    if (byteRate >= std::uint64_t{1} << 32)
        refuse("the byte rate of " + std::to_string(rate) + " Hz with " +
               std::to_string(channelCount) + " channels does not fit the header");

    const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(44 + std::size_t{dataSize});
    append(out, "RIFF");
    appendLittleEndian(out, std::uint32_t{36 + dataSize});
    append(out, "WAVE");
    append(out, "fmt ");
    appendLittleEndian(out, std::uint32_t{16});
    appendLittleEndian(out, std::uint16_t{1});
    appendLittleEndian(out, static_cast<std::uint16_t>(channelCount));
    appendLittleEndian(out, rate);
    appendLittleEndian(out, static_cast<std::uint32_t>(byteRate));
    appendLittleEndian(out, static_cast<std::uint16_t>(channelCount * 2));
    appendLittleEndian(out, std::uint16_t{16});
    append(out, "data");
    appendLittleEndian(out, dataSize);

    out.resize(44 + std::size_t{dataSize});
    std::uint8_t* data = out.data() + 44;
    for (const float sample : samples) {
        const auto value = static_cast<std::uint16_t>(pcm16(sample));
        *data++ = static_cast<std::uint8_t>(value);
        *data++ = static_cast<std::uint8_t>(value >> 8);
    }
    return out;
}

} // namespace Sayloft
