// The recorders' shared buffer: on its own, with captures that hold nothing (what a start or a
// stop lets in while it runs outside the lock), then through each recorder, every case run over
// the microphone's and the system audio's. RecordersOnServer/* record the tests' private
// PulseAudio daemon (tests/sound-server); the others need no server or start one of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/capture/AudioError.h"
#include "app/capture/AudioRecorder.h"
#include "app/capture/CaptureBuffer.h"
#include "app/capture/SystemAudioError.h"
#include "app/capture/SystemAudioRecorder.h"
#include "platform/audio/SoundServer.h"
#include "tests/app/capture/CaptureTestSupport.h"

using namespace Sayloft;
using namespace CaptureTest;

namespace {

std::unique_ptr<CaptureBuffer::Capture> nothing() {
    return std::make_unique<CaptureBuffer::Capture>();
}

std::uint32_t u32(const std::vector<std::uint8_t>& data, std::size_t at) {
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | std::uint32_t{data[at + 3]} << 24;
}

// Keeps nothing awake: the desktop's screen saver is the system-audio tests' own affair.
struct NoInhibitor : IdleInhibitor {
    std::unique_ptr<IdleInhibition> inhibit(const std::string&) override {
        return std::make_unique<IdleInhibition>();
    }
};

} // namespace

// What the cases need to know of a recorder: how it is made and started, the rate it records the
// tests' server at, the words of its errors and traces, and a 48000 Hz tone it hears there with
// the command that suspends it (given 1 or 0). Named outside the anonymous namespace, so that
// CTest calls a case after its recorder: "Recorders.StopWithoutACaptureIsNotRecording<MicCapture>".
struct MicCapture {
    using Recorder = AudioRecorder;
    using Error = AudioError;                      // of a stop without a capture
    using StartError = Platform::SoundServerError; // of a start that cannot connect
    static constexpr double rate = 44100;          // before a start, and the harness's null sink's
    static constexpr const char* denied = "Microphone access denied.";
    static constexpr const char* captureName = "mic capture";
    static constexpr const char* streamName = "mic stream";
    static constexpr const char* salvaged = nullptr; // its stop asks nothing of the server
    static constexpr const char* toneModule =
        "module-sine-source source_name=sayloft_sine rate=48000";
    static constexpr const char* toneSource = "sayloft_sine";
    static constexpr const char* suspend = "pactl suspend-source sayloft_sine";

    static std::unique_ptr<AudioRecorder> make(std::size_t maxBufferedSamples = maxWAVSampleCount) {
        return std::make_unique<AudioRecorder>(
            AudioRecorder::Options{.maxBufferedSamples = maxBufferedSamples});
    }
    static void start(AudioRecorder& recorder, bool bufferSamples) {
        recorder.start(bufferSamples);
    }
    static double rateOf(const AudioRecorder& recorder) { return recorder.sampleRate(); }
};

struct SystemAudioCapture {
    using Recorder = SystemAudioRecorder;
    using Error = SystemAudioError;
    using StartError = SystemAudioError;
    static constexpr double rate = 48000;
    static constexpr const char* denied =
        "Other apps' audio cannot be captured: no sound server (PulseAudio or PipeWire) is "
        "answering, or it has no output to listen to.";
    static constexpr const char* captureName = "sysaudio capture";
    static constexpr const char* streamName = "sysaudio stream";
    static constexpr const char* salvaged = "sysaudio stopCapture failed, salvaging buffer \u2014 ";
    static constexpr const char* toneModule = "module-sine sink=sayloft_test frequency=440";
    static constexpr const char* toneSource = "";
    static constexpr const char* suspend = "pactl suspend-sink sayloft_test";

    static std::unique_ptr<SystemAudioRecorder>
    make(std::size_t maxBufferedSamples = maxWAVSampleCount) {
        SystemAudioRecorder::Options options;
        options.maxBufferedSamples = maxBufferedSamples;
        options.inhibitor = std::make_shared<NoInhibitor>();
        return std::make_unique<SystemAudioRecorder>(options);
    }
    static void start(SystemAudioRecorder& recorder, bool bufferSamples) {
        recorder.start(std::nullopt, bufferSamples);
    }
    static double rateOf(const SystemAudioRecorder&) { return SystemAudioRecorder::sampleRate; }
};

namespace {

using BothRecorders = ::testing::Types<MicCapture, SystemAudioCapture>;

template <typename Adapter>
class Recorders : public ::testing::Test {};
TYPED_TEST_SUITE(Recorders, BothRecorders);

template <typename Adapter>
class RecordersOnServer : public OnSoundServer {};
TYPED_TEST_SUITE(RecordersOnServer, BothRecorders);

// Suspends what the command names while it lives.
class Suspended {
public:
    explicit Suspended(std::string command) : command_(std::move(command)) {
        EXPECT_TRUE(run(command_ + " 1"));
    }
    ~Suspended() { EXPECT_TRUE(run(command_ + " 0")); }

