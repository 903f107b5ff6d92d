/*
 * Exercises TranscribeTask at three depths. The first group runs it over fakes whose answers the
 * test writes, so the window walk, the retries, the counters and the errors can be checked
 * exactly. The second puts the standard decoder and seeker over a model that emits a scripted
 * token list, and the third runs a converted tiny checkpoint, where only structure and
 * repeatability are checked. RecordingTask notes each window as a start and a size in samples,
 * which is the main evidence throughout. Fakes are shared by the tasks of one test and read their
 * scripts when called, so a script must be set before the run it is meant for.
 */
#include "speech/inference/TranscribeTask.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InferenceTestSupport.h"
#include "core/support/CancellationError.h"
#include "core/support/Logging.h"
#include "speech/audio/AudioProcessor.h"
#include "speech/inference/AudioEncoder.h"
#include "speech/inference/DecodingInputs.h"
#include "speech/inference/FeatureExtractor.h"
#include "speech/inference/SegmentSeeker.h"
#include "speech/inference/TextDecoder.h"
#include "speech/inference/TokenSampler.h"
#include "speech/values/WhisperError.h"
#include "tests/support/TestPaths.h"
#include "tools/lib/WhisperCheckpointConverter.h"

using namespace Sonalet;
using OndrelCore::Logging;

