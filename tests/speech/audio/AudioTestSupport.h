// Helpers shared by the audio tests: fixture paths, a private temporary folder, WAV writing, a
// log recorder, a detector with fixed answers and a readable form of sample ranges.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/support/Logging.h"
#include "platform/audio/AudioPCMBuffer.h"
#include "speech/audio/VoiceActivityDetector.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

namespace AudioTest {

inline std::string fixture(const std::string& name) {
    return std::string(TestPaths::fixturesFolder) + "/audio/" + name;
}

using TestSupport::TemporaryFolder;

// Writes 16-bit PCM WAV; channels[c][i] in [-1, 1].
inline void writeWav(const std::string& path, int sampleRate,
                     const std::vector<std::vector<float>>& channels) {
    // The first channel's length is taken as the frame count for all, so no later channel may be
    // shorter. With no channel, at(0) throws std::out_of_range before the file is opened.
    const auto count = static_cast<std::uint32_t>(channels.at(0).size());
    const auto channelCount = static_cast<std::uint16_t>(channels.size());
    const std::uint32_t dataBytes = count * channelCount * 2;
    std::ofstream out(path, std::ios::binary);
    // Both writers copy the integer's bytes as they lie in memory, which gives the little-endian
    // fields of WAV on a little-endian host.
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // This size counts what follows it: the remaining 36 header bytes and the data. 100 mono
    // frames are 200 data bytes, so 236 is written.
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channelCount);
    u32(static_cast<std::uint32_t>(sampleRate));
    // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
    u32(static_cast<std::uint32_t>(sampleRate) * channelCount * 2);
    u16(static_cast<std::uint16_t>(channelCount * 2));
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    // Samples are interleaved by frame, so stereo is laid out L0 R0 L1 R1. Clamping comes before
    // scaling, so 1.5 becomes 32767 rather than overflowing, and 0.5 rounds to 16384.
    std::vector<std::int16_t> frames(std::size_t{count} * channelCount);
    for (std::uint32_t i = 0; i < count; ++i)
        for (std::uint16_t c = 0; c < channelCount; ++c)
            frames[std::size_t{i} * channelCount + c] = static_cast<std::int16_t>(
                std::lround(std::clamp(channels[c][i], -1.0f, 1.0f) * 32767));
    out.write(reinterpret_cast<const char*>(frames.data()),
              static_cast<std::streamsize>(frames.size() * 2));
}

inline std::vector<float> sine(double frequency, int sampleRate, std::size_t count,
                               float amplitude = 0.5f) {
    // The phase starts at zero, so the first sample is 0. At the default amplitude the RMS is
    // about 0.35.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] =
            amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * i / sampleRate));
    return samples;
}

