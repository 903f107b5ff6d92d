/*
 * Checks that appending a stretch of one buffer to another copies the right frames of every
 * channel, or refuses and leaves the destination as it was. The buffers are filled with numbers
 * that reveal channel and frame, so a misplaced copy shows in the values. Refusals are told apart
 * by the one line they log.
 */
#include "speech/audio/AudioPCMBufferExtensions.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/speech/audio/AudioTestSupport.h"

using Platform::AudioFormat;
using Platform::AudioPCMBuffer;
using Platform::CommonFormat;
using Sonalet::appendContents;

namespace {

// A float buffer whose channel c holds c * 100 + frame index, frameLength frames long.
std::shared_ptr<AudioPCMBuffer> numbered(std::uint32_t channels, std::uint32_t frameLength,
                                         std::uint32_t capacity) {
    // Samples are written by capacity before the frame length is set, so frameLength must not
    // exceed capacity. Below 100 frames no two channels share a value.
    auto buffer = AudioPCMBuffer::make(*AudioFormat::standard(16000, channels), capacity);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frameLength; ++i)
            buffer->floatChannelData(c)[i] = static_cast<float>(c * 100 + i);
    buffer->setFrameLength(frameLength);
    return buffer;
}

// Copies only up to the frame length, so unused capacity behind it never enters a comparison.
std::vector<float> channel(const AudioPCMBuffer& buffer, std::uint32_t c) {
    const float* data = buffer.floatChannelData(c);
    return {data, data + buffer.frameLength()};
}

} // namespace

TEST(AppendContents, AppendsTheFramesOfEveryChannel) {
    const auto destination = numbered(2, 2, 10);
    const auto source = numbered(2, 6, 6);
    // Three frames from index 3 are 3, 4 and 5, placed behind the two already there.
    EXPECT_TRUE(appendContents(*destination, *source, 3, 3));
    EXPECT_EQ(destination->frameLength(), 5u);
    EXPECT_EQ(channel(*destination, 0), (std::vector<float>{0, 1, 3, 4, 5}));
    EXPECT_EQ(channel(*destination, 1), (std::vector<float>{100, 101, 103, 104, 105}));
    // Up to the very last frame of room.
    EXPECT_TRUE(appendContents(*destination, *source, 0, 5));
    EXPECT_EQ(destination->frameLength(), 10u);
    // Starting at the end of the source and appending to a full destination is accepted when the
    // count is zero.
    EXPECT_TRUE(appendContents(*destination, *source, 6, 0));
}

// The checks have an order: format, then the source range, then the room left. The row asking for
// the largest 32-bit count would also lack room, yet it must report insufficient audio.
TEST(AppendContents, RefusesWithoutChangingTheDestination) {
    const auto source = numbered(1, 10, 10);
    const auto int16 =
        AudioPCMBuffer::make(*AudioFormat::make(16000, 1, CommonFormat::pcmFormatInt16), 10);
    int16->setFrameLength(10);
    const auto stereo = numbered(2, 10, 10);
    const auto otherRate = AudioPCMBuffer::make(*AudioFormat::standard(44100, 1), 10);
    otherRate->setFrameLength(10);
    // Adding a count of 2 to this start overflows a signed 64-bit integer, so the range check must
    // not rely on that sum.
    constexpr auto far = std::numeric_limits<std::int64_t>::max();
    struct Case {
        // The case only refers to its source, so the buffers above must outlive the table.
        const AudioPCMBuffer& from;
        std::int64_t start;
        std::uint32_t count;
        std::uint32_t destinationCapacity;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {*stereo, 0, 1, 20, "Format mismatch"},
        {*otherRate, 0, 1, 20, "Format mismatch"},
        {*source, 5, 6, 20, "Insufficient audio in buffer"},
        {*source, -1, 2, 20, "Insufficient audio in buffer"},
        {*source, far, 2, 20, "Insufficient audio in buffer"},
        {*source, 0, std::numeric_limits<std::uint32_t>::max(), 20, "Insufficient audio in buffer"},
        // Room for 4 of 10 frames: nothing is appended rather than a truncated stretch.
        {*source, 0, 10, 7, "Insufficient space in buffer"},
    };
    for (const auto& c : cases) {
        // A fresh destination per case keeps one refusal from affecting the next. With a capacity
        // of 7 and three frames used, four remain for the ten requested.
        const auto destination = numbered(1, 3, c.destinationCapacity);
        AudioTest::LogRecorder log;
        EXPECT_FALSE(appendContents(*destination, c.from, c.start, c.count)) << c.logLine;
        EXPECT_EQ(channel(*destination, 0), (std::vector<float>{0, 1, 2})) << c.logLine;
        // Comparing the whole log shows that checking stops at the first failure.
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.logLine});
    }
    // Both buffers are int16, so the formats match and the refusal comes from the later access to
    // float samples.
    const auto int16Destination = AudioPCMBuffer::make(int16->format(), 20);
    AudioTest::LogRecorder log;
    EXPECT_FALSE(appendContents(*int16Destination, *int16, 0, 5));
    EXPECT_EQ(int16Destination->frameLength(), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Failed to access float channel data"});
}