namespace {

// The samples of one second at 16 kHz. A full window of 480000 samples is thus 30 s, and 45 *
// second is 720000 samples: one full window and a rest of 240000.
constexpr std::int64_t second = 16000;

// Every log line while it lives, at debug level.
class LogCapture {
public:
    // Level and callback are global to the process, so a capture hears every logger, and a second
    // one alive at the same time would take over the callback. Open it before the run whose lines
    // are wanted.
    LogCapture() {
        Logging::updateLogLevel(Logging::LogLevel::debug);
        Logging::updateCallback([this](const std::string& line) {
            // Lines may arrive on another thread while a test reads them, so both sides take the
            // lock.
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() {
        // The callback holds a pointer to this object, so it is removed here, before the members
        // it writes to are destroyed. The level goes to none, not back to what it was before the
        // capture.
        Logging::updateCallback(nullptr);
        Logging::updateLogLevel(Logging::LogLevel::none);
    }
    std::vector<std::string> linesStartingWith(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        // Searching backwards from position 0 can only match at position 0, so this tests for a
        // prefix without scanning the rest of the line.
        for (const auto& line : lines_)
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class FakeExtractor : public FeatureExtracting {
public:
    // The window length the task works with in the fake-based tests: 480000 samples, or 30 s.
    std::optional<int> samples = 480000;
    bool answersNothing = false;
    std::vector<std::int64_t> shape = {1}; // of the features, and so of the encoder output
    std::optional<int> melCount() const override { return 80; }
    std::optional<int> windowSamples() const override { return samples; }
    std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType&,
                                                                std::stop_token) override {
        // An absent result is not an exception here; the run has to turn it into its own error,
        // which the failure test expects to be "Mel output is nil".
        if (answersNothing)
            return std::nullopt;
        return ML::MLMultiArray(shape, ML::MLMultiArrayDataType::float16);
    }
};

class FakeEncoder : public AudioEncoding {
public:
    bool fails = false;
    std::optional<int> embedSize() const override { return 4; }
    std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType& features,
                                                         std::stop_token) override {
        if (fails)
            throw WhisperError::audioProcessingFailed("encoder broke");
        // The features pass through unchanged, so the extractor's shape decides what the decoder
        // receives as encoder output.
        return features;
    }
};

// What the decoder saw at one decodeText call.
struct Attempt {
    float temperature = 0;
    std::optional<std::string> language;
    std::vector<int> prompt;
    double cacheLengthAtStart = 0;
    // The outer optional says whether a callback was given, the inner one is what it answered. A
    // callback that answers nothing is therefore a present value holding nullopt.
    std::optional<std::optional<bool>> callbackAnswer; // absent: no callback given
};

// A text decoder whose results the test writes. Every decode checks nothing itself but leaves
// the inputs advanced (cache length 5), as a real decode does, so that a missing reset shows.
class FakeDecoder : public TextDecoding {
public:
    explicit FakeDecoder(std::shared_ptr<WhisperTokenizer> tokenizer)
        : tokenizer_(std::move(tokenizer)) {}

    // The result of attempt n (counted over the run) at its temperature; default: the text
    // tokens, no fallback.
    std::function<DecodingResult(std::size_t attempt, float temperature)> script;
    // The detected language of detection n; may throw.
    std::function<std::string(std::size_t detection)> detection = [](std::size_t) {
        return std::string("de");
    };
    // The tokens of every unscripted result. The fixture's SetUp fills them, and scripts copy them
    // into the results they build.
    std::vector<int> textTokens;
    std::optional<ML::MLMultiArray> alignment;
    // Grows over all runs that use this decoder, and its size gives the script its attempt number.
    // A test that runs several cases and wants numbering from 0 has to clear it first.
    std::vector<Attempt> attempts;
    std::size_t detections = 0;

    std::shared_ptr<WhisperTokenizer> tokenizer() const override { return tokenizer_; }
    void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) override {
        tokenizer_ = std::move(tokenizer);
    }
    bool isModelMultilingual() const override { return multilingual_; }
    void setIsModelMultilingual(bool value) override { multilingual_ = value; }
    bool supportsWordTimestamps() const override { return true; }
    std::optional<LogitsFilters> logitsFilters() const override { return LogitsFilters{}; }
    void setLogitsFilters(std::optional<LogitsFilters>) override {}
    std::optional<int> logitsSize() const override { return 51865; }
    std::optional<int> kvCacheEmbedDim() const override { return 2; }
    std::optional<int> kvCacheMaxSequenceLength() const override { return 32; }
    std::optional<int> windowSize() const override { return 8; }
    std::optional<int> embedSize() const override { return 4; }
    std::optional<TextDecoderMLMultiArrayOutputType>
    predictLogits(const TextDecoderMLMultiArrayInputType&, std::stop_token) override {
        // The decodeText below never asks for logits, so nothing is needed here.
        return std::nullopt;
    }

    DecodingResult decodeText(const AudioEncoderOutputType&, DecodingInputsType& inputs,
                              TokenSampling& sampler, const DecodingOptions& options,
                              const TranscriptionProgressCallback& callback,
                              std::stop_token) override {
        Attempt attempt;
        // The cast is to a reference, so any sampler other than a GreedyTokenSampler throws
        // std::bad_cast and fails the test instead of recording a wrong temperature.
        attempt.temperature =
            static_cast<float>(dynamic_cast<GreedyTokenSampler&>(sampler).temperature());
        attempt.language = options.language;
        attempt.prompt = inputs.initialPrompt();
        // Must be read before the length is set to 5 below. Inputs that were not reset since the
        // previous attempt would show up here as 5 instead of 0.
        attempt.cacheLengthAtStart = double(inputs.cacheLength()[0]);
        if (callback)
            attempt.callbackAnswer = callback(TranscriptionProgress{.text = "so far"});
        inputs.cacheLength()[0] = 5;
        // Recorded before the script runs, so the script's attempt number is size - 1, and an
        // attempt whose script throws is still on record.
        attempts.push_back(attempt);

        auto result = script ? script(attempts.size() - 1, attempt.temperature) : DecodingResult{};
        if (!script) {
            result.tokens = textTokens;
            result.text = tokenizer_->decode(textTokens);
        }
        // Temperature and timings overwrite whatever a script put in its result, while the
        // language is filled in only when the script left it empty.
        result.temperature = attempt.temperature;
        if (result.language.empty())
            result.language = "en";
        if (alignment)
            result.cache = DecodingCache{.alignmentWeights = alignment};
        result.timings = TranscriptionTimings{};
        // A fixed cost for each attempt makes the totals predictable: two windows with one attempt
        // each give 6 loops, and six attempts on one window give 18.
        result.timings->totalDecodingLoops = 3;
        result.timings->firstTokenTime = 1000;
        return result;
    }

    DecodingResult detectLanguage(const AudioEncoderOutputType&, DecodingInputsType&,
                                  TokenSampling&, const DecodingOptions&, _Float16,
                                  std::stop_token) override {
        DecodingResult result;
        // The counter goes up before the function is entered, so a detection that throws is
        // counted as well.
        result.language = detection(detections++);
        return result;
    }

private:
    std::shared_ptr<WhisperTokenizer> tokenizer_;
    bool multilingual_ = false;
};

// A seeker whose answers the test writes; by default the window is one segment of the result's
// tokens and the next window starts at its end.
class FakeSeeker : public SegmentSeeking {
public:
    using Answer = std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>;
    // Answer n for the window at seek of segmentSize samples; absent: the default.
    std::function<std::optional<Answer>(std::size_t call, std::int64_t seek,
                                        std::int64_t segmentSize)>
        script;
    // Word timings: the segments given back as they are, unless set.
    std::function<std::vector<TranscriptionSegment>(std::vector<TranscriptionSegment>)> words;
    // Counts default answers too and is not reset by a run, so a script that singles out call 0
    // needs it set back to 0 before each further case.
    std::size_t calls = 0;
    std::vector<double> firstAlignmentValues;

    Answer findSeekPointAndSegments(const DecodingResult& result, const DecodingOptions&,
                                    std::int64_t allSegmentsCount, std::int64_t currentSeek,
                                    std::int64_t segmentSize, std::int64_t sampleRate, std::int64_t,
                                    std::int64_t, const WhisperTokenizer&) override {
        const auto call = calls++;
        // A script may answer nullopt to leave this one call to the default, which lets a test
        // change a single window and keep the others ordinary.
        if (script)
            if (auto answer = script(call, currentSeek, segmentSize))
                return *answer;
        TranscriptionSegment segment;
        // The id is the number of segments found so far, which keeps ids consecutive across
        // windows.
        segment.id = allSegmentsCount;
        segment.seek = static_cast<int>(currentSeek);
        segment.start = float(currentSeek) / float(sampleRate);
        segment.end = float(currentSeek + segmentSize) / float(sampleRate);
        segment.text = result.text;
        segment.tokens = result.tokens;
        segment.temperature = result.temperature;
        return {currentSeek + segmentSize, std::vector{segment}};
    }

    std::optional<std::vector<TranscriptionSegment>>
    addWordTimestamps(const std::vector<TranscriptionSegment>& segments,
                      const ML::MLMultiArray& alignmentWeights, const WhisperTokenizer&,
                      std::int64_t, std::int64_t, std::string_view, std::string_view, float,
                      const DecodingOptions&, const TranscriptionTimings&) override {
        // Only the first element is kept. When the weights hold the row number in their first
        // column, this value names the row at which the task began to read.
        firstAlignmentValues.push_back(double(alignmentWeights[0]));
        return words ? words(segments) : segments;
    }
};

// A task that records its windows and may replace its hooks.
class RecordingTask : public TranscribeTask {
public:
    using TranscribeTask::TranscribeTask;
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    std::vector<std::int64_t> postProcessed;
    std::function<void()> onPreprocess;
    std::function<std::vector<TranscriptionSegment>(std::vector<TranscriptionSegment>)>
        onPostProcess;

    void windowPreprocess(const AudioProcessorOutputType&, std::int64_t seek,
                          std::int64_t segmentSize) override {
        // Recorded before the test's hook runs, so a window whose hook stops the run is still
        // counted.
        windows.emplace_back(seek, segmentSize);
        if (onPreprocess)
            onPreprocess();
    }
    std::vector<TranscriptionSegment>
    windowPostProcess(std::int64_t seek, std::int64_t,
                      std::vector<TranscriptionSegment> segments) override {
        // Holds only the windows that got as far as post-processing. A window without segments
        // appears in windows but not here.
        postProcessed.push_back(seek);
        return onPostProcess ? onPostProcess(std::move(segments)) : segments;
    }
};

using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;

// GoogleTest builds a new fixture for each test, so nothing leaks from one test to the next.
// Within a test the fakes, the progress and the signposts are shared by every task that makeTask
// returns and keep their state from run to run.
class TranscribeTaskTest : public ::testing::Test {
protected:
    std::shared_ptr<WhisperTokenizer> tokenizer = InferenceTest::multilingualTokenizer();
    std::shared_ptr<FakeExtractor> extractor = std::make_shared<FakeExtractor>();
    std::shared_ptr<FakeEncoder> encoder = std::make_shared<FakeEncoder>();
    std::shared_ptr<FakeDecoder> decoder = std::make_shared<FakeDecoder>(tokenizer);
    std::shared_ptr<FakeSeeker> seeker = std::make_shared<FakeSeeker>();
    std::shared_ptr<OndrelCore::Progress> progress = std::make_shared<OndrelCore::Progress>();
    // Declared before the signposter, whose callback appends to it, so that it is still alive when
    // the signposter is destroyed.
    std::vector<Platform::SignpostEvent> signposts;
    Platform::Signposter signposter{
        {"test", "TranscribeTask"},
        [this](const Platform::SignpostEvent& event) { signposts.push_back(event); }};

    // The leading space belongs to the first token. Joined over two windows the text is " Hello
    // there Hello there", and the result is expected without the outer space.
    void SetUp() override { decoder->textTokens = words(" Hello there"); }

    // The text tokens of the text.
    std::vector<int> words(const std::string& text) const {
        // Drops each id from specialTokenBegin upwards, so that no special token or timestamp
        // slips into what the tests treat as plain text.
        std::vector<int> tokens;
        for (const int token : tokenizer->encode(text))
            if (token < tokenizer->specialTokens().specialTokenBegin)
                tokens.push_back(token);
        return tokens;
    }

    // The new task starts with empty window records but works on the fixture's fakes and progress.
    // Calling it inline, as in makeTask()->run(...), is enough when those records are not needed.
    std::unique_ptr<RecordingTask> makeTask(TranscriptionTimings timings = {}) {
        return std::make_unique<RecordingTask>(timings, progress, nullptr, encoder, extractor,
                                               seeker, decoder, tokenizer, signposter);
    }

    // Every interval that was opened was closed once.
    void expectIntervalsClosed() const {
        // Begins add 1 and other events take 1 away, over everything since the vector was last
        // cleared. The check that it is not empty keeps a run without any events from passing.
        int open = 0;
        for (const auto& event : signposts) {
            open += event.kind == Platform::SignpostEvent::Kind::intervalBegin ? 1 : -1;
            EXPECT_EQ(event.message, "");
        }
        EXPECT_EQ(open, 0);
        EXPECT_FALSE(signposts.empty());
    }
};

// The fakes never look at sample values, so only the length matters to them.
std::vector<float> silence(std::int64_t samples) {
    return std::vector<float>(static_cast<std::size_t>(samples), 0.0f);
}

} // namespace

// Clip timestamps are seconds in start and end pairs, and a start without an end runs to the last
// sample. Windows are cut to their clip, so a 5 s clip gives one window of 80000 samples and the
// next window begins at the next clip. Exactly one second gives no window, one sample more does,
// and progress still reaches the total when nothing was decoded.
TEST_F(TranscribeTaskTest, WalksTheSamplesInWindowsThatStayInsideTheirClips) {
    struct Case {
        const char* name;
        std::int64_t samples;
        std::vector<float> clips;
        Windows windows;
        std::int64_t progressTotal;
    };
    // In the 60 s case from 10 s on, the clip runs from sample 160000 to 960000. The first window
    // takes 480000 samples up to 640000, the second the remaining 320000, and the total is 800000
    // samples or 50 s.
    const std::vector<Case> cases = {
        {"empty", 0, {}, {}, 0},
        {"one second", second, {}, {}, second},
        {"just over one second", second + 1, {}, {{0, second + 1}}, second + 1},
        {"45 s", 45 * second, {}, {{0, 480000}, {480000, 240000}}, 45 * second},
        {"from 10 s on 60 s", 60 * second, {10}, {{160000, 480000}, {640000, 320000}}, 50 * second},
        {"two 5 s clips", 60 * second, {0, 5, 20, 25}, {{0, 80000}, {320000, 80000}}, 160000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = makeTask();
        DecodingOptions options;
        options.clipTimestamps = c.clips;
        const auto result = task->run(silence(c.samples), options);
        EXPECT_EQ(task->windows, c.windows);
        // The progress object is shared by the cases, so these checks also show that each run sets
        // its counts anew instead of adding to those of the run before.
        EXPECT_EQ(progress->totalUnitCount(), c.progressTotal);
        EXPECT_EQ(progress->completedUnitCount(), c.progressTotal);
        EXPECT_EQ(result->segments().size(), c.windows.size());
        EXPECT_EQ(result->language(), "en");
        EXPECT_EQ(result->text(), c.windows.empty()       ? ""
                                  : c.windows.size() == 1 ? "Hello there"
                                                          : "Hello there Hello there");
        // Only the case with the single timestamp 10 gets here: 60 s of samples less the 10 s
        // before the clip leave 50 s of input.
        if (c.clips.size() == 1) {
            EXPECT_DOUBLE_EQ(result->timings().inputAudioSeconds, 50.0);
        }
    }
}

// The next window starts at the seeker's answer only if that lies after the current start. An
// answer at or before it would decode the same window forever, so the walk then goes on by the
// whole window. An answer past the samples ends the run, even the largest index, on which any
// further addition would overflow.
TEST_F(TranscribeTaskTest, StartsEachWindowWhereTheSeekerSaysAndAlwaysMovesOn) {
    struct Case {
        const char* name;
        std::int64_t answer; // the seeker's answer for the first window
        std::optional<std::int64_t> maxWindowSeek;
        Windows windows;
    };
    // In the capped case the answer 470000 is cut to 300000. From there 420000 samples remain and
    // the default answer 720000 is cut to 600000. The last window has 120000 samples and reaches
    // the end.
    const std::vector<Case> cases = {
        {"seeker's seek", 470000, {}, {{0, 480000}, {470000, 250000}}},
        // A last timestamp pair at 0.00 s answers the window start: move on by the window.
        {"window start", 0, {}, {{0, 480000}, {480000, 240000}}},
        {"before the window", -5, {}, {{0, 480000}, {480000, 240000}}},
        {"past the samples", 10'000'000, {}, {{0, 480000}}},
        {"largest index", std::numeric_limits<std::int64_t>::max(), {}, {{0, 480000}}},
        {"capped", 470000, 300000, {{0, 480000}, {300000, 420000}, {600000, 120000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The seeker is shared by the cases, so without this reset only the first case would get
        // its scripted answer.
        seeker->calls = 0;
        seeker->script = [&](std::size_t call, std::int64_t,
                             std::int64_t) -> std::optional<FakeSeeker::Answer> {
            if (call != 0)
                return std::nullopt;
            // One default segment, so the window counts as spoken. An absent vector would make it
            // a silent window, which is a different path.
            return FakeSeeker::Answer{c.answer, std::vector<TranscriptionSegment>{{}}};
        };
        auto task = makeTask();
        DecodingOptions options;
        options.maxWindowSeek = c.maxWindowSeek;
        task->run(silence(45 * second), options);
        EXPECT_EQ(task->windows, c.windows);
        // Progress ends at the full length however far the answer jumped past it.
        EXPECT_EQ(progress->completedUnitCount(), 45 * second);
    }
}

// A cap below 1 would keep the walk from moving on, and a time that is not a number or too large
// has no sample index: 1e30 s times 16000 is 1.6e34, while a 64-bit index ends near 9.2e18. Both
// must be reported as errors, with the offending value in the message.
TEST_F(TranscribeTaskTest, RefusesLimitsThatGiveNoWindowsBeforeTheFirstWindow) {
    struct Case {
        const char* name;
        DecodingOptions options;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"maxWindowSeek 0", {.maxWindowSeek = 0}, "maxWindowSeek must be at least 1 sample, not 0"},
        {"maxWindowSeek -3",
         {.maxWindowSeek = -3},
         "maxWindowSeek must be at least 1 sample, not -3"},
        {"not a number",
         {.windowClipTime = std::nanf("")},
         "windowClipTime of nan seconds gives no sample index"},
        {"too large",
         {.windowClipTime = 1e30f},
         "windowClipTime of 1e+30 seconds gives no sample index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = makeTask();
        try {
            task->run(silence(45 * second), c.options);
            // ADD_FAILURE lets the loop go on, where FAIL would leave the test and skip the
            // remaining cases.
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.errorCase(), WhisperError::Case::transcriptionFailed);
            EXPECT_STREQ(error.what(), c.message);
        }
        // No window was recorded, so the limits are checked before the first preprocess hook and
        // not when they are first used.
        EXPECT_TRUE(task->windows.empty());
    }
}

// Each attempt that asks for a fallback sends the window to the next temperature. With the default
// options there are six steps; when the sixth fails too, its result is kept and no seventh attempt
// follows, but it still counts as a fallback.
TEST_F(TranscribeTaskTest, WalksTheTemperatureLadderUntilAnAttemptNeedsNoFallback) {
    struct Case {
        const char* name;
        std::size_t failingAttempts;
        std::size_t attempts;
    };
    const std::vector<Case> cases = {
        {"first attempt good", 0, 1}, {"two retries", 2, 3}, {"all six fail", 6, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the script's attempt number back to 0 for this case.
        decoder->attempts.clear();
        decoder->script = [&](std::size_t attempt, float) {
            DecodingResult result;
            result.tokens = decoder->textTokens;
            if (attempt < c.failingAttempts)
                result.fallback = DecodingFallback{true, "compressionRatioThreshold"};
            return result;
        };
        LogCapture log;
        auto task = makeTask();
        const auto result = task->run(silence(20 * second));

        ASSERT_EQ(decoder->attempts.size(), c.attempts);
        // Multiples of 0.2 in half precision, where 0.2 is 0.199951171875. Three times that is
        // 0.599853515625, midway between two half-precision values, and rounds to the even one,
        // 0.599609375. Five times gives 0.999755859375, again midway, and rounds to 1.0.
        const float ladder[] = {0.0f,         0.199951171875f, 0.39990234375f,
                                0.599609375f, 0.7998046875f,   1.0f};
        for (std::size_t i = 0; i < c.attempts; ++i) {
            EXPECT_EQ(decoder->attempts[i].temperature, ladder[i]);
            // Every attempt starts from reset inputs.
            EXPECT_EQ(decoder->attempts[i].cacheLengthAtStart, 0.0);
        }
        const auto fallbacks = log.linesStartingWith("Fallback #");
        ASSERT_EQ(fallbacks.size(), c.failingAttempts);
        for (std::size_t i = 0; i < fallbacks.size(); ++i)
            EXPECT_EQ(fallbacks[i],
                      "Fallback #" + std::to_string(i + 1) + " (compressionRatioThreshold)");
        // The log gives the shortest decimals that name the half-precision values. The fourth step
        // reads 0.5996 because 0.6 would name its neighbour 0.60009765625.
        EXPECT_EQ(log.linesStartingWith("Decoding with temperatures "),
                  std::vector<std::string>{
                      "Decoding with temperatures [0.0, 0.2, 0.4, 0.5996, 0.8, 1.0]"});
        const auto timings = result->timings();
        EXPECT_EQ(timings.totalDecodingFallbacks, double(c.failingAttempts));
        EXPECT_EQ(timings.decodingFallback > 0, c.failingAttempts > 0);
        // Loops of failed attempts count too, while the first token time below stays 1000 and is
        // not summed over the attempts.
        EXPECT_EQ(timings.totalDecodingLoops, 3.0 * double(c.attempts));
        EXPECT_EQ(timings.firstTokenTime, 1000.0);
        // The window keeps the last attempt.
        EXPECT_EQ(result->segments().at(0).temperature, ladder[c.attempts - 1]);
    }
}

// A count of 0 still means one attempt, so -1 leaves none and there is no result to keep. The run
// has to report that as a decoding error, with its signpost intervals closed.
TEST_F(TranscribeTaskTest, ANegativeFallbackCountFailsTheDecoding) {
    auto task = makeTask();
    try {
        task->run(silence(20 * second), DecodingOptions{.temperatureFallbackCount = -1});
        FAIL() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error, WhisperError::decodingFailed("Decoding failed"));
    }
    expectIntervalsClosed();
}

// The language is detected anew for each attempt, not once for each window. Detections 0 and 1
// belong to the two attempts of the first window and give "de" and "nl"; detection 2 belongs to
// the second window and throws, which must not end the run.
TEST_F(TranscribeTaskTest, DetectsTheLanguageBeforeEveryAttemptOfAMultilingualModel) {
    decoder->setIsModelMultilingual(true);
    decoder->script = [&](std::size_t attempt, float) {
        DecodingResult result;
        result.tokens = decoder->textTokens;
        result.language = "fr";
        if (attempt == 0)
            result.fallback = DecodingFallback{true, "logProbThreshold"};
        return result;
    };
    decoder->detection = [](std::size_t n) -> std::string {
        if (n == 2)
            throw WhisperError::decodingFailed("no language");
        return n == 0 ? "de" : "nl";
    };
    const DecodingOptions detect{.detectLanguage = true};
    auto task = makeTask();
    // Two windows: two attempts for the first, one for the second.
    const auto result = task->run(silence(40 * second), detect);
    EXPECT_EQ(decoder->detections, 3u);
    ASSERT_EQ(decoder->attempts.size(), 3u);
    EXPECT_EQ(decoder->attempts[0].language, "de");
    EXPECT_EQ(decoder->attempts[1].language, "nl");
    // The failed detection is dropped: the decoding result names the language.
    EXPECT_EQ(decoder->attempts[2].language, std::nullopt);
    // The language of the decoding results wins over the detected ones: every scripted result says
    // "fr", although the first two attempts were decoded as "de" and "nl".
    EXPECT_EQ(result->language(), "fr");
    // The prompt is prefilled with the detected language.
    EXPECT_EQ(decoder->attempts[0].prompt.at(1), tokenizer->convertTokenToId("<|de|>"));
    EXPECT_EQ(decoder->attempts[1].prompt.at(1), tokenizer->convertTokenToId("<|nl|>"));

    struct NoDetection {
        const char* name;
        bool multilingual;
        DecodingOptions options;
    };
    // Detection needs all three conditions: it is asked for, no language is given, and the model
    // is multilingual. Each case breaks one of them.
    const std::vector<NoDetection> cases = {
        {"language given", true, {.language = "sv", .detectLanguage = true}},
        {"English-only model", false, detect},
        {"detection off", true, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The attempts are not cleared here, so the script's numbers go on from 3 and the fallback
        // of attempt 0 does not come back.
        decoder->detections = 0;
        decoder->setIsModelMultilingual(c.multilingual);
        const auto plain = makeTask()->run(silence(20 * second), c.options);
        EXPECT_EQ(decoder->detections, 0u);
        EXPECT_EQ(plain->language(), "fr");
    }
}

// An answer without segments marks the window as silent. It skips the post-process hook, the
// discovery callback and the window counter, yet the seek moves on and the next attempt must find
// an empty cache.
TEST_F(TranscribeTaskTest, ASilentWindowAddsNothingButStillResetsTheInputs) {
    seeker->script = [](std::size_t call, std::int64_t seek,
                        std::int64_t size) -> std::optional<FakeSeeker::Answer> {
        if (call != 0)
            return std::nullopt;
        return FakeSeeker::Answer{seek + size, std::nullopt};
    };
    std::vector<std::size_t> discovered;
    auto task = makeTask();
    task->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
        discovered.push_back(segments.size());
    });
    std::vector<std::int64_t> progressAfterWindows;
    // Runs at the start of each window. The second reading is still 0, so the silent first window
    // did not move progress on.
    task->onPreprocess = [&] { progressAfterWindows.push_back(progress->completedUnitCount()); };
    const auto result = task->run(silence(45 * second));

    EXPECT_EQ(task->windows, (Windows{{0, 480000}, {480000, 240000}}));
    EXPECT_EQ(task->postProcessed, std::vector<std::int64_t>{480000});
    EXPECT_EQ(discovered, std::vector<std::size_t>{1});
    EXPECT_EQ(result->segments().size(), 1u);
    EXPECT_EQ(result->timings().totalDecodingWindows, 1.0);
    EXPECT_EQ(progressAfterWindows, (std::vector<std::int64_t>{0, 0}));
    ASSERT_EQ(decoder->attempts.size(), 2u);
    EXPECT_EQ(decoder->attempts[1].cacheLengthAtStart, 0.0);
}

// The segments the hook returns are the ones that reach the discovery callback and the result. The
// result's text comes from their tokens, not from their text field, so it reads "Replaced" where
// the segments say "replaced". Two windows with the segment doubled give four segments and the
// word four times.
TEST_F(TranscribeTaskTest, KeepsWhatThePostProcessHookReturnsAndCountsOverRuns) {
    std::vector<std::vector<TranscriptionSegment>> discovered;
    auto task = makeTask();
    task->setSegmentDiscoveryCallback(
        [&](const std::vector<TranscriptionSegment>& segments) { discovered.push_back(segments); });
    task->onPostProcess = [&](std::vector<TranscriptionSegment> segments) {
        segments.at(0).text = "replaced";
        segments.at(0).tokens = words(" Replaced");
        segments.push_back(segments.at(0));
        return segments;
    };
    const auto first = task->run(silence(45 * second));
    EXPECT_EQ(first->text(), "Replaced Replaced Replaced Replaced");
    const auto segments = first->segments();
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[3].text, "replaced");
    ASSERT_EQ(discovered.size(), 2u);
    // The second callback hears just the second window's two segments, not all of them so far.
    EXPECT_EQ(discovered[1], std::vector(segments.begin() + 2, segments.end()));

    const auto t1 = first->timings();
    EXPECT_EQ(t1.totalAudioProcessingRuns, 2.0);
    EXPECT_EQ(t1.totalLogmelRuns, 2.0);
    EXPECT_EQ(t1.totalEncodingRuns, 2.0);
    EXPECT_EQ(t1.totalDecodingWindows, 2.0);
    EXPECT_EQ(t1.totalDecodingLoops, 6.0);
    EXPECT_EQ(t1.totalTimestampAlignmentRuns, 0.0);
    EXPECT_GT(t1.fullPipeline, 0.0);
    EXPECT_LE(t1.pipelineStart, absoluteTimeNow());

    // A second run adds to the counters and keeps the first start.
    const auto again = task->run(silence(20 * second));
    const auto t2 = again->timings();
    EXPECT_EQ(t2.totalAudioProcessingRuns, 3.0);
    EXPECT_EQ(t2.totalDecodingWindows, 3.0);
    EXPECT_EQ(t2.pipelineStart, t1.pipelineStart);
    EXPECT_DOUBLE_EQ(t2.inputAudioSeconds, 20.0);
}

// The 75 s make three windows and four attempts: 0 for the first, 1 and 2 for the second, 3 for
// the third. The second window turns out silent, so the third is reported under id 1 again. The
// fallback count runs over the whole run, so the third window still carries the 1 of the second.
TEST_F(TranscribeTaskTest, TagsProgressWithTheWindowAndTheFallbackCount) {
    decoder->script = [&](std::size_t attempt, float) {
        DecodingResult result;
        result.tokens = decoder->textTokens;
        if (attempt == 1)
            result.fallback = DecodingFallback{true, "firstTokenLogProbThreshold"};
        return result;
    };
    seeker->script = [](std::size_t call, std::int64_t seek,
                        std::int64_t size) -> std::optional<FakeSeeker::Answer> {
        if (call != 1)
            return std::nullopt;
        return FakeSeeker::Answer{seek + size, std::nullopt};
    };
    std::vector<std::pair<int, double>> heard;
    std::mutex mutex;
    auto task = makeTask();
    // Windows: 0 (segments), 1 (a retry, then silent), 2.
    task->run(silence(75 * second), std::nullopt, [&](const TranscriptionProgress& progress) {
        // The callback may run on another thread than the test, so the list is guarded.
        std::lock_guard lock(mutex);
        heard.emplace_back(progress.windowId, progress.timings.totalDecodingFallbacks);
        return std::optional<bool>(false);
    });
    EXPECT_EQ(heard, (std::vector<std::pair<int, double>>{{0, 0}, {1, 0}, {1, 1}, {1, 1}}));
    for (const auto& attempt : decoder->attempts)
        EXPECT_EQ(attempt.callbackAnswer, std::optional<bool>(false));

    // Without a caller's callback the decoder still gets one, which answers nothing.
    decoder->attempts.clear();
    makeTask()->run(silence(20 * second));
    ASSERT_EQ(decoder->attempts.size(), 1u);
    // Outer value present, inner value absent: the decoder was handed a callback and got no answer
    // from it.
    EXPECT_EQ(decoder->attempts[0].callbackAnswer,
              std::optional<std::optional<bool>>(std::optional<bool>()));
}

TEST_F(TranscribeTaskTest, FailuresAndCancellationEndTheRunWithTheIntervalsClosed) {
    {
        auto task = makeTask();
        std::stop_source stop;
        // The stop is asked for while the first window is being prepared. The run must notice it
        // before the decoder is called, so there is one window and no attempt.
        task->onPreprocess = [&] { stop.request_stop(); };
        EXPECT_THROW(task->run(silence(45 * second), std::nullopt, {}, stop.get_token()),
                     OndrelCore::CancellationError);
        EXPECT_EQ(task->windows.size(), 1u);
        EXPECT_TRUE(decoder->attempts.empty());
        expectIntervalsClosed();
    }
    // Each block starts its own count of intervals where it matters. The fakes are shared too, so
    // a block that makes one fail has to set it back before the next.
    signposts.clear();
    {
        encoder->fails = true;
        EXPECT_THROW(makeTask()->run(silence(45 * second)), WhisperError);
        encoder->fails = false;
        expectIntervalsClosed();
    }
    {
        extractor->answersNothing = true;
        try {
            makeTask()->run(silence(45 * second));
            FAIL() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error, WhisperError::transcriptionFailed("Mel output is nil"));
        }
        extractor->answersNothing = false;
    }
    {
        decoder->script = [](std::size_t, float) -> DecodingResult {
            throw WhisperError::decodingLogitsFailed("Unable to decode logits");
        };
        signposts.clear();
        EXPECT_THROW(makeTask()->run(silence(45 * second)), WhisperError);
        expectIntervalsClosed();
        // Two intervals with a begin and an end each. An error thrown inside the decoder passes
        // through both of them and has to close both.
        EXPECT_EQ(signposts.size(), 4u); // "TranscribeAudio" and "Decode"
    }
}

// The alignment weights have one row for each position in the decoder's cache, prompt included, so
// the task must skip the rows of a previous-text prompt before it hands them on. That prompt takes
// its own tokens and one more in front of them, hence size + 1.
TEST_F(TranscribeTaskTest, WordTimingsReadTheAlignmentRowsOfTheResultTokens) {
    // Row r of the decoder's weights holds the value r in its first column.
    ML::MLMultiArray weights({32, 8}, ML::MLMultiArrayDataType::float16);
    for (std::int64_t r = 0; r < 32; ++r)
        weights[{r, 0}] = double(r);
    decoder->alignment = weights;
    seeker->words = [](std::vector<TranscriptionSegment> segments) {
        // An end 12.5 s after the start is sample 200000 of the window. In the 20 s runs the
        // seeker's own answer, 320000, is later and wins, so those runs have one window.
        segments.at(0).end = segments.at(0).start + 12.5f;
        return segments;
    };

    // Without a previous-text prompt the result starts at row 0; with one, after it.
    const std::vector<int> previous = words("Earlier words");
    const std::vector<std::pair<std::optional<std::vector<int>>, double>> cases = {
        {std::nullopt, 0.0}, {previous, double(previous.size() + 1)}};
    for (const auto& [promptTokens, firstRow] : cases) {
        seeker->firstAlignmentValues.clear();
        auto task = makeTask();
        DecodingOptions options{.wordTimestamps = true, .promptTokens = promptTokens};
        const auto result = task->run(silence(20 * second), options);
        EXPECT_EQ(seeker->firstAlignmentValues, std::vector<double>{firstRow});
        EXPECT_EQ(result->timings().totalTimestampAlignmentRuns, 1.0);
    }

    // The last segment's end moves the next window on; a later one than the seeker's counts.
    seeker->script = [](std::size_t, std::int64_t seek,
                        std::int64_t) -> std::optional<FakeSeeker::Answer> {
        TranscriptionSegment segment;
        segment.start = float(seek) / 16000;
        segment.end = segment.start + 1;
        return FakeSeeker::Answer{seek + 16000, std::vector{segment}};
    };
    auto task = makeTask();
    task->run(silence(40 * second), DecodingOptions{.wordTimestamps = true});
    EXPECT_EQ(task->windows,
              (Windows{{0, 480000}, {200000, 440000}, {400000, 240000}, {600000, 40000}}));

    // An end that gives no sample index is an error, not a wrapped seek.
    seeker->words = [](std::vector<TranscriptionSegment> segments) {
        // This many seconds exceed any 64-bit sample index, so the conversion must be refused
        // before it can give a seek.
        segments.at(0).end = 1e30f;
        return segments;
    };
    try {
        makeTask()->run(silence(40 * second), DecodingOptions{.wordTimestamps = true});
        FAIL() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.errorCase(), WhisperError::Case::segmentingFailed);
    }
}

// Calls the last step on its own, without a run. The start token and the timestamp are left out,
// whitespace is trimmed at both ends but the inner tab stays, and the language falls back to "en"
// when none is given.
TEST_F(TranscribeTaskTest, FinalizesTextFromTheTextTokensOnly) {
    const auto& special = tokenizer->specialTokens();
    auto task = makeTask();
    auto tokens = words("  Hi\tthere \t");
    tokens.insert(tokens.begin(), special.startOfTranscriptToken);
    tokens.push_back(special.timeTokenBegin + 10);
    const auto result = task->finalizeTranscriptionResult(tokens, {}, std::nullopt, {});
    EXPECT_EQ(result->text(), "Hi\tthere");
    EXPECT_EQ(result->language(), "en");
    EXPECT_EQ(result->seekTime(), std::nullopt);
    const auto special_only = task->finalizeTranscriptionResult(
        {special.startOfTranscriptToken, special.endToken}, {}, std::string("de"), {});
    EXPECT_EQ(special_only->text(), "");
    EXPECT_EQ(special_only->language(), "de");
}

namespace {

// Each id above it stands 0.02 s later, so T + 50 is 1.00 s, or sample 16000 of the window.
constexpr int T = 50364; // the 0.00 s timestamp
constexpr int endToken = 50257;
// Ordinary text ids, below the end token. Tests also use a + 1, b + 1 and c + 1 as further tokens,
// so the four must stay more than one apart.
constexpr int a = 440, b = 1002, c = 2221, d = 3000;

// The standard decoder, seeker and audio processor over a scripted decoder model; the feature
// extractor and encoder are the fakes, giving encoder output of the scripted model's shape.
class ScriptedTranscribeTest : public ::testing::Test {
protected:
    InferenceTest::TemporaryFolder folder;
    std::shared_ptr<WhisperTokenizer> tokenizer = InferenceTest::multilingualTokenizer();
    std::shared_ptr<FakeExtractor> extractor = std::make_shared<FakeExtractor>();
    // makeTask reads this pointer when it is called, so a test can put another decoder here first.
    std::shared_ptr<TextDecoder> decoder = std::make_shared<TextDecoder>();

