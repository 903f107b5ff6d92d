// The microphone recorder. AudioRecorderOnServer.* record the tests' private PulseAudio daemon
// (tests/sound-server), whose null sink's monitor is the default source; the others need no
// server or start one of their own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/capture/AudioError.h"
#include "app/capture/AudioRecorder.h"
#include "platform/audio/SoundServer.h"
#include "tests/app/capture/CaptureTestSupport.h"
#include "tests/support/SoundServerTestSupport.h"

using namespace Sayloft;
using namespace SoundServerTest;
using namespace CaptureTest;

namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& data, std::size_t at) {
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | std::uint32_t{data[at + 3]} << 24;
}

} // namespace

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

TEST(AudioRecorder, StopWithoutACaptureIsNotRecording) {
    AudioRecorder recorder;
    EXPECT_EQ(recorder.sampleRate(), 44100);
    EXPECT_TRUE(recorder.bufferSamples());
    try {
        recorder.stop();
        ADD_FAILURE() << "a stop without a start";
    } catch (const AudioError& error) {
        EXPECT_EQ(error, AudioError::notRecording());
        EXPECT_STREQ(error.what(), "Not currently recording.");
    }
    EXPECT_STREQ(AudioError::permissionDenied().what(), "Microphone access denied.");
}

// Past the cap (in the application the most one WAV file holds) the buffer keeps what it has and
// says so once; the sink still hears every block.
TEST(AudioRecorder, BufferingStopsAtTheCapAndSaysSoOnce) {
    traceIntoTemporaryFolder();
    AudioRecorder recorder({.maxBufferedSamples = 10000});
    Heard heard;
    recorder.setSampleSink(heard.sink());
    TraceLines trace;
    for (int i = 0; i < 4; ++i)
        recorder.appendSamples(std::vector<float>(4096, 0.25f));
    EXPECT_EQ(recorder.bufferedSampleCount(), 10000u);
    EXPECT_EQ(heard.count(), 4u * 4096);
    const auto lines = trace.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(withoutMemory(lines[0]),
              "mic capture \u2014 buffer full at 0s, 10000 samples: later audio is not kept")
        << lines[0];
}

// A server that is not there, and one that takes the connection and never answers: the start
// fails (the second at the connect deadline), and the recorder stays idle.
TEST(AudioRecorder, AStartThatCannotConnectLeavesTheRecorderIdle) {
    TemporaryFolder folder;
    const std::string silentPath = folder.file("silent");
    SilentServer silent(silentPath);
    ConnectDeadline deadline(300ms);
    const int threads = threadCount();

    for (const std::string& server : {std::string("unix:/nonexistent"), "unix:" + silentPath}) {
        SCOPED_TRACE(server);
        ServerAddress at(server);
        AudioRecorder recorder;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(recorder.start(false), Platform::SoundServerError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 10s) << "it gave up";
        EXPECT_FALSE(recorder.isCapturing());
        EXPECT_FALSE(recorder.bufferSamples()) << "the flag was stored before connecting";
        EXPECT_THROW(recorder.stop(), AudioError);
        EXPECT_TRUE(waitFor([&] { return threadCount() == threads; })) << "a thread is left";
    }
}

// A daemon of the test's own, killed while it is recorded: the end is traced and noticed after
// the last block, nothing crashes, and the stop hands out what came before.
TEST(AudioRecorder, ADaemonKilledMidCaptureLeavesWhatWasBuffered) {
    traceIntoTemporaryFolder();
    PrivateSoundServer daemon;
    Heard heard;
    std::atomic<std::size_t> noticedAt = 0;
    std::atomic<int> notices = 0;
    AudioRecorder recorder;
    recorder.setSampleSink(heard.sink());
    recorder.setNoticeSink([&](CaptureNotice notice) {
        EXPECT_EQ(notice, CaptureNotice::streamFailed);
        noticedAt = heard.count();
        ++notices;
    });
    recorder.start(true);
    ASSERT_TRUE(waitFor([&] { return heard.count() >= 3 * 4096; }));
    TraceLines trace;
    daemon.kill();
    ASSERT_TRUE(waitFor([&] { return notices > 0; })) << "the failure was not noticed";
    const std::size_t before = heard.count();
    EXPECT_EQ(noticedAt, before) << "a block came after the notice";
    const auto recording = recorder.stop();
    EXPECT_EQ(samplesIn(recording.wavData), before);
    EXPECT_EQ(recording.sampleCount, before);
    EXPECT_EQ(recording.sampleRate, 44100);
    EXPECT_EQ(notices, 1);
    const auto lines = trace.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("mic stream STOPPED mid-recording \u2014 ", 0), 0u) << lines[0];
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
        AudioRecorder recorder;
        Heard heard;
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
    AudioRecorder recorder;
    Heard heard;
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

