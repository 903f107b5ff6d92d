// The microphone recorder's own: its mix to mono and the source it records. What it shares with
// the system-audio recorder, its buffer, is tested over both in CaptureBufferTests.cpp.
// AudioRecorderOnServer.* record the tests' private PulseAudio daemon (tests/sound-server), whose
// null sink's monitor is the default source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/capture/AudioRecorder.h"
#include "tests/app/capture/CaptureTestSupport.h"

using namespace Sayloft;
using namespace CaptureTest;

TEST(AudioRecorder, MixesEveryChannelToTheirMean) {
    const struct {
        const char* name;
        std::vector<std::vector<float>> channels;
        std::vector<float> mono;
    } cases[] = {
        {"left 0.5 and right -0.5 cancel", {{0.5f, 0.5f}, {-0.5f, -0.5f}}, {0, 0}},
        {"one channel passes unchanged", {{0.25f, -1.5f, 0.125f}}, {0.25f, -1.5f, 0.125f}},
        {"three channels", {{0.3f, 0}, {0.6f, 0}, {0.9f, 0.3f}}, {0.6f, 0.1f}},
        {"no frames", {{}, {}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = static_cast<std::uint32_t>(c.channels[0].size());
        auto buffer = Platform::AudioPCMBuffer::make(
            *Platform::AudioFormat::standard(44100, static_cast<std::uint32_t>(c.channels.size())),
            std::max<std::uint32_t>(frames, 1));
        buffer->setFrameLength(frames);
        for (std::size_t ch = 0; ch < c.channels.size(); ++ch)
            std::copy(c.channels[ch].begin(), c.channels[ch].end(),
                      buffer->floatChannelData(static_cast<std::uint32_t>(ch)));
        const auto mono = AudioRecorder::mixToMono(*buffer);
        ASSERT_EQ(mono.size(), c.mono.size());
        for (std::size_t i = 0; i < mono.size(); ++i)
            EXPECT_NEAR(mono[i], c.mono[i], 1e-6) << i;
    }
}

namespace {

using AudioRecorderOnServer = OnSoundServer;

} // namespace

// The rate is the source's own: the harness's null sink runs at 44100 Hz, the sine source at
// 48000 Hz, and an 8-channel 16-bit sink at 8000 Hz; every block is mono float of 4096 frames.
TEST_F(AudioRecorderOnServer, RecordsTheDefaultSourceAtItsOwnRateInMonoBlocks) {
    const struct {
        const char* module;
        const char* source;
        double rate;
    } cases[] = {
        {nullptr, nullptr, 44100},
        {"module-sine-source source_name=sayloft_sine rate=48000", "sayloft_sine", 48000},
        {"module-null-sink sink_name=sayloft_odd format=s16le channels=8 rate=8000",
         "sayloft_odd.monitor", 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source ? c.source : "the harness's monitor");
        if (c.module)
            load(c.module, c.source);
        Heard heard;
        AudioRecorder recorder;
        recorder.setSampleSink(heard.sink());
        recorder.start(false);
        EXPECT_EQ(recorder.sampleRate(), c.rate);
        ASSERT_TRUE(waitFor([&] { return heard.count() >= 3 * 4096; }));
        recorder.stop();
        std::lock_guard lock(heard.mutex);
        for (const auto size : heard.sizes)
            EXPECT_EQ(size, 4096u);
        for (const float sample : heard.samples)
            ASSERT_TRUE(std::isfinite(sample) && std::fabs(sample) <= 1);
    }
}

// A second of a tone with the right channel inverted, then a second with both alike: only the
// second is heard.
TEST_F(AudioRecorderOnServer, StereoIsHeardAsTheMeanOfItsChannels) {
    const std::string tone = files.file("tone.wav"), opposed = files.file("opposed.wav"),
                      alike = files.file("alike.wav"), both = files.file("both.wav");
    ASSERT_TRUE(run("sox -n -r 44100 -c 1 -b 16 '" + tone + "' synth 1 sine 440 gain -6"));
    ASSERT_TRUE(run("sox '" + tone + "' '" + opposed + "' remix 1 1v-1"));
    ASSERT_TRUE(run("sox '" + tone + "' '" + alike + "' remix 1 1"));
    ASSERT_TRUE(run("sox '" + opposed + "' '" + alike + "' '" + both + "' pad 0.5 1"));
    Heard heard;
    AudioRecorder recorder;
    recorder.setSampleSink(heard.sink());
    recorder.start(false);
    ASSERT_TRUE(waitFor([&] { return heard.count() > 8192; }));
    // Played by the server from its own memory: a client that a busy machine starves would leave
    // gaps of silence inside the tone.
    ASSERT_TRUE(run("pactl upload-sample '" + both + "' sayloft_both"));
    ASSERT_TRUE(run("pactl play-sample sayloft_both"));
    // The loud stretch, once half a second of quiet has followed it.
    std::size_t loud = 0, first = 0, last = 0;
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(heard.mutex);
        loud = 0;
        for (std::size_t i = 0; i < heard.samples.size(); ++i) {
            if (std::fabs(heard.samples[i]) > 0.03f) {
                first = loud++ == 0 ? i : first;
                last = i;
            }
        }
        return loud > 0 && heard.samples.size() > last + 22050;
    })) << "the tone did not arrive";
    recorder.stop();
    EXPECT_NEAR(static_cast<double>(last - first), 44100, 2000) << "one second is heard";
    EXPECT_GT(loud, 30000u);
}