    // The prompt is [start, English, transcribe, timestamps or not]; the predictions at its
    // first three positions are dropped, and the tokens follow it, each with its log-probability.
    void load(const std::vector<std::pair<int, float>>& tokens, bool alignment = true) {
        // Can be called again in the same test: it writes a new model and loads it into the same
        // decoder, so each case starts from its own script.
        InferenceTest::ScriptedDecoder script;
        script.cacheLength = 64;
        script.alignment = alignment;
        // The prompt has four tokens and the model answers at every position. These fill the first
        // three; the answer at the fourth is the first scripted token.
        script.steps = {{a, 0, 0}, {a, 0, 0}, {a, 0, 0}};
        // Token n attends to frame n until frame 7, which all later tokens share, so a script of
        // 41 tokens still stays within the frames.
        int frame = 0;
        for (const auto& [token, logProb] : tokens)
            script.steps.push_back({token, logProb, std::min(frame++, 7)});
        decoder->loadModel(script.write(folder.path()), ML::MLComputeUnits::all);
        decoder->setTokenizer(tokenizer);
        decoder->setIsModelMultilingual(true);
        // The encoder output must fit the model just loaded, so the shape is taken from the same
        // script.
        extractor->shape = {1, script.width, 1, script.frames};
    }

    std::unique_ptr<RecordingTask> makeTask() {
        // The progress is null here, so these tests also run the task without anyone to report to.
        return std::make_unique<RecordingTask>(
            TranscriptionTimings{}, nullptr, nullptr, std::make_shared<FakeEncoder>(), extractor,
            std::make_shared<SegmentSeeker>(), decoder, tokenizer);
    }
};

// A decoder that decodes window n with model n, and every later window with the last model.
class PerWindowDecoder : public TextDecoder {
public:
    // Must not be empty when decoding starts, or the lookup below throws.
    std::vector<std::shared_ptr<const ML::MLModel>> models;

