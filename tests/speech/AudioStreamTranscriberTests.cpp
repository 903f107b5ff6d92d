/*
 * Drives AudioStreamTranscriber's capture loop with a fake capture and a decoder that answers from
 * a script, so what a pass yields is known beforehand. startStreamTranscription blocks until a
 * stop or an error, so the tests run it on a second thread, or feed or stop it from a feeder
 * thread, a state callback or a capture hook. Samples have to be written after capture has
 * started, because a start clears them. The later fixture swaps the fake for real capture, and the
 * last test checks the early-stop rule without a transcriber.
 */
#include "speech/AudioStreamTranscriber.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "InferenceTestSupport.h"
#include "speech/audio/AudioProcessor.h"
#include "speech/inference/AudioEncoder.h"
#include "speech/inference/FeatureExtractor.h"
#include "speech/inference/SegmentSeeker.h"
#include "speech/inference/TextDecoder.h"
#include "speech/values/WhisperError.h"

using namespace Sonalet;
using State = AudioStreamTranscriber::State;

namespace {

// A count of samples, not a time. Scale it by multiplying first: second * 11 / 10 is 17600, while
// second * (11 / 10) would be 16000.
constexpr std::int64_t second = 16000;
// Later timestamps count up from here in steps of 0.02 s: T + 25 is 0.5 s and T + 125 is 2.5 s.
constexpr int T = 50364; // the 0.00 s timestamp
constexpr int endToken = 50257;
constexpr int a = 440, b = 1002, c = 2221, d = 3000;

// Live capture whose samples and energies the test writes; a start empties the samples, as a
// new capture does.
class FakeProcessor : public AudioProcessing {
public:
    // The count is the whole length of the buffer, not an addition to it. Zeros will do, since the
    // scripted decoder does not depend on what is heard.
    void setSamples(std::int64_t count) {
        std::lock_guard lock(mutex_);
        samples_.assign(std::size_t(count), 0.0f);
    }
    void setEnergy(std::vector<float> energy) {
        std::lock_guard lock(mutex_);
        energy_ = std::move(energy);
    }
    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    bool recording() const {
        std::lock_guard lock(mutex_);
        return recording_;
    }
    // Read without the lock on the thread that runs the loop, so set it before that loop starts.
    bool failPasses = false;
    // Runs as a start begins, before capture is on.
    std::function<void()> beforeStart;