TEST_F(AudioRecorderOnServer, AStartWhileCapturingChangesNothing) {
    AudioRecorder recorder;
    recorder.start(true);
    ASSERT_TRUE(waitFor([&] { return recorder.bufferedSampleCount() > 0; }));
    recorder.start(false);
    EXPECT_TRUE(recorder.bufferSamples());
    EXPECT_TRUE(recorder.isCapturing());
    EXPECT_GT(recorder.bufferedSampleCount(), 0u) << "the buffer was not emptied";
    recorder.stop();
}

// Unbuffered, the stop hands out the empty WAV; buffered, every block captured; both with the
// wall-clock duration. A second stop is refused.
TEST_F(AudioRecorderOnServer, StopHandsOutTheRecordingAndItsWallClockDuration) {
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
        AudioRecorder recorder;
        Heard heard;
        recorder.setSampleSink(heard.sink());
        const auto before = std::chrono::steady_clock::now();
        recorder.start(buffered);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitFor([&] { return heard.count() >= 44100; }));
        std::this_thread::sleep_for(1s);
        const auto stopping = std::chrono::steady_clock::now();
        const auto recording = recorder.stop();
        const auto stopped = std::chrono::steady_clock::now();
        EXPECT_GE(recording.duration, std::chrono::duration<double>(stopping - started).count());
        EXPECT_LE(recording.duration, std::chrono::duration<double>(stopped - before).count());
        EXPECT_EQ(recording.sampleRate, 44100);
        EXPECT_EQ(u32(recording.wavData, 24), 44100u);
        // Every block handed over before the stop is in the file. How much audio came in that
        // time is the server's affair: a loaded daemon starts its monitor late.
        if (buffered) {
            EXPECT_EQ(samplesIn(recording.wavData), heard.count());
            EXPECT_LE(static_cast<double>(samplesIn(recording.wavData)),
                      recording.duration * 44100 + 4096);
        } else
            EXPECT_EQ(recording.wavData.size(), 44u);
        EXPECT_THROW(recorder.stop(), AudioError);
    }
}

// The sink installed after the start hears every later block, in order and without a gap, even
// when it keeps the first one for a second: the capture hands blocks over and never waits.
TEST_F(AudioRecorderOnServer, TheSinkHearsEveryBlockAfterItIsInstalled) {
    load("module-sine-source source_name=sayloft_sine rate=48000", "sayloft_sine");
    AudioRecorder recorder;
    recorder.start(true);
    ASSERT_TRUE(waitFor([&] { return recorder.bufferedSampleCount() > 0; }));
    Heard heard;
    std::atomic<bool> held = false;
    recorder.setSampleSink([&, sink = heard.sink()](std::span<const float> block) {
        if (!held.exchange(true))
            std::this_thread::sleep_for(1s);
        sink(block);
    });
    ASSERT_TRUE(waitFor([&] { return heard.count() >= 2 * 48000; }));
    const auto recording = recorder.stop();
    std::lock_guard lock(heard.mutex);
    const std::size_t total = samplesIn(recording.wavData);
    ASSERT_GE(total, heard.samples.size());
    // The sink's samples are the recording's last ones, as the WAV stores them.
    const std::size_t offset = total - heard.samples.size();
    for (std::size_t i = 0; i < heard.samples.size(); ++i)
        ASSERT_EQ(sampleAt(recording.wavData, offset + i),
                  static_cast<std::int16_t>(heard.samples[i] * 32767.0f))
            << i;
}

