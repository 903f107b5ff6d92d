// Live capture against a real sound server: LiveCapture.* run with the tests' private PulseAudio
// daemon (tests/sound-server), playing sox tones and espeak-ng speech into its null sink and
// recording its monitor. CaptureWithoutServer.* point the client at servers that do not answer.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/audio/SoundServer.h"
#include "speech/AudioStreamTranscriber.h"
#include "speech/audio/AudioProcessor.h"
#include "speech/values/WhisperError.h"
#include "tests/speech/audio/AudioTestSupport.h"
#include "tests/support/SoundServerTestSupport.h"

using namespace Sonalet;
using namespace SoundServerTest;

namespace {

// Waits until the sample count has not moved for a while, and gives it.
std::size_t settledCount(const AudioProcessor& processor) {
    std::size_t count = processor.audioSamples().size();
    // The time of the last change. The count is at rest once more than a second has passed without
    // a new one.
    auto since = std::chrono::steady_clock::now();
    // Fixed at the start and not moved by changes, so a capture that keeps delivering cannot hold
    // the test forever.
    const auto deadline = since + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = processor.audioSamples().size();
        if (now != count) {
            count = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > 1s) {
            return count;
        }
    }
    // A non-fatal failure, because the ASSERT macros cannot be used in a function that returns a
    // value.
    ADD_FAILURE() << "the capture never came to rest";
    return count;
}

// The stretch of samples above the level: first and one past the last index.
std::pair<std::size_t, std::size_t> loudSpan(const std::vector<float>& samples,
                                             float level = 0.05f) {
    // These starting values mark that nothing loud has been found yet.
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > level) {
            first = std::min(first, i);
            last = i + 1;
        }
    }
    // Without a loud sample both ends are samples.size(), an empty span, so second - first cannot
    // wrap below zero. Quiet samples between loud ones belong to the span: 0, 0.1, 0, -0.2, 0
    // gives {1, 4}.
    return {first, std::max(first, last)};
}

// Counts sign changes, two for each period, and divides by the span's length in seconds at 16 kHz.
// A 440 Hz tone of one second has about 880 changes, and 880 / 2 / 1 is 440. The span must not be
// empty, or the result is not a number.
double frequency(const std::vector<float>& samples, std::pair<std::size_t, std::size_t> span) {
    std::size_t crossings = 0;
    for (std::size_t i = span.first + 1; i < span.second; ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return crossings / 2.0 / ((span.second - span.first) / 16000.0);
}

// Waits until the capture delivers: the null sink's monitor starts in long blocks, and a tone
// played before it runs would arrive cut.
void awaitFlow(const AudioProcessor& processor) {
    // 8000 samples are half a second at 16 kHz. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_TRUE(waitFor([&] { return processor.audioSamples().size() > 8000; }))
        << "the capture delivers nothing";
}

// Whether a whole tone has arrived and half a second of what follows it.
bool toneArrived(const std::vector<float>& samples) {
    // The loud stretch must exceed half a second, so a short click does not pass for the tone. The
    // samples after it show that the tone has ended and is not just partly delivered.
    const auto span = loudSpan(samples);
    return span.second - span.first > 8000 && samples.size() > span.second + 8000;
}

// The fixture ties each test to the running sound server and makes and plays the sounds the
// capture is to hear. What is played reaches the recording through the monitor of the null sink.
class LiveCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable names a state file whose first line is the server's folder. A missing
        // variable skips the test, while a file that is unreadable or empty leaves folder_ empty
        // and fails it.
        const char* state = std::getenv("SAYLOFT_SOUND_SERVER");
        if (!state)
            GTEST_SKIP() << "needs the tests' sound server: run it through ctest";
        std::ifstream in(state);
        std::getline(in, folder_);
        ASSERT_FALSE(folder_.empty()) << "the sound server did not start: " << state;
        // Replaces any address already set, so that the client library connects to this daemon and
        // not to the user's own. It stays set for the rest of the process.
        setenv("PULSE_SERVER", ("unix:" + folder_ + "/runtime/native").c_str(), 1);
    }

    // A tone at 44.1 kHz stereo, made by sox, after half a second of silence: the sink re-renders
    // the start of a new stream, and its monitor loses a few milliseconds there.
    std::string tone(double hertz, double seconds) {
        // The name keeps only whole hertz, so 440.2 and 440.7 would write to the same file.
        const std::string path = files_.file("tone-" + std::to_string(int(hertz)) + ".wav");
        // The gain of -6 dB brings the peak to about half of full scale, well above the level
        // loudSpan looks for.
        EXPECT_TRUE(run("sox -n -r 44100 -c 2 -b 16 '" + path + "' synth " +
                        std::to_string(seconds) + " sine " + std::to_string(hertz) +
                        " gain -6 pad 0.5 0"));
        return path;
    }
    std::string speech(const std::string& text) {
        // The one file name is used for every text, so a second call overwrites the first speech.
        const std::string path = files_.file("speech.wav");
        // The text stands between single quotes in the command, so it must not contain one.
        EXPECT_TRUE(run("espeak-ng -w '" + path + "' '" + text + "'"));
        return path;
    }
    // Plays the file into the null sink and returns once it has been played.
    void play(const std::string& path) { ASSERT_TRUE(run("paplay '" + path + "'")); }

    std::string folder_;
    AudioTest::TemporaryFolder files_;
};