    std::vector<AudioLoadResult> loadAudio(const std::vector<std::string>&,
                                           const AudioInputConfig::ChannelMode&) const override {
        return {};
    }
    // Returns a copy made under the lock, so the loop can go on using it while a test replaces the
    // buffer.
    std::vector<float> audioSamples() const override {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    // Purging does nothing, so the buffer keeps the exact length the test wrote and lastBufferSize
    // can be compared with it.
    void purgeAudioSamples(std::int64_t) override {}
    std::vector<float> relativeEnergy() const override {
        std::lock_guard lock(mutex_);
        return energy_;
    }
    std::int64_t relativeEnergyWindow() const override { return 20; }
    void setRelativeEnergyWindow(std::int64_t) override {}
    void startRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                            AudioBufferCallback callback) override {
        EXPECT_EQ(inputDeviceID, std::nullopt);
        // The hook runs before the lock is taken: it may stop the transcriber, and a call back
        // into this object would wait forever on a mutex this thread already holds. A hook that
        // throws leaves starts_ and recording_ unchanged.
        if (beforeStart)
            beforeStart();
        {
            // The count rises and the samples are cleared under one lock, so whoever sees starts()
            // above zero can write samples without losing them to this clear.
            std::lock_guard lock(mutex_);
            ++starts_;
            recording_ = true;
            samples_.clear();
        }
        // Called after the lock is released, so the callback is free to read the samples or
        // energies.
        callback({0.0f});
    }
    std::shared_ptr<AudioBufferStream>
    startStreamingRecordingLive(std::optional<std::uint32_t>) override {
        return nullptr;
    }
    void pauseRecording() override {}
    void stopRecording() override {
        std::lock_guard lock(mutex_);
        ++stops_;
        recording_ = false;
    }
    void resumeRecordingLive(std::optional<std::uint32_t>, AudioBufferCallback) override {}
    std::optional<AudioProcessorOutputType> padOrTrim(const std::vector<float>& audio,
                                                      std::int64_t startIndex,
                                                      std::int64_t frameCount) const override {
        // Throwing here makes the error arise inside a transcription pass, after capture has
        // started normally.
        if (failPasses)
            throw WhisperError::audioProcessingFailed("capture broke");
        return padOrTrimAudio(audio, startIndex, frameCount);
    }

private:
    // Mutable because the const readers lock it too.
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<float> energy_;
    int starts_ = 0;
    int stops_ = 0;
    bool recording_ = false;
};

// The tiny model's mel and encoder, and a scripted decoder whose every window is five half-second
// segments: [0, 0.5], [0.5, 1], ... [2, 2.5] from the window's start.
class StreamTranscriberTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& models = InferenceTest::tinyModelFolder();
        mel->loadModel(models / "MelSpectrogram.mlmodelc", ML::MLComputeUnits::all);
        encoder->loadModel(models / "AudioEncoder.mlmodelc", ML::MLComputeUnits::all);
        // A doubled timestamp closes one segment and opens the next: the first T + 25 ends [0,
        // 0.5], the second begins [0.5, 1]. The last one, T + 125, stands alone because only the
        // end token follows it.
        load({{T, 0},
              {a, 0},
              {T + 25, 0},
              {T + 25, 0},
              {b, 0},
              {T + 50, 0},
              {T + 50, 0},
              {c, 0},
              {T + 75, 0},
              {T + 75, 0},
              {d, 0},
              {T + 100, 0},
              {T + 100, 0},
              {a + 1, 0},
              {T + 125, 0},
              {endToken, 0}});
    }

    // Every window decodes to these tokens, each with its log-probability (at temperature 0).
    void load(const std::vector<std::pair<int, float>>& tokens) {
        InferenceTest::ScriptedDecoder script;
        script.cacheLength = 64;
        script.width = 64;
        script.frames = 1500;
        // Two steps go ahead of the given tokens, so the first of those is step 2 of the script.
        script.steps = {{a, 0, 0}, {a, 0, 0}};
        for (const auto& [token, logProb] : tokens)
            script.steps.push_back({token, logProb, 0});
        // A new decoder replaces the old one instead of changing it. A transcriber gets the
        // decoder that is current when make runs, so a test with its own script has to call load
        // first.
        decoder = std::make_shared<TextDecoder>();
        // The rising number gives each script its own name, so a second load in one test does not
        // write over the model SetUp loaded.
        decoder->loadModel(script.write(folder.path(), "TextDecoder" + std::to_string(++models)),
                           ML::MLComputeUnits::all);
        decoder->setTokenizer(tokenizer);
        decoder->setIsModelMultilingual(true);
    }

    // The 2 is how many of the newest segments stay unconfirmed, and 0.3 is the energy that new
    // audio is measured against when useVAD is on.
    std::unique_ptr<AudioStreamTranscriber> make(bool useVAD = false, bool permission = true) {
        return std::make_unique<AudioStreamTranscriber>(
            encoder, mel, std::make_shared<SegmentSeeker>(), decoder, tokenizer, processor,
            DecodingOptions{.language = "en"}, 2, 0.3f, 20, useVAD,
            [this](const State& before, const State& after) {
                // Held while onChange runs, which guards the count and whatever onChange records.
                // An onChange must therefore not lock this mutex itself.
                std::lock_guard lock(mutex);
                ++assignments;
                if (onChange)
                    onChange(before, after);
            },
            [permission] { return permission; });
    }

    // Waits up to 60 s for the condition.
    static bool eventually(const std::function<bool()>& condition) {
        // The steady clock keeps the limit at 60 s even if the system time is changed during the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits for the transcriber's state to satisfy the test.
    static bool waitFor(const AudioStreamTranscriber& transcriber,
                        const std::function<bool(const State&)>& test) {
        return eventually([&] { return test(transcriber.state()); });
    }
    // Waits for the capture's start: the state says recording before capture is on, and a
    // start empties the samples written before it.
    bool waitForCapture() {
        // The count is never reset, so this tells only of the first capture in a test; for a later
        // one it returns at once.
        return eventually([this] { return processor->starts() > 0; });
    }

    // Declared first and so destroyed last, after the decoder whose model was written into it.
    InferenceTest::TemporaryFolder folder;
    std::shared_ptr<WhisperTokenizer> tokenizer = InferenceTest::multilingualTokenizer();
    std::shared_ptr<FeatureExtractor> mel = std::make_shared<FeatureExtractor>();
    std::shared_ptr<AudioEncoder> encoder = std::make_shared<AudioEncoder>();
    std::shared_ptr<TextDecoder> decoder;
    int models = 0;
    std::shared_ptr<FakeProcessor> processor = std::make_shared<FakeProcessor>();
    std::mutex mutex;
    int assignments = 0;
    std::function<void(const State&, const State&)> onChange;
};

} // namespace