    DecodingResult decodeText(const AudioEncoderOutputType& encoderOutput,
                              DecodingInputsType& inputs, TokenSampling& sampler,
                              const DecodingOptions& options,
                              const TranscriptionProgressCallback& callback,
                              std::stop_token stopToken) override {
        // Counts calls to decodeText, so model n goes with window n only while each window is
        // decoded once. A retry at a higher temperature would move on to the next model.
        setModel(models.at(std::min(windows_++, models.size() - 1)));
        return TextDecoder::decodeText(encoderOutput, inputs, sampler, options, callback,
                                       stopToken);
    }

private:
    std::size_t windows_ = 0;
};

} // namespace

// Each script trips one check and passes the others. The kept segment shows which attempt won, and
// the number of decodings is one more than the fallbacks, except that the sixth fallback has no
// further attempt.
TEST_F(ScriptedTranscribeTest, EachFallbackReasonSendsTheWindowUpTheLadder) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> tokens;
        DecodingOptions options;
        std::size_t fallbacks;
        float keptTemperature;
    };
    // Forty equal tokens compress well at any temperature, so all six attempts fail and the one at
    // 1.0 is kept.
    std::vector<std::pair<int, float>> repeated(40, {a, 0.0f});
    repeated.emplace_back(endToken, 0.0f);
    // The first token is certain, so the first-token check passes. Six of the eight tokens stand
    // at -3, which sum to -18 and pull the average down to around -2.
    const std::vector<std::pair<int, float>> unlikely = {
        {a, 0}, {b, -3}, {c, -3}, {d, -3}, {a + 1, -3}, {b + 1, -3}, {c + 1, -3}, {endToken, 0}};
    DecodingOptions plain{.language = "en", .withoutTimestamps = true};
    auto silent = plain;
    // A probability is never below 0, so a threshold of -0.5 forces the silence verdict. With the
    // average check off as well, the unlikely tokens no longer ask for a fallback.
    silent.noSpeechThreshold = -0.5f;
    silent.logProbThreshold = std::nullopt;
    const std::vector<Case> cases = {
        {"good", {{a, 0}, {b, 0}, {endToken, 0}}, plain, 0, 0.0f},
        // At 0.2 the sharper distribution makes the scripted token likely enough.
        {"first token", {{a, -3}, {b, 0}, {endToken, 0}}, plain, 1, 0.2f},
        {"compression ratio", repeated, plain, 6, 1.0f},
        {"log-probability", unlikely, plain, 1, 0.2f},
        // The silence verdict keeps the first attempt, and the seeker skips the window.
        {"silence", unlikely, silent, 0, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.tokens);
        LogCapture log;
        auto task = makeTask();
        const auto result = task->run(silence(10 * second), c.options);
        const auto fallbacks = log.linesStartingWith("Fallback #");
        EXPECT_EQ(fallbacks.size(), c.fallbacks);
        // The expected reason follows from the case's tokens. The good case logs no fallback, so
        // the last choice concerns only the first-token case.
        for (const auto& line : fallbacks)
            EXPECT_NE(line.find(std::string("(") +
                                (c.tokens == repeated   ? "compressionRatioThreshold"
                                 : c.tokens == unlikely ? "logProbThreshold"
                                                        : "firstTokenLogProbThreshold") +
                                ")"),
                      std::string::npos)
                << line;
        EXPECT_EQ(log.linesStartingWith("Decoding Temperature: ").size(),
                  std::min<std::size_t>(c.fallbacks + 1, 6));
        EXPECT_EQ(result->timings().totalDecodingFallbacks, double(c.fallbacks));
        EXPECT_EQ(task->windows.size(), 1u);
        if (std::string(c.name) == "silence") {
            EXPECT_TRUE(result->segments().empty());
            EXPECT_EQ(result->text(), "");
        } else {
            ASSERT_EQ(result->segments().size(), 1u);
            // The comparison is exact. With the standard decoder the kept temperature is 0.2f
            // itself, where the fake decoder hands on the half-precision 0.199951171875.
            EXPECT_EQ(result->segments()[0].temperature, c.keptTemperature);
        }
    }
}