// Runs the body and gives the case of the WhisperError it throws, with its text in `message`.
// Other exceptions pass through. When nothing is thrown, the test is marked as failed and
// `message` keeps its old value; the case returned then is one that the callers here do not
// expect.
WhisperError::Case caseOf(const std::function<void()>& body, std::string& message) {
    try {
        body();
    } catch (const WhisperError& error) {
        message = error.what();
        return error.errorCase();
    }
    ADD_FAILURE() << "no WhisperError";
    return WhisperError::Case::initializationError;
}

} // namespace

TEST_F(LiveCapture, AToneArrivesAt16kHzWithItsFrequencyAndLength) {
    AudioProcessor processor;
    // The callback runs outside the test's thread, so `heard` is touched under this mutex.
    std::mutex mutex;
    std::vector<float> heard;
    processor.startRecordingLive(std::nullopt, [&](const std::vector<float>& samples) {
        std::lock_guard lock(mutex);
        heard.insert(heard.end(), samples.begin(), samples.end());
    });
    awaitFlow(processor);
    play(tone(440, 1.0));
    // Stopping any earlier could cut the tone and spoil the length measured below.
    ASSERT_TRUE(waitFor([&] { return toneArrived(processor.audioSamples()); }));
    processor.stopRecording();
    // The stop ends the stored samples; the callback may still be handing over the last block.
    const auto samples = processor.audioSamples();
    // Waits only for the count; the comparison below then checks the content and that nothing
    // extra came.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return heard.size() >= samples.size();
    }));

    const auto span = loudSpan(samples);
    // The allowance of 400 samples is 25 ms of the one-second tone, room for what is lost or
    // blurred at its edges.
    EXPECT_NEAR(static_cast<double>(span.second - span.first), 16000, 400);
    EXPECT_NEAR(frequency(samples, span), 440, 5);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(heard, samples) << "the callback hears every stored buffer, in order";
    }
    const auto energy = processor.audioEnergy();
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(energy.empty());
    EXPECT_EQ(energy.front().rel, 0.0f);
    const auto relative = processor.relativeEnergy();
    EXPECT_GT(*std::max_element(relative.begin(), relative.end()), 0.5f);
}

TEST_F(LiveCapture, TheStreamFormDeliversTheToneAndDroppingItStops) {
    AudioProcessor processor;
    auto stream = processor.startStreamingRecordingLive();
    // next() blocks until a buffer comes, so the reading loop cannot check a deadline itself. The
    // watchdog asks for a stop through this source when the time is up.
    std::stop_source giveUp;
    std::jthread watchdog([&](std::stop_token done) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is always false, so the wait ends only by timeout or by a stop of the
        // watchdog. Checking the stop again keeps a test that finishes just then from being given
        // up.
        if (!wake.wait_for(lock, done, patience, [] { return false; }) && !done.stop_requested())
            giveUp.request_stop();
    });
    // Declared before the player, which uses it by reference: the player is destroyed first, and
    // its destructor joins the thread while the path still exists.
    const std::string path = tone(660, 1.0);
    std::jthread player;
    std::vector<float> read;
    while (!toneArrived(read)) {
        const auto buffer = stream->next(giveUp.get_token());
        ASSERT_TRUE(buffer) << "the stream ended before the tone arrived";
        read.insert(read.end(), buffer->begin(), buffer->end());
        // Playing runs on its own thread because this one has to keep reading. It waits for half a
        // second of capture so that the tone is not cut. A finished thread stays joinable until
        // joined, so the tone is started only once.
        if (read.size() > 8000 && !player.joinable())
            player = std::jthread([&] { play(path); });
    }
    watchdog.request_stop();
    const auto span = loudSpan(read);
    EXPECT_NEAR(static_cast<double>(span.second - span.first), 16000, 400);
    EXPECT_NEAR(frequency(read, span), 660, 5);

    // Dropping the stream is the only stop this test gives; stopRecording is not called.
    stream.reset();
    // A block already on its way may still be stored, so the count is taken once it has settled.
    const std::size_t stopped = settledCount(processor);
    // Time for a sample to arrive wrongly; load can only make the check below pass vacuously.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(processor.audioSamples().size(), stopped);
    EXPECT_EQ(processor.audioBufferCallback(), nullptr);
}

