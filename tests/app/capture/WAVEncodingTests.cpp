/*
 * Checks the WAV images that makeWAVData builds from float samples: header fields and sample bytes
 * are read straight from the returned vector, arguments that do not fit the header must throw
 * ContractError, and whole images go to disk and come back through Platform::AudioFile. The byte
 * readers assume a 44-byte header followed by 16-bit little-endian samples and check no bounds, so
 * the vector has to be long enough before they are called. The accepted and refused tables meet at
 * the same limits, so a changed limit has to be followed in both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "app/capture/WAVEncoding.h"
#include "core/support/ContractError.h"
#include "platform/audio/AudioFile.h"
#include "tests/support/TemporaryFolder.h"

namespace fs = std::filesystem;
using Sayloft::makeWAVData;

namespace {

// The lowest byte comes first. The top byte is widened before its shift because a byte of 0x80 or
// more, moved up 24 bits, would not fit a signed int.
std::uint32_t u32(const std::vector<std::uint8_t>& data, std::size_t at) {
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | std::uint32_t{data[at + 3]} << 24;
}

std::uint16_t u16(const std::vector<std::uint8_t>& data, std::size_t at) {
    return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}

// Samples start right after the 44 header bytes and take two bytes each, so index 3 reads bytes 50
// and 51.
std::int16_t sampleAt(const std::vector<std::uint8_t>& data, std::size_t index) {
    return static_cast<std::int16_t>(u16(data, 44 + 2 * index));
}

TEST(WAVEncoding, HeaderFollowsTheSamplesRateAndChannels) {
    struct Case {
        std::size_t samples;
        double sampleRate;
        int channels;
        std::uint32_t writtenRate, byteRate;
        std::uint16_t blockAlign;
    };
    // Rates are cut, not rounded: 44100.9 is written as 44100 and 0.5 as 0. Block align is two
    // bytes times the channels, and byte rate is the written rate times that. The last row is the
    // largest that fits: 65538 * 65534 = 4294967292, four below 2^32.
    const Case cases[] = {
        {0, 16000, 1, 16000, 32000, 2},
        {10, 48000, 1, 48000, 96000, 2},
        {4, 44100.9, 1, 44100, 88200, 2},
        {6, 22050, 2, 22050, 88200, 4},
        {2, 0.5, 1, 0, 0, 2},
        {2, 8000, 0, 8000, 0, 0},
        {2, 4294967295.5, 0, 4294967295u, 0, 0},
        {2, 65538, 32767, 65538, 4294967292u, 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples at " << c.sampleRate);
        const std::vector<float> samples(c.samples, 0.25f);
        const auto data = makeWAVData(samples, c.sampleRate, c.channels);
        // The count covers the samples of both channels together, so the stereo row with 6 samples
        // has 12 data bytes, not 24.
        const std::uint32_t dataSize = static_cast<std::uint32_t>(2 * c.samples);
        // Stops the test here on a wrong size, since the reads below would otherwise run past the
        // end of the vector.
        ASSERT_EQ(data.size(), 44 + dataSize);
        EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "RIFF");
        // The RIFF size leaves out the first eight bytes, the tag and the size itself: 44 - 8 =
        // 36, plus the data.
        EXPECT_EQ(u32(data, 4), 36 + dataSize);
        EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(u32(data, 16), 16u);
        EXPECT_EQ(u16(data, 20), 1u);
        EXPECT_EQ(u16(data, 22), c.channels);
        EXPECT_EQ(u32(data, 24), c.writtenRate);
        EXPECT_EQ(u32(data, 28), c.byteRate);
        EXPECT_EQ(u16(data, 32), c.blockAlign);
        EXPECT_EQ(u16(data, 34), 16u);
        EXPECT_EQ(std::string(data.begin() + 36, data.begin() + 40), "data");
        EXPECT_EQ(u32(data, 40), dataSize);
    }
}

TEST(WAVEncoding, SamplesAreScaledBy32767AndTruncated) {
    struct Case {
        float sample;
        std::int16_t expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // Scaling cuts toward zero: 0.5 gives 16383.5 and so 16383, and -0.5 gives -16383. Values
    // beyond full scale are held at 32767 or -32767, never -32768, and NaN comes out as 32767.
    const Case cases[] = {
        {1.0f, 32767},   {1.5f, 32767},   {nan, 32767},        {infinity, 32767},
        {-1.0f, -32767}, {-2.0f, -32767}, {-infinity, -32767}, {0.99999f, 32766},
        {0.5f, 16383},   {-0.5f, -16383}, {-0.00001f, 0},      {0.00001f, 0},
        {0.0f, 0},       {-0.0f, 0},      {0.9999999f, 32766},
    };
    std::vector<float> samples;
    for (const auto& c : cases)
        samples.push_back(c.sample);
    const auto data = makeWAVData(samples, 16000, 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(sampleAt(data, i), cases[i].expected) << "sample " << cases[i].sample;
    // Looks at the raw bytes without the helpers, so that a shared mistake in byte order cannot
    // hide. 32767 is 0x7FFF, stored FF 7F; sample 4 is -32767, 0x8001, stored 01 80.
    EXPECT_EQ(data[44], 0xFF);
    EXPECT_EQ(data[45], 0x7F);
    EXPECT_EQ(data[44 + 2 * 4], 0x01);
    EXPECT_EQ(data[45 + 2 * 4], 0x80);
}

TEST(WAVEncoding, ArgumentsOutsideTheHeaderFieldsAreRefused) {
    struct Case {
        double sampleRate;
        int channels;
    };
    // A rate of -0.5 is refused although cutting it would give 0. 32768 channels would need a
    // block align of 65536, one more than 16 bits hold, and 65539 * 65534 is past 2^32 where 65538
    // still fits.
    const Case cases[] = {
        {-1, 1},
        {-0.5, 1},
        {std::numeric_limits<double>::quiet_NaN(), 1},
        {std::numeric_limits<double>::infinity(), 1},
        {4294967296.0, 1},
        {48000, 32768},
        {48000, -1},
        {4294967295.0, 1}, // byte rate overflows
        {65539, 32767},    // byte rate overflows
    };
    const std::vector<float> samples(4, 0.5f);
    for (const auto& c : cases)
        EXPECT_THROW(makeWAVData(samples, c.sampleRate, c.channels), OndrelCore::ContractError)
            << c.sampleRate << " Hz, " << c.channels << " channels";
}

TEST(WAVEncoding, MoreSamplesThanTheSizeFieldsHoldAreRefused) {
    // An untouched, unbacked mapping stands for a buffer one sample past the limit.
    const std::size_t count = Sayloft::maxWAVSampleCount + 1;
    void* memory = mmap(nullptr, count * sizeof(float), PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        GTEST_SKIP() << "cannot map " << count * sizeof(float) << " bytes";
    const std::span<const float> samples(static_cast<const float*>(memory), count);
    // EXPECT rather than ASSERT, so that a failure still reaches the munmap below.
    EXPECT_THROW(makeWAVData(samples, 48000, 1), OndrelCore::ContractError);
    munmap(memory, count * sizeof(float));
}

TEST(WAVEncoding, ImagesLoadBackThroughTheAudioFileReader) {
    struct Case {
        double sampleRate;
        int channels;
        std::size_t frames;
    };
    const Case cases[] = {{16000, 1, 16000}, {44100, 1, 4410}, {48000, 2, 4800}};
    const TestSupport::TemporaryFolder temporary;
    const fs::path& folder = temporary.path();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sampleRate << " Hz, " << c.channels << " channels");
        std::vector<float> samples(c.frames * c.channels);
        // Samples are interleaved, and the second channel is inverted at half the level, so
        // swapped or mixed channels would show up in the comparison.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.8f * std::sin(0.01f * static_cast<float>(i)) *
                         (i % c.channels == 0 ? 1.0f : -0.5f);
        const auto data = makeWAVData(samples, c.sampleRate, c.channels);
        const fs::path path = folder / "recording.wav";
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the reader opens the same path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));

        Platform::AudioFile file(path.string());
        ASSERT_EQ(file.length(), static_cast<std::int64_t>(c.frames));
        ASSERT_EQ(file.processingFormat().sampleRate, c.sampleRate);
        ASSERT_EQ(file.processingFormat().channelCount, static_cast<std::uint32_t>(c.channels));
        const auto buffer = Platform::AudioPCMBuffer::make(file.processingFormat(),
                                                           static_cast<std::uint32_t>(c.frames));
        ASSERT_TRUE(buffer);
        file.read(*buffer, static_cast<std::uint32_t>(c.frames));
        ASSERT_EQ(buffer->frameLength(), c.frames);
        // Compares each 97th frame. Cutting to 16 bits loses less than 1/32767, about 0.00003,
        // which the tolerance of 0.0001 covers.
        for (int channel = 0; channel < c.channels; ++channel)
            for (std::size_t frame = 0; frame < c.frames; frame += 97)
                EXPECT_NEAR(buffer->floatChannelData(static_cast<std::uint32_t>(channel))[frame],
                            samples[frame * c.channels + channel], 1e-4);
    }
}

} // namespace