// A recording that reaches the cap keeps its first samples for the file, while the sink hears
// everything that follows.
TEST_F(AudioRecorderOnServer, ARecordingAtItsCapKeepsItsStartAndTheSinkHearsOn) {
    load("module-sine-source source_name=sayloft_sine rate=48000", "sayloft_sine");
    AudioRecorder recorder({.maxBufferedSamples = 20000});
    Heard heard;
    recorder.setSampleSink(heard.sink());
    recorder.start(true);
    ASSERT_TRUE(waitFor([&] { return heard.count() >= 60000; }));
    EXPECT_EQ(recorder.bufferedSampleCount(), 20000u);
    const auto recording = recorder.stop();
    ASSERT_EQ(samplesIn(recording.wavData), 20000u);
    std::lock_guard lock(heard.mutex);
    for (std::size_t i = 0; i < 20000; ++i)
        ASSERT_EQ(sampleAt(recording.wavData, i),
                  static_cast<std::int16_t>(heard.samples[i] * 32767.0f))
            << i;
}

// At 48000 Hz a line is written at 2,880,000 buffered samples, the next 2,880,000 later. The
// source is suspended so that only the test's own blocks count.
TEST_F(AudioRecorderOnServer, TracesEveryMinuteOfBufferedAudio) {
    traceIntoTemporaryFolder();
    load("module-sine-source source_name=sayloft_sine rate=48000", "sayloft_sine");
    AudioRecorder recorder;
    recorder.start(true);
    ASSERT_TRUE(waitFor([&] { return recorder.bufferedSampleCount() > 0; }));
    ASSERT_TRUE(run("pactl suspend-source sayloft_sine 1"));
    const std::size_t count = settled([&] { return recorder.bufferedSampleCount(); });
    ASSERT_LT(count, 2'880'000u);

    TraceLines trace;
    recorder.appendSamples(std::vector<float>(2'880'000 - count - 1, 0.0f));
    EXPECT_EQ(recorder.lastTraceCount(), 0u);
    recorder.appendSamples({0.0f});
    EXPECT_EQ(recorder.lastTraceCount(), 2'880'000u);
    recorder.appendSamples(std::vector<float>(2'879'999, 0.0f));
    recorder.appendSamples({0.0f, 0.0f});
    EXPECT_EQ(recorder.lastTraceCount(), 5'760'001u);
    const auto lines = trace.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(withoutMemory(lines[0]), "mic capture \u2014 60s buffered, 2880000 samples")
        << lines[0];
    EXPECT_EQ(withoutMemory(lines[1]), "mic capture \u2014 120s buffered, 5760001 samples")
        << lines[1];
    ASSERT_TRUE(run("pactl suspend-source sayloft_sine 0"));
    recorder.stop();
}

// Released while capturing, from another thread or from inside its own sink: the stream ends,
// no block arrives later, and no thread is left (the sanitizer build checks memory).
TEST_F(AudioRecorderOnServer, ARecorderReleasedWhileCapturingEndsItsCapture) {
    const int threads = threadCount();
    for (const bool fromItsSink : {false, true}) {
        SCOPED_TRACE(fromItsSink ? "from its sink" : "from another thread");
        auto recorder = std::make_shared<AudioRecorder>();
        std::atomic<int> blocks = 0;
        std::atomic<bool> released = false;
        std::atomic<bool> afterRelease = false;
        recorder->setSampleSink([&](std::span<const float>) {
            afterRelease = afterRelease || released;
            if (++blocks == 3 && fromItsSink) {
                recorder.reset();
                released = true;
            }
        });
        recorder->start(true);
        ASSERT_TRUE(waitFor([&] { return blocks >= 3; }));
        if (!fromItsSink) {
            recorder.reset();
            released = true;
        }
        ASSERT_TRUE(waitFor([&] { return released.load(); }));
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(afterRelease) << "a block reached the sink after the release";
        EXPECT_TRUE(waitFor([&] { return threadCount() == threads; })) << "a thread is left";
    }
}