TEST_F(StreamTranscriberTest, APassNeedsMoreThanOneSecondOfNewAudio) {
    auto transcriber = make();
    std::jthread loop([&] { transcriber->startStreamTranscription(); });
    ASSERT_TRUE(waitForCapture());
    // 14400 samples, below the 16000 that one second takes.
    processor->setSamples(second * 9 / 10);
    // This text shows that the loop has looked at the buffer and turned it down; without the wait,
    // the zero below could just mean that it had not looked yet.
    ASSERT_TRUE(waitFor(*transcriber,
                        [](const State& s) { return s.currentText == "Waiting for speech..."; }));
    // Time for a transcription pass to start wrongly; load can only make the check below pass vacuously.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(transcriber->state().lastBufferSize, 0);

    // This replaces the 14400 samples. As lastBufferSize is still 0, all 17600 count as new, which
    // is over one second.
    processor->setSamples(second * 11 / 10);
    // Waits for segments and not for lastBufferSize, which already changes when a pass begins.
    ASSERT_TRUE(
        waitFor(*transcriber, [](const State& s) { return !s.unconfirmedSegments.empty(); }));
    EXPECT_EQ(transcriber->state().lastBufferSize, second * 11 / 10);
    transcriber->stopStreamTranscription();
    // Joined before the counts are read, so that the loop can no longer change them.
    loop.join();
    EXPECT_EQ(processor->starts(), 1);
    EXPECT_EQ(processor->stops(), 1);
}

TEST_F(StreamTranscriberTest, SilentNewAudioKeepsGrowingUntilVoiceComes) {
    auto transcriber = make(true);
    // Energies may be set before the start, which clears only the samples.
    processor->setEnergy(std::vector<float>(40, 0.0f));
    // Declared after the transcriber, so it is joined before the transcriber is destroyed. The
    // lambda takes no stop token, so only stopStreamTranscription ends the loop and lets that join
    // return.
    std::jthread loop([&] { transcriber->startStreamTranscription(); });
    ASSERT_TRUE(waitForCapture());
    // Two seconds satisfy the length rule, which leaves the energy of 0.0 as the only thing
    // holding a pass back.
    processor->setSamples(2 * second);
    ASSERT_TRUE(waitFor(*transcriber,
                        [](const State& s) { return s.currentText == "Waiting for speech..."; }));
    // Time for a transcription pass to start wrongly; load can only make the check below pass vacuously.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(transcriber->state().lastBufferSize, 0);
    EXPECT_TRUE(transcriber->state().unconfirmedSegments.empty());

    // 1.0 is above the 0.3 threshold. The pass then takes in all 32000 samples, the silent wait
    // included, because turning them down had left lastBufferSize at 0.
    processor->setEnergy(std::vector<float>(40, 1.0f));
    ASSERT_TRUE(
        waitFor(*transcriber, [](const State& s) { return s.lastBufferSize == 2 * second; }));
    transcriber->stopStreamTranscription();
}

TEST_F(StreamTranscriberTest, AllButTheLastTwoSegmentsAreConfirmedAndAStopLetsThePassFinish) {
    auto transcriber = make();
    processor->setSamples(0);
    // Stop as the first pass begins (the state change that starts it hears the stop before the
    // pass runs): the pass still finishes and updates the state.
    onChange = [&](const State& before, const State& after) {
        // Going from zero to above zero happens only as the first pass of a capture begins, so
        // later changes do not stop it again.
        if (before.lastBufferSize == 0 && after.lastBufferSize > 0)
            transcriber->stopStreamTranscription();
    };
    // The start below blocks this thread, so another one has to write the samples once capture is
    // on.
    std::thread feeder([&] {
        waitForCapture();
        processor->setSamples(2 * second);
    });
    transcriber->startStreamTranscription();
    feeder.join();
    const auto state = transcriber->state();
    EXPECT_FALSE(state.isRecording);
    // The five segments end at 0.5, 1.0, 1.5, 2.0 and 2.5 s. Holding back the last two confirms
    // three, the last of which ends at 1.5 s.
    ASSERT_EQ(state.confirmedSegments.size(), 3u);
    ASSERT_EQ(state.unconfirmedSegments.size(), 2u);
    EXPECT_FLOAT_EQ(state.lastConfirmedSegmentEndSeconds, 1.5f);
    EXPECT_FLOAT_EQ(state.confirmedSegments.back().end, 1.5f);
    EXPECT_FLOAT_EQ(state.unconfirmedSegments.back().end, 2.5f);
    EXPECT_EQ(state.currentText, "");

    // A new capture starts from its own beginning; what was confirmed stays.
    std::vector<State> starts;
    // Replaced only now that the first start has returned, since the loop calls it. It keeps the
    // first state of a new capture, before anything can change it.
    onChange = [&](const State& before, const State& after) {
        if (!before.isRecording && after.isRecording)
            starts.push_back(after);
    };
    std::jthread loop([&] { transcriber->startStreamTranscription(); });
    // Waits on the state because starts() is already 1 from the first capture.
    ASSERT_TRUE(waitFor(*transcriber, [](const State& s) { return s.isRecording; }));
    transcriber->stopStreamTranscription();
    loop.join();
    std::lock_guard lock(mutex);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].lastBufferSize, 0);
    EXPECT_EQ(starts[0].lastConfirmedSegmentEndSeconds, 0.0f);
    EXPECT_EQ(starts[0].confirmedSegments.size(), 3u);
}