TEST_F(ScriptedTranscribeTest, ReportsCarryTheFallbackCountOfTheirAttempt) {
    // Too unlikely at temperature 0, good enough at 0.2; the slow callback hears reports late.
    load({{a, 0}, {b, -3}, {c, -3}, {d, -3}, {a + 1, -3}, {b + 1, -3}, {endToken, 0}});
    std::mutex mutex;
    std::vector<double> fallbacks; // of each report
    auto task = makeTask();
    task->run(silence(10 * second), DecodingOptions{.language = "en", .withoutTimestamps = true},
              [&](const TranscriptionProgress& progress) -> std::optional<bool> {
                  // The delay makes reports pile up behind the decoding, so that a count read
                  // late, or a run that returns before its reports are done, would show.
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  std::lock_guard lock(mutex);
                  fallbacks.push_back(progress.timings.totalDecodingFallbacks);
                  return std::nullopt;
              });
    // Every report has run when the run returns.
    std::lock_guard lock(mutex);
    // Both attempts decode the same tokens, so they report equally often.
    const auto first = std::ranges::count(fallbacks, 0.0);
    EXPECT_GT(first, 0);
    EXPECT_EQ(std::ranges::count(fallbacks, 1.0), first);
    EXPECT_EQ(std::int64_t(fallbacks.size()), 2 * first);
}