// The header of a 16 kHz mono 16-bit file ("wav", "aiff" or "flac") that states `frames` frames
// of audio, with nothing after it; `dataBytes` overrides the byte count a WAV's data chunk states.
inline std::string audioHeader(const std::string& format, std::uint32_t frames,
                               std::optional<std::uint32_t> dataBytes = std::nullopt) {
    std::string bytes;
    // Appends the lowest `size` bytes of the value and drops higher ones. 18 in four bytes is 00
    // 00 00 12 in hex when big-endian and 12 00 00 00 when little-endian.
    const auto put = [&](std::uint64_t value, int size, bool bigEndian) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<char>(value >> (8 * (bigEndian ? size - 1 - i : i))));
    };
    const std::uint32_t rate = 16000;
    if (format == "wav") {
        // An overriding count also goes into the RIFF size, so the two sizes agree with each other
        // even when neither matches `frames`.
        const std::uint32_t data = dataBytes.value_or(frames * 2);
        bytes += "RIFF";
        put(36 + std::uint64_t{data}, 4, false);
        bytes += "WAVEfmt ";
        put(16, 4, false);
        put(1, 2, false); // PCM
        put(1, 2, false);
        put(rate, 4, false);
        put(rate * 2, 4, false);
        put(2, 2, false);
        put(16, 2, false);
        bytes += "data";
        put(data, 4, false);
    } else if (format == "aiff") {
        bytes += "FORM";
        // The 46 bytes are the form type (4), the whole COMM chunk (8 + 18) and the SSND chunk's
        // header with its two leading fields (8 + 8).
        put(46 + std::uint64_t{frames} * 2, 4, true);
        bytes += "AIFFCOMM";
        put(18, 4, true);
        put(1, 2, true);
        put(frames, 4, true);
        put(16, 2, true);
        put(16383 + 13, 2, true); // 16000 as an 80-bit float: 2^13 x 1.953125
        // The 80-bit format stores its leading one explicitly: 0xFA / 0x80 is 1.953125.
        put(0xFA00000000000000, 8, true);
        bytes += "SSND";
        // The eight extra bytes are the offset and block size fields, written as zeros next.
        put(8 + std::uint64_t{frames} * 2, 4, true);
        put(0, 8, true);
    } else {
        bytes += "fLaC";
        put(0x80, 1, true); // the last metadata block: STREAMINFO of 34 bytes
        put(34, 3, true);
        put(4096, 2, true);
        put(4096, 2, true);
        // Zero minimum and maximum frame sizes mean unknown in STREAMINFO.
        put(0, 6, true);
        // Rate (20 bits), channels - 1 (3), bits - 1 (5), total frames (36).
        put((std::uint64_t{rate} << 44) | (std::uint64_t{15} << 36) | frames, 8, true);
        // Sixteen zero bytes stand for an MD5 that was not computed. They complete the 34 bytes
        // stated above: 4 + 6 + 8 + 16.
        put(0, 8, true);
        put(0, 8, true);
    }
    return bytes;
}

// A float buffer holding the given channels' samples.
inline std::shared_ptr<Platform::AudioPCMBuffer>
makeBuffer(double rate, const std::vector<std::vector<float>>& channels) {
    // There must be at least one channel, and none may be longer than the first, whose length sets
    // the room in the buffer.
    auto buffer = Platform::AudioPCMBuffer::make(
        *Platform::AudioFormat::standard(rate, static_cast<std::uint32_t>(channels.size())),
        static_cast<std::uint32_t>(channels[0].size()));
    buffer->setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(),
                  buffer->floatChannelData(static_cast<std::uint32_t>(c)));
    return buffer;
}

// Records every log message at debug level and up while it lives.
class LogRecorder {
public:
    // The callback is global and captures this object, so only one recorder should live at a time:
    // a second would take over the messages of the first.
    LogRecorder() {
        OndrelCore::Logging::updateLogLevel(OndrelCore::Logging::LogLevel::debug);
        OndrelCore::Logging::updateCallback([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    // The callback is removed before the members it writes to are destroyed. The level goes to
    // none, not back to what it was before.
    ~LogRecorder() {
        OndrelCore::Logging::updateCallback(nullptr);
        OndrelCore::Logging::updateLogLevel(OndrelCore::Logging::LogLevel::none);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Matches only at the start of a line. It works on the copy from lines(), which takes the lock
    // itself, so this method must not hold the mutex.
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& line : lines())
            n += line.rfind(prefix, 0) == 0;
        return n;
    }

private:
    // Messages can come from capture threads while a test reads; mutable lets the const readers
    // lock.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Decides by a fixed list of frames, whatever the samples.
class ScriptedDetector : public Sonalet::VoiceActivityDetector {
public:
    explicit ScriptedDetector(std::vector<bool> frames)
        : VoiceActivityDetector(16000, 1600), frames_(std::move(frames)) {}
    // The list is not fitted to the input, so a test must pass samples that suit its number of
    // frames.
    std::vector<bool> voiceActivity(std::span<const float>) const override { return frames_; }

private:
    std::vector<bool> frames_;
};

} // namespace AudioTest

namespace Sonalet {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// detector.
inline void PrintTo(const VoiceActivityDetector::Range& range, std::ostream* out) {
    *out << "[" << range.startIndex << ", " << range.endIndex << ")";
}

} // namespace Sonalet