TEST_F(LiveCapture, PauseResumeAndStopFollowTheDevice) {
    AudioProcessor processor;
    processor.startRecordingLive();
    ASSERT_TRUE(waitFor([&] { return processor.audioSamples().size() > 3200; }));

    processor.pauseRecording();
    // Taken after the count settles, since a block in flight may still land after the pause.
    const std::size_t paused = settledCount(processor);
    const auto kept = processor.audioSamples();

    processor.resumeRecordingLive(); // the same device: the paused capture goes on
    ASSERT_TRUE(waitFor([&] { return processor.audioSamples().size() > paused + 3200; }));
    auto samples = processor.audioSamples();
    // This form of std::equal reads as many samples as `kept` holds. The wait above made sure
    // there are more.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), samples.begin()));

    const auto devices = AudioProcessor::getAudioDevices();
    ASSERT_FALSE(devices.empty());
    // Taken again here, because the resumed capture has gone on adding samples since the last
    // copy.
    const std::size_t before = processor.audioSamples().size();
    processor.resumeRecordingLive(devices.front().id); // another device: a new capture there
    ASSERT_TRUE(waitFor([&] { return processor.audioSamples().size() > before + 3200; }));
    EXPECT_EQ(processor.lastInputDevice(), std::nullopt) << "resuming keeps the last device";

    processor.stopRecording();
    const std::size_t stopped = settledCount(processor);
    processor.resumeRecordingLive(); // the same device after a stop: nothing starts
    // Pausing with nothing running is also expected to change nothing.
    processor.pauseRecording();
    // Time for a capture to start wrongly; load can only make the check below pass vacuously.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(processor.audioSamples().size(), stopped);
    samples = processor.audioSamples();
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), samples.begin())) << "a stop keeps samples";

    processor.startRecordingLive(); // a new start empties them
    // Not compared with zero, because the new capture may have delivered a first block already.
    EXPECT_LT(processor.audioSamples().size(), stopped);
    processor.stopRecording();
}

TEST_F(LiveCapture, TheSinkMonitorIsListedAndPermissionIsTheServerAnswering) {
    EXPECT_TRUE(AudioProcessor::requestRecordPermission());
    const auto devices = AudioProcessor::getAudioDevices();
    // Fatal, because devices[0] is read next.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Monitor of Null Output");

    AudioProcessor processor;
    processor.startRecordingLive(devices[0].id);
    // A start records the id it was given, unlike the resume in the test above.
    EXPECT_EQ(processor.lastInputDevice(), devices[0].id);
    ASSERT_TRUE(waitFor([&] { return processor.audioSamples().size() > 1600; }));
}

TEST_F(LiveCapture, AnIdNamingNoSourceRecordsTheDefault) {
    AudioTest::LogRecorder log;
    AudioProcessor processor;
    // An id chosen to match no source of the private server.
    processor.startRecordingLive(987654);
    // The bad id is reported once in the log and does not make the start throw.
    EXPECT_EQ(log.count("Error setting Audio Unit property: "), 1u);
    // What is kept is the id asked for, not that of the default source that is recorded in its
    // place.
    EXPECT_EQ(processor.lastInputDevice(), 987654u);
    awaitFlow(processor);
    play(tone(440, 0.5));
    EXPECT_TRUE(waitFor([&] {
        const auto samples = processor.audioSamples();
        return loudSpan(samples).second > 0;
    }));
}