// Each window gives a segment with two tokens and one with a single token, and the closing pair at
// 2.00 s moves the seek on by 32000 samples. The 160000 samples therefore make five windows and
// ten segments, with ids that run on across windows.
TEST_F(ScriptedTranscribeTest, TimestampsPlaceTheWindowsAndAlignmentGivesWords) {
    // Two segments, 0.00-1.00 and 1.00-2.00, and a window that ends right after its last pair:
    // every window moves on to that pair, by 2 s.
    load({{a, 0},
          {b, 0},
          {T + 50, 0},
          {T + 50, 0},
          {c, 0},
          {T + 100, 0},
          {T + 100, 0},
          {endToken, 0}});
    auto task = makeTask();
    const auto result = task->run(silence(10 * second), DecodingOptions{.language = "en"});
    EXPECT_EQ(
        task->windows,
        (Windows{{0, 160000}, {32000, 128000}, {64000, 96000}, {96000, 64000}, {128000, 32000}}));
    const auto segments = result->segments();
    ASSERT_EQ(segments.size(), 10u);
    EXPECT_EQ(segments[2].seek, 32000);
    // Segment 2 is the first of the second window, which starts at 2 s, and segment 3 ends 2.00 s
    // into that window, at 4 s.
    EXPECT_FLOAT_EQ(segments[2].start, 2.0f);
    EXPECT_FLOAT_EQ(segments[3].end, 4.0f);
    for (std::size_t i = 0; i < segments.size(); ++i)
        EXPECT_EQ(segments[i].id, std::int64_t(i));
    EXPECT_EQ(result->timings().totalDecodingWindows, 5.0);
    EXPECT_EQ(result->segments()[0].words, std::nullopt);

    // Word timings from the alignment weights, when the model has them.
    for (const bool alignment : {true, false}) {
        SCOPED_TRACE(alignment ? "alignment heads" : "no alignment heads");
        // Three text tokens and one lone timestamp at 1.00 s make a single segment, and nothing is
        // decoded again after it.
        load({{a, 0}, {b, 0}, {c, 0}, {T + 50, 0}, {endToken, 0}}, alignment);
        LogCapture log;
        const auto timed = makeTask()->run(
            silence(10 * second), DecodingOptions{.language = "en", .wordTimestamps = true});
        ASSERT_EQ(timed->segments().size(), 1u);
        const auto words = timed->segments()[0].words;
        if (alignment) {
            ASSERT_TRUE(words);
            EXPECT_EQ(words->size(), 3u);
            EXPECT_EQ(timed->timings().totalTimestampAlignmentRuns, 1.0);
            // With logging on, each word is logged.
            const auto lines = log.linesStartingWith("[");
            EXPECT_EQ(log.linesStartingWith("Word timestamps:").size(), 1u);
            ASSERT_EQ(lines.size(), 4u); // three words, then the segment
            EXPECT_NE(lines[0].find("] prob: "), std::string::npos) << lines[0];
            EXPECT_NE(lines[3].find(" --> "), std::string::npos) << lines[3];
        } else {
            // Without alignment weights the segment still arrives, just without words, and no
            // alignment run is counted.
            EXPECT_EQ(words, std::nullopt);
            EXPECT_EQ(timed->timings().totalTimestampAlignmentRuns, 0.0);
        }
    }
}

