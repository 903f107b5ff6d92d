// The application's one audio encoder: float samples to a complete 16-bit PCM WAV file image in
// memory (44-byte header, then the samples). Stateless and without I/O: callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Sayloft {

// The most samples one image holds, so that its sizes fit the header's 32-bit fields (at
// 48000 Hz mono more than twelve hours). Recorders keep their buffers within it.
inline constexpr std::size_t maxWAVSampleCount = 2'147'483'625;

// The image of the samples, written in their own order (interleaved already when channelCount is
// above 1). Each sample s becomes trunc(max(s, -1) * 32767), or 32767 when s is 1 or more or
// not a number. The header carries the sample rate truncated toward zero. Throws
// OndrelCore::ContractError, writing nothing, when a header field would overflow: more than
// maxWAVSampleCount samples, a sample rate that is negative, not finite or 2^32 or more, a
// channel count outside 0...32767, or a byte rate of 2^32 or more.
std::vector<std::uint8_t> makeWAVData(std::span<const float> samples, double sampleRate,
                                      int channelCount);

// The 44-byte header of an image of that many samples; refuses what makeWAVData refuses.
std::array<std::uint8_t, 44> makeWAVHeader(std::size_t sampleCount, double sampleRate,
                                           int channelCount);

// One sample as the image holds it.
std::int16_t pcm16(float sample);

} // namespace Sayloft
