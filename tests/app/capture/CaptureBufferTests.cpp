// The recorders' shared buffer on its own, with captures that hold nothing: what a start or a
// stop lets in while it runs outside the lock.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/capture/CaptureBuffer.h"
#include "tests/app/capture/CaptureTestSupport.h"

using namespace Sayloft;
using namespace CaptureTest;

namespace {

std::unique_ptr<CaptureBuffer::Capture> nothing() {
    return std::make_unique<CaptureBuffer::Capture>();
}

} // namespace

// A start while another starts or stops does nothing; blocks of the capture being stopped are
// kept until it has ended, and none after; the stop hands out its own capture's samples.
TEST(CaptureBuffer, AStartDuringAStartOrAStopDoesNothing) {
    CaptureBuffer buffer(1000, "test capture", 16000);
    Heard heard;
    buffer.setSampleSink(heard.sink());
    int opened = 0;
    std::uint64_t first = 0;
    buffer.start(true, [&](std::uint64_t generation) {
        ++opened;
        first = generation;
        buffer.restart(8000);
        buffer.start(false, [&](std::uint64_t) {
            ++opened;
            return nothing();
        });
        return nothing();
    });
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(buffer.isCapturing());
    EXPECT_TRUE(buffer.bufferSamples());
    buffer.append({0.5f, 0.5f}, first);

    const auto recording = buffer.stop([&](CaptureBuffer::Capture&) {
        buffer.start(true, [&](std::uint64_t) {
            ++opened;
            return nothing();
        });
        buffer.append({0.5f}, first);
    });
    ASSERT_TRUE(recording);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(buffer.isCapturing());
    EXPECT_EQ(recording->sampleRate, 8000);
    EXPECT_EQ(samplesIn(recording->wavData), 3u);
    buffer.append({0.5f}, first);
    EXPECT_EQ(heard.count(), 3u) << "a block of the stopped capture was taken";
    EXPECT_EQ(buffer.bufferedSampleCount(), 0u);
    EXPECT_FALSE(buffer.stop());
}

// A capture that fails to open leaves the buffer idle, ready for the next start.
TEST(CaptureBuffer, AFailedStartLeavesItIdle) {
    CaptureBuffer buffer(1000, "test capture", 16000);
    EXPECT_THROW(buffer.start(true,
                              [](std::uint64_t) -> std::unique_ptr<CaptureBuffer::Capture> {
                                  throw std::runtime_error("no server");
                              }),
                 std::runtime_error);
    EXPECT_FALSE(buffer.isCapturing());
    EXPECT_FALSE(buffer.stop());
    buffer.start(true, [](std::uint64_t) { return nothing(); });
    EXPECT_TRUE(buffer.isCapturing());
}