TEST_F(StreamTranscriberTest, AStopWhileCaptureStartsLeavesCaptureStopped) {
    auto transcriber = make();
    // The fake turns recording on after this hook, so a stop that acted only at once would leave
    // capture running.
    processor->beforeStart = [&] { transcriber->stopStreamTranscription(); };
    transcriber->startStreamTranscription();
    EXPECT_FALSE(transcriber->state().isRecording);
    // One start shows that capture did come on after the stop and had to be turned off again, not
    // that it was skipped.
    EXPECT_EQ(processor->starts(), 1);
    EXPECT_FALSE(processor->recording());
}

// A capture that fails to start: its error passes on, recording is off again, and the next
// start captures.
TEST_F(StreamTranscriberTest, ACaptureThatFailsToStartLeavesRecordingOff) {
    auto transcriber = make();
    std::vector<State> seen;
    onChange = [&](const State&, const State& after) { seen.push_back(after); };
    // Thrown before the fake counts the start, so this attempt adds nothing to starts().
    processor->beforeStart = [] { throw WhisperError::audioProcessingFailed("no input"); };
    EXPECT_THROW(transcriber->startStreamTranscription(), WhisperError);
    EXPECT_FALSE(transcriber->state().isRecording);
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(seen.empty());
        EXPECT_FALSE(seen.back().isRecording) << "the callback was not told";
    }
    // With no other thread to end it, the second start is stopped by its own hook and returns by
    // itself.
    processor->beforeStart = [&] { transcriber->stopStreamTranscription(); };
    transcriber->startStreamTranscription();
    // Counts the second attempt alone, which proves that the failure did not block a new capture.
    EXPECT_EQ(processor->starts(), 1);
}

TEST_F(StreamTranscriberTest, RefusedPermissionAndFailedPassesThrow) {
    auto refused = make(false, false);
    // Caught by hand because both the case and the message are checked.
    try {
        refused->startStreamTranscription();
        FAIL() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.errorCase(), WhisperError::Case::microphoneUnavailable);
        EXPECT_STREQ(error.what(), "Microphone access was not granted.");
    }
    EXPECT_FALSE(refused->state().isRecording);
    // A refusal comes before any state change: the callback is not called even once.
    EXPECT_EQ(assignments, 0);
    EXPECT_EQ(processor->starts(), 0);

    auto failing = make();
    processor->failPasses = true;
    std::thread feeder([&] {
        waitForCapture();
        processor->setSamples(2 * second);
        // A second start while recording returns at once.
        failing->startStreamTranscription();
    });
    // The error from padOrTrim leaves the loop through the blocking call itself, so the caller is
    // the one who gets it.
    EXPECT_THROW(failing->startStreamTranscription(), WhisperError);
    feeder.join();
    EXPECT_EQ(processor->starts(), 1);
    failing->stopStreamTranscription();
}

TEST_F(StreamTranscriberTest, ARetriedWindowIsToldByItsFallbackCount) {
    // Too unlikely at temperature 0: the window stops early and is decoded again at 0.2.
    load({{T, 0}, {a, -3}, {b, -3}, {c, -3}, {d, -3}, {a + 1, -3}, {T + 100, 0}, {endToken, 0}});
    // Made after the load above, so it decodes with that script. Its five text tokens at -3 bring
    // the average over all eight down to -15 / 8, about -1.9.
    auto transcriber = make();
    std::vector<State> seen;
    // Every state is kept, because the fallback count may be gone again by the time the pass has
    // finished.
    onChange = [&](const State&, const State& after) { seen.push_back(after); };
    std::jthread stopper;
    std::thread feeder([&] {
        waitForCapture();
        processor->setSamples(2 * second);
        // The script gives one segment, from 0 to 2 s. That is fewer than the two held back, so it
        // shows up as unconfirmed.
        waitFor(*transcriber, [](const State& s) { return !s.unconfirmedSegments.empty(); });
        transcriber->stopStreamTranscription();
    });
    transcriber->startStreamTranscription();
    feeder.join();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::ranges::any_of(seen, [](const State& s) { return s.currentFallbacks == 1; }));
}