TEST_F(LiveCapture, SuppressedInputIsStoredAsZerosButStillCalledBack) {
    AudioProcessor processor;
    // Set before the start, so that even the first block is stored as zeros.
    processor.setInputSuppressed(true);
    // Atomic, because the callback counts outside the test's thread.
    std::atomic<std::size_t> calls = 0;
    processor.startRecordingLive(std::nullopt, [&](const std::vector<float>&) { ++calls; });
    awaitFlow(processor);
    const std::size_t before = processor.audioSamples().size();
    play(tone(440, 0.5));
    // The file lasts one second, half silence and half tone, which is 16000 samples. Waiting for
    // more than that makes the stored stretch long enough to cover the tone.
    ASSERT_TRUE(waitFor([&] { return processor.audioSamples().size() > before + 16000; }));
    processor.stopRecording();
    // The stop ends the stored records; the callback may still be handing over the last block.
    const auto samples = processor.audioSamples();
    // The callback is called once for each energy record. Waiting for at least that many lets the
    // equality below catch extra calls.
    ASSERT_TRUE(waitFor([&] { return calls >= processor.audioEnergy().size(); }));
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0; }))
        << "every stored sample is zero";
    const auto energy = processor.audioEnergy();
    EXPECT_EQ(calls.load(), energy.size());
    for (const auto& record : energy) {
        EXPECT_EQ(record.avg, 0.0f);
        EXPECT_EQ(record.rel, 0.0f);
    }
}

TEST_F(LiveCapture, SpeechStandsOutOfTheQuietLevel) {
    AudioProcessor processor;
    processor.startRecordingLive();
    awaitFlow(processor);
    // Records before this index belong to the quiet lead-in. They are cut off below, so the
    // detection is judged on what came after.
    const std::size_t quiet = processor.audioEnergy().size();
    play(speech("the quick brown fox jumps over the lazy dog"));
    // Speech meets the same condition as a tone: more than half a second from its first to its
    // last loud sample, then half a second of quiet.
    ASSERT_TRUE(waitFor([&] { return toneArrived(processor.audioSamples()); }));
    processor.stopRecording();
    const auto relative = processor.relativeEnergy();
    // `relative` must hold at least `quiet` records, or the start iterator would lie past its end.
    // Nothing empties the records in between.
    EXPECT_TRUE(AudioProcessor::isVoiceDetected(
        std::vector<float>(relative.begin() + static_cast<std::ptrdiff_t>(quiet), relative.end()),
        1e6f, 0.5f));
}

TEST(CaptureWithoutServer, StartFailsClearlyAndLeavesNoThread) {
    AudioTest::TemporaryFolder folder;
    // No socket exists at this path, so connecting fails at once and needs no deadline.
    ServerAddress address("unix:" + folder.file("no-server"));
    AudioTest::LogRecorder log;
    // Counted before the processor is made, to compare with at the end.
    const int threads = threadCount();
    AudioProcessor processor;
    // Stores one sample, so that the check below can see the failed start empty it.
    processor.processBuffer({0.5f});
    std::string message;
    EXPECT_EQ(caseOf([&] { processor.startRecordingLive(); }, message),
              WhisperError::Case::microphoneUnavailable);
    EXPECT_EQ(message, "Microphone access was not granted.");
    EXPECT_TRUE(processor.audioSamples().empty()) << "a start empties the samples first";

    // Opening the stream does not throw. The error comes out of the first next(), and the stream
    // has then ended, so the second gives nothing.
    const auto stream = processor.startStreamingRecordingLive();
    EXPECT_EQ(caseOf([&] { stream->next(); }, message), WhisperError::Case::microphoneUnavailable);
    EXPECT_EQ(stream->next(), std::nullopt);

    EXPECT_FALSE(AudioProcessor::requestRecordPermission());
    // Two failed starts came before this, yet there is one message: it is logged by the permission
    // request, not by a start.
    EXPECT_EQ(log.count("Microphone access denied"), 1u);
    EXPECT_TRUE(AudioProcessor::getAudioDevices().empty());
    EXPECT_EQ(log.count("Error: Unable to get the number of audio devices."), 1u);
    // Polled rather than checked once, since a thread may need a moment to end.
    EXPECT_TRUE(waitFor([&] { return threadCount() == threads; })) << "a client thread is left";
}

TEST(CaptureWithoutServer, ASecondStartWhileTheFirstIsStartingReturnsAtOnce) {
    // A server that takes the connection and never answers holds the first start.
    AudioTest::TemporaryFolder folder;
    const std::string socketPath = folder.file("silent");
    SilentServer silent(socketPath);
    ServerAddress server("unix:" + socketPath);
    // Raised to the tests' own patience, so the first start does not time out before the second
    // has been tried.
    ConnectDeadline holdsOn(std::chrono::duration_cast<std::chrono::milliseconds>(patience));
    const int threads = threadCount();

    AudioProcessor processor;
    // The async policy is needed: a deferred call would not run before get(), and no connection
    // would ever arrive. If an ASSERT below leaves the test, the future's destructor waits for
    // this start to end.
    auto first = std::async(std::launch::async, [&] {
        std::string message;
        return caseOf([&] { processor.startRecordingLive(); }, message);
    });
    // Waiting for the connection proves that the first start is under way. The timeout keeps
    // accept() from blocking forever if none comes.
    pollfd waiting{silent.listener(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(patience).count())), 1);
    const int connection = accept(silent.listener(), nullptr, nullptr);
    ASSERT_GE(connection, 0);

    processor.startRecordingLive(); // returns at once, without an error
    // A wait of zero only asks whether the result is there.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first start is still held";

    // Closing the connection ends the first start with an error now, not at the long deadline.
    close(connection);
    EXPECT_EQ(first.get(), WhisperError::Case::microphoneUnavailable);
    EXPECT_TRUE(waitFor([&] { return threadCount() == threads; })) << "a client thread is left";
}