    Suspended(const Suspended&) = delete;
    Suspended& operator=(const Suspended&) = delete;

private:
    const std::string command_;
};

} // namespace

// A start while another starts or stops does nothing; blocks of the capture being stopped are
// kept until it has ended, and none after; the stop hands out its own capture's samples.
TEST(CaptureBuffer, AStartDuringAStartOrAStopDoesNothing) {
    Heard heard;
    CaptureBuffer buffer(1000, "test capture", 16000);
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

TYPED_TEST(Recorders, StopWithoutACaptureIsNotRecording) {
    const auto recorder = TypeParam::make();
    EXPECT_EQ(TypeParam::rateOf(*recorder), TypeParam::rate);
    EXPECT_TRUE(recorder->bufferSamples());
    EXPECT_FALSE(recorder->isCapturing());
    try {
        recorder->stop();
        ADD_FAILURE() << "a stop without a start";
    } catch (const typename TypeParam::Error& error) {
        EXPECT_EQ(error, TypeParam::Error::notRecording());
        EXPECT_STREQ(error.what(), "Not currently recording.");
    }
    EXPECT_STREQ(TypeParam::Error::permissionDenied().what(), TypeParam::denied);
}

// Every block, the empty one too, reaches the buffer and the sink; past the cap (in the
// application the most one WAV file holds) the buffer keeps what it has and says so once, and
// the sink still hears every block.
TYPED_TEST(Recorders, BlocksReachTheSinkAndTheBufferUpToItsCap) {
    traceIntoTemporaryFolder();
    Heard heard;
    const auto recorder = TypeParam::make(10000);
    recorder->setSampleSink(heard.sink());
    TraceLines trace;
    recorder->appendSamples({});
    EXPECT_EQ(heard.blocks, 1u);
    for (int i = 0; i < 4; ++i)
        recorder->appendSamples(std::vector<float>(4096, 0.25f));
    EXPECT_EQ(recorder->bufferedSampleCount(), 10000u);
    EXPECT_EQ(heard.count(), 4u * 4096);
    EXPECT_EQ(heard.blocks, 5u);
    const auto lines = trace.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(withoutMemory(lines[0]),
              std::string(TypeParam::captureName) +
                  " \u2014 buffer full at 0s, 10000 samples: later audio is not kept")
        << lines[0];
}

// A server that is not there, and one that takes the connection and never answers: the start
// fails (the second at the connect deadline), and the recorder stays idle.
TYPED_TEST(Recorders, AStartThatCannotConnectLeavesTheRecorderIdle) {
    TemporaryFolder folder;
    const std::string silentPath = folder.file("silent");
    SilentServer silent(silentPath);
    ConnectDeadline deadline(300ms);
    const int threads = threadCount();

    for (const std::string& server : {std::string("unix:/nonexistent"), "unix:" + silentPath}) {
        SCOPED_TRACE(server);
        ServerAddress at(server);
        const auto recorder = TypeParam::make();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(TypeParam::start(*recorder, false), typename TypeParam::StartError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 10s) << "it gave up";
        EXPECT_FALSE(recorder->isCapturing());
        EXPECT_FALSE(recorder->bufferSamples()) << "the flag was stored before connecting";
        EXPECT_THROW(recorder->stop(), typename TypeParam::Error);
        EXPECT_TRUE(waitFor([&] { return threadCount() == threads; })) << "a thread is left";
    }
}

// A daemon of the test's own, killed while it is recorded: the end is traced and noticed once,
// after the last block, whether the notice sink came before the start or after it, with the
// samples captured until then, buffered or not; nothing crashes, the recorder stays capturing,
// and its stop (which the server no longer answers) hands out what came before.
TYPED_TEST(Recorders, ADaemonKilledMidCaptureLeavesWhatWasBuffered) {
    traceIntoTemporaryFolder();
    for (const auto& [sinkFirst, buffering] :
         {std::pair(true, true), std::pair(false, true), std::pair(true, false)}) {
        SCOPED_TRACE(std::string(sinkFirst ? "notice sink before the start"
                                           : "notice sink after the start") +
                     (buffering ? ", buffering" : ", not buffering"));
        PrivateSoundServer daemon;
        Heard heard;
        Notices notices;
        const auto recorder = TypeParam::make();
        recorder->setSampleSink(heard.sink());
        if (sinkFirst)
            recorder->setNoticeSink(notices.sink(heard));
        TypeParam::start(*recorder, buffering);
        if (!sinkFirst)
            recorder->setNoticeSink(notices.sink(heard));
        ASSERT_TRUE(waitFor([&] { return heard.count() >= 3 * 4096; }));
        TraceLines trace;
        daemon.kill();
        ASSERT_TRUE(waitFor([&] { return notices.size() > 0; })) << "the failure was not noticed";
        const std::size_t before = heard.count();
        EXPECT_EQ(notices.at(CaptureNotice::streamFailed), before)
            << "a block came after the notice";
        EXPECT_TRUE(recorder->isCapturing());
        const auto recording = recorder->stop();
        EXPECT_EQ(samplesIn(recording.wavData), buffering ? before : 0);
        EXPECT_EQ(recording.sampleCount, before);
        EXPECT_EQ(recording.sampleRate, TypeParam::rate);
        EXPECT_EQ(notices.size(), 1u);
        const auto lines = trace.take();
        ASSERT_EQ(lines.size(), TypeParam::salvaged ? 2u : 1u);
        char died[128];
        std::snprintf(died, sizeof died, " \u2014 %.0fs (%zu samples) captured before it died",
                      static_cast<double>(before) / TypeParam::rate, before);
        EXPECT_EQ(lines[0].rfind(
                      std::string(TypeParam::streamName) + " STOPPED mid-recording \u2014 ", 0),
                  0u)
            << lines[0];
        EXPECT_TRUE(lines[0].ends_with(died)) << lines[0];
        if (TypeParam::salvaged) {
            EXPECT_EQ(lines[1].rfind(TypeParam::salvaged, 0), 0u) << lines[1];
        }
    }
}

// A start while capturing changes nothing, not even the buffering flag, and keeps the buffer.
TYPED_TEST(RecordersOnServer, AStartWhileCapturingChangesNothing) {
    const auto recorder = TypeParam::make();
    TypeParam::start(*recorder, true);
    ASSERT_TRUE(waitFor([&] { return recorder->bufferedSampleCount() > 0; }));
    TypeParam::start(*recorder, false);
    EXPECT_TRUE(recorder->bufferSamples());
    EXPECT_TRUE(recorder->isCapturing());
    EXPECT_GT(recorder->bufferedSampleCount(), 0u) << "the buffer was not emptied";
    recorder->stop();
}

// Unbuffered, the stop hands out the empty WAV; buffered, every block captured; both with the
// wall-clock duration. A second stop is refused.
TYPED_TEST(RecordersOnServer, StopHandsOutTheRecordingAndItsWallClockDuration) {
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
        Heard heard;
        const auto recorder = TypeParam::make();
        recorder->setSampleSink(heard.sink());
        const auto before = std::chrono::steady_clock::now();
        TypeParam::start(*recorder, buffered);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitFor([&] { return heard.count() >= TypeParam::rate; }));
        // A second more of recording; the bounds below are the times measured around it, so
        // they hold however long it really takes.
        std::this_thread::sleep_for(1s);
        const auto stopping = std::chrono::steady_clock::now();
        const auto recording = recorder->stop();
        const auto stopped = std::chrono::steady_clock::now();
        EXPECT_GE(recording.duration, std::chrono::duration<double>(stopping - started).count());
        EXPECT_LE(recording.duration, std::chrono::duration<double>(stopped - before).count());
        EXPECT_EQ(recording.sampleRate, TypeParam::rate);
        EXPECT_EQ(u32(recording.wavData, 24), TypeParam::rate);
        // Every block handed over before the stop is in the file. How much audio came in that
        // time is the server's affair: a loaded daemon starts its monitor late.
        if (buffered) {
            EXPECT_EQ(samplesIn(recording.wavData), heard.count());
            EXPECT_LE(static_cast<double>(samplesIn(recording.wavData)),
                      recording.duration * TypeParam::rate + 4096);
        } else
            EXPECT_EQ(recording.wavData.size(), 44u);
        EXPECT_THROW(recorder->stop(), typename TypeParam::Error);
    }
}