// Whether the rest of a window is decoded again depends on how its token list ends, so the cases
// differ mainly in their last few tokens. All tokens are certain, which keeps fallbacks out of the
// picture.
TEST_F(ScriptedTranscribeTest, TheWindowsEndingPlacesTheNextWindow) {
    struct Case {
        const char* name;
        std::vector<int> tokens; // after the prompt, which ends in the 0.00 s timestamp
        std::int64_t seconds;
        Windows windows;
    };
    // In both pair cases the pair stands at 1.00 s, so the next window starts at 16000 with 32000
    // samples. Its own pair leads to 32000, where only one second remains, and that is too little
    // for a third window. One more text token before the end leaves no timestamp among the last
    // three tokens, and the window is not decoded again.
    const std::vector<Case> cases = {
        // A lone last timestamp: nothing more is spoken in the window.
        {"a lone timestamp mid-window",
         {a, T + 150, T + 150, b, T + 300, endToken},
         10,
         {{0, 160000}}},
        {"a lone timestamp at the end",
         {a, T + 250, T + 250, b, T + 498, endToken},
         10,
         {{0, 160000}}},
        // Timestamps without text, over noise: nothing to decode again.
        {"no text", {T + 1, endToken}, 60, {{0, 480000}, {480000, 480000}}},
        // Text after the last pair is decoded again by a window from that pair.
        {"inside a pair", {a, T + 50, T + 50, b, endToken}, 3, {{0, 48000}, {16000, 32000}}},
        {"right after a pair", {a, T + 50, T + 50, endToken}, 3, {{0, 48000}, {16000, 32000}}},
        {"three text tokens", {a, T + 50, T + 50, b, c, endToken}, 3, {{0, 48000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int, float>> tokens;
        for (const int token : c.tokens)
            tokens.emplace_back(token, 0.0f);
        load(tokens);
        auto task = makeTask();
        task->run(silence(c.seconds * second), DecodingOptions{.language = "en"});
        EXPECT_EQ(task->windows, c.windows);
    }
}

TEST_F(ScriptedTranscribeTest, AWindowsWordTimingsReadOnlyItsOwnAlignmentRows) {
    // Each window's tokens follow the prompt.
    const auto model = [&](const std::vector<InferenceTest::ScriptedStep>& steps,
                           const std::string& name) {
        InferenceTest::ScriptedDecoder script;
        // The models are swapped in the middle of a run, so all of them need the same cache length
        // and encoder shape.
        script.cacheLength = 64;
        script.steps = {{a, 0, 0}, {a, 0, 0}, {a, 0, 0}};
        script.steps.insert(script.steps.end(), steps.begin(), steps.end());
        TextDecoder loader;
        loader.loadModel(script.write(folder.path(), name), ML::MLComputeUnits::all);
        extractor->shape = {1, script.width, 1, script.frames};
        // The model is shared, so it outlives the loader that read it.
        return loader.model();
    };
    // Has more tokens than the window model. Rows it leaves behind the shorter window's own would
    // change that window's word times if they were read.
    const auto longer = model({{a, 0, 1},
                               {b, 0, 2},
                               {c, 0, 3},
                               {d, 0, 4},
                               {a + 1, 0, 5},
                               {b + 1, 0, 6},
                               {endToken, 0, 7}},
                              "Longer");
    // The last word attends weakly to frames 4 to 7, the end token strongly to 6 and 7.
    const auto window = model({{c, 0, 2}, {d, 0, 4, 4, 0.5f}, {endToken, 0, 6, 2}}, "Window");
    // The second window of 40 s, after a window of either model; timestamps off.
    const auto secondWindow = [&](std::shared_ptr<const ML::MLModel> first) {
        auto perWindow = std::make_shared<PerWindowDecoder>();
        // decodeText puts in its own models only once it is called; this gives the decoder a model
        // for whatever the run asks of it before that. It has to come before the move below, which
        // empties first.
        perWindow->setModel(first);
        perWindow->models = {std::move(first), window};
        perWindow->setTokenizer(tokenizer);
        perWindow->setIsModelMultilingual(true);
        // Replaces the fixture's decoder, because makeTask takes whichever one is set there.
        decoder = perWindow;
        const auto result = makeTask()->run(
            silence(40 * second),
            DecodingOptions{.language = "en", .withoutTimestamps = true, .wordTimestamps = true});
        EXPECT_EQ(result->segments().size(), 2u);
        return result->segments().back();
    };
    const auto afterLonger = secondWindow(longer);
    const auto afterItself = secondWindow(window);
    EXPECT_EQ(afterLonger.seek, 480000);
    // The same window after two different predecessors must give equal segments, word times
    // included.
    EXPECT_EQ(afterLonger, afterItself);
    ASSERT_TRUE(afterItself.words);
    ASSERT_EQ(afterItself.words->size(), 2u);
    // The last word ends where the end token's row takes over, at frame 6 (0.12 s); without
    // that row it would run on to the window's last frame.
    EXPECT_FLOAT_EQ(afterItself.words->back().end, 30.12f);
}

// The closing pair stands at 0.00 s, so it points back to the start of its own window. For the
// first window that is sample 0, and the walk must go to 480000 instead, where 160000 samples
// remain.
TEST_F(ScriptedTranscribeTest, ALastTimestampPairAtTheWindowStartStillMovesOn) {
    load({{a, 0}, {T, 0}, {T, 0}, {b, 0}, {endToken, 0}});
    auto task = makeTask();
    const auto result = task->run(silence(40 * second), DecodingOptions{.language = "en"});
    EXPECT_EQ(task->windows, (Windows{{0, 480000}, {480000, 160000}}));
    EXPECT_EQ(result->segments().size(), 2u);
}

namespace {

// The reference checkpoint converted once for this program, with the multilingual tokenizer.
const std::filesystem::path& convertedTinyModel() {
    // Built on the first call and kept until the program ends, so the converted models stay on
    // disk for every later test. It comes before the conversion that writes into it; if that
    // throws, the next call tries again with the same folder.
    static const InferenceTest::TemporaryFolder folder;
    static const auto converted = [] {
        const auto fixtures = std::filesystem::path(TestPaths::fixturesFolder);
        ModelTools::convertWhisperCheckpoint(fixtures / "whisper-tiny-random", folder.path(),
                                             fixtures / "tokenizers" / "whisper-multilingual");
        return folder.path();
    }();
    return converted;
}

class TinyModelTranscribeTest : public ::testing::Test {
protected:
    // The conversion happens once, but each test loads the models anew, so no test sees decoder
    // state left by another.
    void SetUp() override {
        const auto& models = convertedTinyModel();
        mel->loadModel(models / "MelSpectrogram.mlmodelc", ML::MLComputeUnits::all);
        encoder->loadModel(models / "AudioEncoder.mlmodelc", ML::MLComputeUnits::all);
        decoder->loadModel(models / "TextDecoder.mlmodelc", ML::MLComputeUnits::all);
        decoder->setTokenizer(tokenizer);
        decoder->setIsModelMultilingual(true);
    }

    std::unique_ptr<RecordingTask> makeTask() {
        return std::make_unique<RecordingTask>(TranscriptionTimings{}, progress, nullptr, encoder,
                                               mel, std::make_shared<SegmentSeeker>(), decoder,
                                               tokenizer);
    }

    // Structure that holds whatever random weights decode: segments inside the windows run,
    // and counters that agree with those windows.
    void expectConsistent(const TranscriptionResult& result, const RecordingTask& task,
                          std::int64_t samples) {
        // An ASSERT in a helper leaves only the helper: the calling test goes on after a failure
        // here.
        ASSERT_FALSE(task.windows.empty());
        const double windows = double(task.windows.size());
        const auto timings = result.timings();
        EXPECT_EQ(timings.totalAudioProcessingRuns, windows);
        EXPECT_EQ(timings.totalLogmelRuns, windows);
        EXPECT_EQ(timings.totalEncodingRuns, windows);
        // Silent windows are left out of both numbers, so this may be less than the number of
        // windows encoded.
        EXPECT_EQ(timings.totalDecodingWindows, double(task.postProcessed.size()));
        EXPECT_GT(timings.totalDecodingLoops, 0.0);
        // The largest double would mean that no first token was ever timed.
        EXPECT_LT(timings.firstTokenTime, std::numeric_limits<double>::max());
        for (const auto& [seek, size] : task.windows) {
            EXPECT_GE(seek, 0);
            EXPECT_LE(seek + size, samples);
        }
        for (const auto& segment : result.segments()) {
            // A segment's seek is the start of its window in samples, so its times have to lie
            // between that start and 30 s later.
            EXPECT_GE(segment.start, float(segment.seek) / 16000);
            EXPECT_LE(segment.start, segment.end);
            EXPECT_LE(segment.end, float(segment.seek) / 16000 + 30.0f);
            EXPECT_LT(segment.seek, samples);
        }
        EXPECT_TRUE(progress->isFinished() || samples == 0);
    }

    std::shared_ptr<WhisperTokenizer> tokenizer = InferenceTest::multilingualTokenizer();
    std::shared_ptr<FeatureExtractor> mel = std::make_shared<FeatureExtractor>();
    std::shared_ptr<AudioEncoder> encoder = std::make_shared<AudioEncoder>();
    std::shared_ptr<TextDecoder> decoder = std::make_shared<TextDecoder>();
    std::shared_ptr<OndrelCore::Progress> progress = std::make_shared<OndrelCore::Progress>();
};

} // namespace

TEST_F(TinyModelTranscribeTest, TheSpeechFixtureGivesOneConsistentResult) {
    const auto samples = AudioProcessor::loadAudioAsFloatArray(
        (std::filesystem::path(TestPaths::fixturesFolder) / "audio" / "speech-16k-mono.wav")
            .string());
    auto task = makeTask();
    const auto result = task->run(samples, DecodingOptions{.wordTimestamps = true});
    expectConsistent(*result, *task, std::int64_t(samples.size()));
    // The recording fits into one window, so the first one covers all of it.
    EXPECT_EQ(task->windows.front(), (std::pair<std::int64_t, std::int64_t>{0, samples.size()}));
    // Each window that was decoded and kept gets one alignment run.
    EXPECT_EQ(result->timings().totalTimestampAlignmentRuns,
              result->timings().totalDecodingWindows);
}

TEST_F(TinyModelTranscribeTest, FortyFiveSecondsAtTemperatureZeroRepeatExactly) {
    std::vector<float> samples(45 * second);
    // A sine of 0.05 radians a sample, about 127 Hz, that sounds for the first half of each second
    // and is silent for the second half.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * float(std::sin(0.05 * double(i))) * float(i % 16000 < 8000);
    // At temperature 0 nothing is drawn at random. One attempt and no quality thresholds keep the
    // run from climbing to temperatures where tokens are sampled, which would make the two runs
    // differ.
    DecodingOptions options{.language = "en",
                            .temperatureFallbackCount = 0,
                            .compressionRatioThreshold = std::nullopt,
                            .logProbThreshold = std::nullopt,
                            .firstTokenLogProbThreshold = std::nullopt};
    std::vector<std::vector<int>> tokens;
    for (int run = 0; run < 2; ++run) {
        // A new task each time, but over the same loaded models, so state that survived the first
        // run would show as a difference.
        auto task = makeTask();
        const auto result = task->run(samples, options);
        expectConsistent(*result, *task, std::int64_t(samples.size()));
        EXPECT_EQ(task->windows.front(), (std::pair<std::int64_t, std::int64_t>{0, 480000}));
        EXPECT_EQ(result->timings().totalDecodingFallbacks, 0.0);
        std::vector<int> all;
        for (const auto& segment : result->segments())
            all.insert(all.end(), segment.tokens.begin(), segment.tokens.end());
        tokens.push_back(all);
    }
    // Two empty lists would be equal as well, so the comparison below counts only if something was
    // decoded.
    EXPECT_FALSE(tokens[0].empty());
    EXPECT_EQ(tokens[0], tokens[1]);
}