// Every entry that connects gives up at the deadline with the error of a server that is not
// there, and leaves no client thread or context behind (the sanitizer build checks for leaks).
TEST(CaptureWithoutServer, EveryEntryGivesUpOnASilentServerAtTheDeadline) {
    // The first case below relies on this default.
    EXPECT_EQ(Platform::SoundServer::connectDeadline(), 2s);
    AudioTest::TemporaryFolder folder;
    const std::string socketPath = folder.file("silent");
    SilentServer silent(socketPath);
    ServerAddress server("unix:" + socketPath);
    const int threads = threadCount();
    AudioTest::LogRecorder log;

    auto processor = std::make_shared<AudioProcessor>();
    // The null parts are not reached, because in both cases that use this the transcription ends
    // with an error when asking permission or starting capture.
    const auto transcriber = [&](AudioStreamTranscriber::PermissionRequest permission) {
        return std::make_unique<AudioStreamTranscriber>(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        processor, DecodingOptions{}, 2, 0.3f, 20,
                                                        false, nullptr, std::move(permission));
    };
    std::string message;
    // Each row holds a label, the deadline to set and a call that checks its own result. The first
    // row uses the default of 2 s; the others use 300 ms to keep the test short.
    const struct {
        const char* entry;
        std::chrono::milliseconds deadline;
        std::function<void()> call;
    } cases[] = {
        {"the permission probe at the default deadline", 2s,
         [] { EXPECT_FALSE(AudioProcessor::requestRecordPermission()); }},
        {"the permission probe", 300ms,
         [] { EXPECT_FALSE(AudioProcessor::requestRecordPermission()); }},
        {"the device list", 300ms, [] { EXPECT_TRUE(AudioProcessor::getAudioDevices().empty()); }},
        {"live capture", 300ms,
         [&] {
             EXPECT_EQ(caseOf([&] { processor->startRecordingLive(); }, message),
                       WhisperError::Case::microphoneUnavailable);
         }},
        {"streamed live capture", 300ms,
         [&] {
             // The wait on the server shows up in next(), so the stream has to be read for the
             // error to appear.
             const auto stream = processor->startStreamingRecordingLive();
             EXPECT_EQ(caseOf([&] { stream->next(); }, message),
                       WhisperError::Case::microphoneUnavailable);
         }},
        {"the stream transcriber asking permission", 300ms,
         [&] {
             EXPECT_EQ(caseOf(
                           [&] {
                               transcriber(AudioStreamTranscriber::defaultPermission())
                                   ->startStreamTranscription();
                           },
                           message),
                       WhisperError::Case::microphoneUnavailable);
         }},
        {"the stream transcriber starting capture", 300ms,
         [&] {
             // The permission is granted without a probe, so it is the capture itself that meets
             // the silent server.
             EXPECT_EQ(caseOf([&] { transcriber([] { return true; })->startStreamTranscription(); },
                              message),
                       WhisperError::Case::microphoneUnavailable);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // Made anew in each round, so that the deadline matches the row being run.
        ConnectDeadline deadline(c.deadline);
        const auto start = std::chrono::steady_clock::now();
        c.call();
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound tells a real wait from an instant refusal, such as a wrong socket path
        // would give. The wide upper bound leaves room for a loaded machine.
        EXPECT_GE(took, c.deadline) << "it waited on the server";
        EXPECT_LT(took, c.deadline + 10s) << "it gave up";
        EXPECT_TRUE(waitFor([&] { return threadCount() == threads; })) << "a client thread is left";
    }
    // Three rows ask for permission: the two probes and the transcriber with the default request.
    // The rows that only start capture do not log this message.
    EXPECT_EQ(log.count("Microphone access denied"), 3u);
    EXPECT_EQ(log.count("Error: Unable to get the number of audio devices."), 1u);
    // A failed start must not leave its callback on the shared processor.
    EXPECT_EQ(processor->audioBufferCallback(), nullptr);
}