// The sink installed after the start hears every later block, in order and without a gap, even
// when it keeps the first one for a second: the capture hands blocks over and never waits.
TYPED_TEST(RecordersOnServer, TheSinkHearsEveryBlockAfterItIsInstalled) {
    this->load(TypeParam::toneModule, TypeParam::toneSource);
    Heard heard;
    std::atomic<bool> held = false;
    const auto recorder = TypeParam::make();
    TypeParam::start(*recorder, true);
    ASSERT_TRUE(waitFor([&] { return recorder->bufferedSampleCount() > 0; }));
    recorder->setSampleSink([&, sink = heard.sink()](std::span<const float> block) {
        if (!held.exchange(true))
            std::this_thread::sleep_for(1s);
        sink(block);
    });
    ASSERT_TRUE(waitFor([&] { return heard.count() >= 2 * 48000; }));
    const auto recording = recorder->stop();
    std::lock_guard lock(heard.mutex);
    EXPECT_TRUE(std::any_of(heard.samples.begin(), heard.samples.end(), [](float sample) {
        return sample != 0;
    })) << "the tone is not heard";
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
TYPED_TEST(RecordersOnServer, ARecordingAtItsCapKeepsItsStartAndTheSinkHearsOn) {
    this->load(TypeParam::toneModule, TypeParam::toneSource);
    Heard heard;
    const auto recorder = TypeParam::make(20000);
    recorder->setSampleSink(heard.sink());
    TypeParam::start(*recorder, true);
    ASSERT_TRUE(waitFor([&] { return heard.count() >= 60000; }));
    EXPECT_EQ(recorder->bufferedSampleCount(), 20000u);
    const auto recording = recorder->stop();
    ASSERT_EQ(samplesIn(recording.wavData), 20000u);
    std::lock_guard lock(heard.mutex);
    for (std::size_t i = 0; i < 20000; ++i)
        ASSERT_EQ(sampleAt(recording.wavData, i),
                  static_cast<std::int16_t>(heard.samples[i] * 32767.0f))
            << i;
}

// At 48000 Hz a line is written at 2,880,000 buffered samples, the next 2,880,000 later or at
// the first block beyond, the captured blocks counted. The tone is suspended before the stream is
// made, so that the stream brings nothing and only the test's own blocks are counted.
TYPED_TEST(RecordersOnServer, TracesEveryMinuteOfBufferedAudio) {
    traceIntoTemporaryFolder();
    this->load(TypeParam::toneModule, TypeParam::toneSource);
    const auto recorder = TypeParam::make();
    {
        const Suspended quiet(TypeParam::suspend);
        TypeParam::start(*recorder, true);
        ASSERT_TRUE(recorder->isCapturing());

        TraceLines trace;
        recorder->appendSamples(std::vector<float>(2'879'999, 0.0f));
        EXPECT_EQ(recorder->lastTraceCount(), 0u);
        recorder->appendSamples({0.0f});
        EXPECT_EQ(recorder->lastTraceCount(), 2'880'000u);
        recorder->appendSamples(std::vector<float>(2'879'999, 0.0f));
        recorder->appendSamples({0.0f, 0.0f});
        EXPECT_EQ(recorder->lastTraceCount(), 5'760'001u);
        EXPECT_EQ(recorder->bufferedSampleCount(), 5'760'001u) << "the stream brought samples";
        const auto lines = trace.take();
        ASSERT_EQ(lines.size(), 2u);
        const std::string name = TypeParam::captureName;
        EXPECT_EQ(withoutMemory(lines[0]), name + " \u2014 60s buffered, 2880000 samples")
            << lines[0];
        EXPECT_EQ(withoutMemory(lines[1]), name + " \u2014 120s buffered, 5760001 samples")
            << lines[1];
    }
    recorder->stop();
}

// Released while capturing, from another thread or from inside its own sink: the stream ends,
// no block arrives later, and no thread is left (the sanitizer build checks memory).
TYPED_TEST(RecordersOnServer, ARecorderReleasedWhileCapturingEndsItsCapture) {
    const int threads = threadCount();
    for (const bool fromItsSink : {false, true}) {
        SCOPED_TRACE(fromItsSink ? "from its sink" : "from another thread");
        std::atomic<int> blocks = 0;
        std::atomic<bool> released = false;
        std::atomic<bool> afterRelease = false;
        std::shared_ptr<typename TypeParam::Recorder> recorder = TypeParam::make();
        recorder->setSampleSink([&](std::span<const float>) {
            afterRelease = afterRelease || released;
            if (++blocks == 3 && fromItsSink) {
                recorder.reset();
                released = true;
            }
        });
        TypeParam::start(*recorder, true);
        ASSERT_TRUE(waitFor([&] { return blocks >= 3; }));
        if (!fromItsSink) {
            recorder.reset();
            released = true;
        }
        ASSERT_TRUE(waitFor([&] { return released.load(); }));
        // Time for a block to arrive wrongly; load can only make the check below pass vacuously.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(afterRelease) << "a block reached the sink after the release";
        EXPECT_TRUE(waitFor([&] { return threadCount() == threads; })) << "a thread is left";
    }
}