namespace {

// The transcriber on the tests' sound server, hearing espeak-ng speech through the null sink.
class StreamTranscriberOnServer : public StreamTranscriberTest {
protected:
    void SetUp() override {
        // Without the variable the test is skipped, and the models are not loaded either.
        const char* state = std::getenv("SAYLOFT_SOUND_SERVER");
        if (!state)
            GTEST_SKIP() << "needs the tests' sound server: run it through ctest";
        std::string serverFolder;
        std::ifstream in(state);
        // The first line of the file names the server's folder. If the file is missing or empty
        // the string stays empty, and the test fails instead of being skipped.
        std::getline(in, serverFolder);
        ASSERT_FALSE(serverFolder.empty()) << "the sound server did not start: " << state;
        // Set before the test makes its AudioProcessor, so that capture and the paplay child
        // process both use this server.
        setenv("PULSE_SERVER", ("unix:" + serverFolder + "/runtime/native").c_str(), 1);
        StreamTranscriberTest::SetUp();
    }
};

} // namespace

TEST_F(StreamTranscriberOnServer, SpeechRunsPassesAndChangesTheState) {
    auto live = std::make_shared<AudioProcessor>();
    // Built by hand since make always passes the fake. It has no state callback, so the test can
    // only poll state().
    auto transcriber = std::make_unique<AudioStreamTranscriber>(
        encoder, mel, std::make_shared<SegmentSeeker>(), decoder, tokenizer, live,
        DecodingOptions{.language = "en"}, 2, 0.3f, 20, true, nullptr);
    std::jthread loop([&] { transcriber->startStreamTranscription(); });
    ASSERT_TRUE(waitFor(*transcriber, [](const State& s) { return s.isRecording; }));
    const auto wav = folder.path() / "speech.wav";
    // Returns once playback has ended. The && makes a failure of either program a non-zero result,
    // and the quotes keep a path with spaces whole.
    ASSERT_EQ(std::system(("espeak-ng -w '" + wav.string() +
                           "' 'the quick brown fox jumps over the lazy dog' && paplay '" +
                           wav.string() + "'")
                              .c_str()),
              0);
    // The decoder is still the scripted one, so segments prove that real sound reached a pass, not
    // that the words were recognized.
    EXPECT_TRUE(waitFor(*transcriber, [](const State& s) {
        return s.lastBufferSize > 0 && !s.bufferEnergy.empty() &&
               s.confirmedSegments.size() + s.unconfirmedSegments.size() > 0;
    }));
    transcriber->stopStreamTranscription();
    loop.join();
    EXPECT_FALSE(transcriber->state().isRecording);
}

TEST(StreamTranscriberEarlyStop, TestsTheLastTokensAndTheAverageLogProbability) {
    // One token more than the window of 20 passed below: a report of exactly 20 is not yet judged
    // for repetition.
    const std::vector<int> repeated(21, 440);
    // Steps of 997 from 1000 up to 20940 give 21 different tokens, which compress badly.
    std::vector<int> varied;
    for (int i = 0; i < 21; ++i)
        varied.push_back(1000 + 997 * i);
    DecodingOptions withThreshold;
    DecodingOptions withoutThresholds{.compressionRatioThreshold = std::nullopt,
                                      .logProbThreshold = std::nullopt};
    struct Case {
        const char* name;
        std::vector<int> tokens;
        std::optional<float> avgLogprob;
        DecodingOptions options;
        // False is the answer that gives a window up; no value means there is no objection. True
        // is not expected in any of the cases.
        std::optional<bool> verdict;
    };
    // The two "unlikely" cases carry no tokens, so only the average log-probability can decide
    // them, and dropping its threshold turns false into no value.
    const std::vector<Case> cases = {
        {"window-sized report", std::vector<int>(20, 440), std::nullopt, withThreshold,
         std::nullopt},
        {"repetitive beyond the window", repeated, std::nullopt, withThreshold, false},
        {"varied beyond the window", varied, -0.5f, withThreshold, std::nullopt},
        {"no compression threshold", repeated, std::nullopt, withoutThresholds, std::nullopt},
        {"unlikely", {}, -1.5f, withThreshold, false},
        {"unlikely, no threshold", {}, -1.5f, withoutThresholds, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TranscriptionProgress progress{.tokens = c.tokens, .avgLogprob = c.avgLogprob};
        EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(progress, c.options, 20), c.verdict);
    }
}
