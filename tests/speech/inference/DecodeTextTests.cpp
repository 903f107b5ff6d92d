/*
 * Runs decoding windows on scripted models whose step at each position predicts a chosen token,
 * log-probability and alignment frame. The fixture writes a script as a model, prepares inputs
 * holding the prompt and decodes greedily; the tests compare tokens, step counts, alignment rows
 * and the state left in the inputs. Those inputs carry the cache position onwards, so another
 * window needs a reset or a fresh load. Stops are tested with decoders that hold a step back until
 * the stop has come, sharing a flag registry that must end up empty. The last test runs a tiny
 * model, also from two threads at once.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>

#include "InferenceTestSupport.h"
#include "core/support/CancellationError.h"
#include "core/support/Logging.h"
#include "speech/inference/TextDecoder.h"
#include "speech/inference/TokenSampler.h"
#include "speech/values/WhisperError.h"

using InferenceTest::ScriptedDecoder;
using InferenceTest::ScriptedStep;
using ML::MLMultiArray;
using ML::MLMultiArrayDataType;
using Sonalet::DecodingInputs;
using Sonalet::DecodingOptions;
using Sonalet::GreedyTokenSampler;
using Sonalet::TextDecoder;
using Sonalet::WhisperError;

namespace {

// With timestamps off, sot, english, transcribe and noTimestamps form the prompt at positions 0 to
// 3, so the step at position 3 is the first whose prediction is kept.
constexpr int sot = 50258, english = 50259, german = 50261, transcribe = 50359,
              noTimestamps = 50363, endToken = 50257;

// A registry that can say how many flags it holds and wait until one asks for a stop.
class CountingActor : public OndrelCore::EarlyStopActor {
public:
    // The flag changes under the lock and the wake-up follows after it, so a woken waiter can take
    // the mutex at once.
    void set(bool shouldStop, const OndrelCore::UUID& request) override {
        {
            std::lock_guard lock(mutex_);
            flags_[request] = shouldStop;
        }
        changed_.notify_all();
    }
    bool get(const OndrelCore::UUID& request) override {
        std::lock_guard lock(mutex_);
        const auto it = flags_.find(request);
        return it != flags_.end() && it->second;
    }
    // Gives back the last value of the flag, or nothing if the request has none. Waiters need no
    // wake-up here, because erasing a flag can't make their condition true.
    std::optional<bool> remove(const OndrelCore::UUID& request) override {
        std::lock_guard lock(mutex_);
        const auto it = flags_.find(request);
        if (it == flags_.end())
            return std::nullopt;
        const bool flag = it->second;
        flags_.erase(it);
        return flag;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return flags_.size();
    }
    // Whether a flag asked for a stop within a minute (a bound that only a lost stop reaches).
    bool awaitStop() {
        // The condition is tested before the first wait, so a stop set earlier is not missed. It
        // looks at the flags of all requests, which is enough while one decode at a time uses the
        // registry.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [this] {
            return std::any_of(flags_.begin(), flags_.end(),
                               [](const auto& flag) { return flag.second; });
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<OndrelCore::UUID, bool> flags_;
};

// The multilingual tokenizer, except that the German token reads "<|zz|>", a code the library
// does not support.
class UnsupportedLanguageTokenizer : public Sonalet::WhisperTokenizer {
public:
    std::vector<int> encode(std::string_view text) const override { return base->encode(text); }
    // Only a lone German token is changed; longer spans and the id-to-token lookup still give the
    // base tokenizer's answer. A test that expects "zz" therefore relies on the language being
    // read by decoding that single token.
    std::string decode(std::span<const int> tokens) const override {
        if (tokens.size() == 1 && tokens[0] == german)
            return "<|zz|>";
        return base->decode(tokens);
    }
    std::optional<int> convertTokenToId(std::string_view token) const override {
        return base->convertTokenToId(token);
    }
    std::optional<std::string> convertIdToToken(int id) const override {
        return base->convertIdToToken(id);
    }
    const Sonalet::SpecialTokens& specialTokens() const override { return base->specialTokens(); }
    const std::unordered_set<int>& allLanguageTokens() const override {
        return base->allLanguageTokens();
    }
    Sonalet::WordTokens splitToWordTokens(std::span<const int> tokenIds) const override {
        return base->splitToWordTokens(tokenIds);
    }

private:
    std::shared_ptr<Sonalet::WhisperTokenizer> base = InferenceTest::multilingualTokenizer();
};

// Turning timestamps off puts noTimestamps into the prompt. The position arithmetic in the tests
// below counts on that fourth prompt token.
DecodingOptions noTimestampOptions() {
    DecodingOptions options;
    options.withoutTimestamps = true;
    return options;
}

class DecodeTextTest : public ::testing::Test {
protected:
    // Writes the script as a model, loads it and builds new inputs with the prompt filled in. The
    // returned reference points into the fixture's inputs, so a later load, which replaces them,
    // leaves an earlier reference unusable. The cast throws if the decoder hands out another input
    // type.
    DecodingInputs& load(const ScriptedDecoder& script,
                         const DecodingOptions& options = noTimestampOptions()) {
        decoder.loadModel(script.write(folder.path()), ML::MLComputeUnits::all);
        decoder.setTokenizer(InferenceTest::multilingualTokenizer());
        decoder.setIsModelMultilingual(true);
        inputs = decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({}), options);
        embeds = MLMultiArray({1, script.width, 1, script.frames}, MLMultiArrayDataType::float16);
        return dynamic_cast<DecodingInputs&>(*inputs);
    }
    // A script whose every step favours a text token, for a window's full length.
    DecodingInputs& loadFullWindow() {
        ScriptedDecoder script;
        // One scripted step for each cache position, so the script itself never ends the window
        // early and a stop has to do it.
        script.cacheLength = 224;
        for (int p = 0; p < 224; ++p)
            script.steps.push_back({1000 + p, -0.5f, 0});
        return load(script);
    }
    Sonalet::DecodingResult decode(const DecodingOptions& options = noTimestampOptions(),
                                   const Sonalet::TranscriptionProgressCallback& callback = {}) {
        // Each call gets a new sampler at temperature 0 but works on the inputs as they stand.
        // Calling this twice without a reset in between would carry on from the cache position the
        // first window reached.
        GreedyTokenSampler sampler(0, endToken, options);
        return decoder.decodeText(embeds, *inputs, sampler, options, callback);
    }

    // Members are built in this order and destroyed in reverse: the folder outlives the decoder
    // whose model was loaded from it, and the registry exists before the decoder receives it.
    InferenceTest::TemporaryFolder folder;
    std::shared_ptr<CountingActor> actor = std::make_shared<CountingActor>();
    TextDecoder decoder{actor};
    std::shared_ptr<Sonalet::DecodingInputsType> inputs;
    MLMultiArray embeds{{1}, MLMultiArrayDataType::float16};
};

} // namespace

TEST_F(DecodeTextTest, AWindowRunsFromThePromptToOneEndToken) {
    ScriptedDecoder script;
    // An end token predicted at a forced position is discarded and ends nothing.
    script.steps = {{7, -6.0f, 0},   {endToken, -0.1f, 0}, {9, -1.0f, 0},
                    {440, -0.5f, 2}, {1002, -0.25f, 3},    {endToken, -0.125f, 0}};
    auto& state = load(script);
    const auto result = decode();
    // Steps 0 to 2 predict 7, the end token and 9, but the prompt already fixes what follows them.
    // Step 3 gives 440, step 4 gives 1002 and step 5 the end token, so four prompt tokens and
    // three sampled ones remain.
    const std::vector<int> tokens{sot, english, transcribe, noTimestamps, 440, 1002, endToken};
    EXPECT_EQ(result.tokens, tokens);
    ASSERT_EQ(result.tokenLogProbs.size(), tokens.size());
    // The end token that ends the window is the sampler's closing one: log-probability 0.
    const float expected[] = {0, 0, 0, 0, -0.5f, -0.25f, 0};
    float sum = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_NEAR(result.tokenLogProbs[i].at(tokens[i]), expected[i], 0.01) << i;
        sum += result.tokenLogProbs[i].at(tokens[i]);
    }
    // All seven tokens count in the divisor, prompt and end token included: about -0.75 / 7, or
    // -0.107.
    EXPECT_FLOAT_EQ(result.avgLogProb, sum / 7);
    EXPECT_EQ(result.language, "en");
    // The language comes from the prompt here and was not detected, hence the certain
    // log-probability of 0.
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"en", 0.0f}}));
    EXPECT_EQ(result.text, decoder.tokenizer()->decode(tokens));
    EXPECT_EQ(result.temperature, 0.0f);
    EXPECT_FALSE(result.fallback);
    ASSERT_TRUE(result.timings);
    // Positions 0 to 5 make six steps. The one that samples the end token finishes the window
    // without a cache update, which leaves five.
    EXPECT_EQ(result.timings->totalDecodingLoops, 6);
    EXPECT_EQ(result.timings->totalKVUpdateRuns, 5);
    EXPECT_LT(result.timings->firstTokenTime, 1e10);
    ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
    // The five positions whose steps updated the cache must show the tokens that were fed to them.
    for (std::int64_t p = 0; p < 5; ++p)
        EXPECT_EQ(InferenceTest::scriptedTokenAt(state, p), tokens[static_cast<std::size_t>(p)]);
    // The step at position 3 points at frame 2 and writes one row further down, in row 4.
    EXPECT_EQ(double(state.alignmentWeights()[{4, 2}]), 1.0);
    EXPECT_EQ(actor->size(), 0u);
}

TEST_F(DecodeTextTest, AWindowReadsOnlyAlignmentRowsItWroteItselfUpToItsEndToken) {
    // Row r + 1 is one-hot at the frame of the step at position r: forced steps at frame 1,
    // the two text tokens at 2 and 3, the step that samples the end token at 5.
    ScriptedDecoder window;
    window.steps = {{7, 0, 1},       {7, 0, 1},         {7, 0, 1},
                    {440, -0.5f, 2}, {1002, -0.25f, 3}, {endToken, -0.125f, 5}};
    ScriptedDecoder longer; // a decode before it on the same inputs writes rows 1 to 12 at frame 6
    for (int p = 0; p < 12; ++p)
        longer.steps.push_back({1000 + p, -0.5f, 6});
    struct Case {
        const char* name;
        std::int64_t sampleLength;
        std::vector<int> rowFrames; // rows from 0 on, -1 for a zero row; the rest are zero
    };
    const Case cases[] = {
        {"ended by its end token", 224, {-1, 1, 1, 1, 2, 3, 5}},
        // The sampler adds the end token after the last step: no step wrote its row.
        {"cut short at its sample length", 5, {-1, 1, 1, 1, 2, 3}},
    };
    for (const auto& c : cases)
        for (const bool afterLonger : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (afterLonger ? ", after a longer window" : ""));
            auto& state = load(afterLonger ? longer : window);
            if (afterLonger) {
                decode();
                // The inputs stay the same while the model is swapped, so rows left by the longer
                // decode would show up at frame 6 in the result unless they are cleared or left
                // out.
                state.reset(224);
                decoder.loadModel(window.write(folder.path(), "Window"), ML::MLComputeUnits::all);
            }
            auto options = noTimestampOptions();
            options.sampleLength = c.sampleLength;
            const auto result = decode(options);
            EXPECT_EQ(result.tokens, (std::vector<int>{sot, english, transcribe, noTimestamps, 440,
                                                       1002, endToken}));
            ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
            const auto& weights = *result.cache->alignmentWeights;
            for (std::int64_t row = 0; row < weights.shape()[0]; ++row) {
                const auto r = static_cast<std::size_t>(row);
                // Rows past the end of the list count as -1. No column equals that, so the whole
                // row is expected to be zero.
                const auto frame = r < c.rowFrames.size() ? c.rowFrames[r] : -1;
                for (std::int64_t column = 0; column < weights.shape()[1]; ++column)
                    EXPECT_EQ(double(weights[{row, column}]), frame == column ? 1.0 : 0.0)
                        << "row " << row << ", frame " << column;
            }
        }
}

TEST_F(DecodeTextTest, TheFirstTokenJudgedIsTheFirstThatEntersTheResult) {
    ScriptedDecoder script;
    script.steps = {{7, -6.0f, 0}, {8, -6.0f, 0}, {9, -6.0f, 0}, {440, -0.5f, 0}};
    load(script);
    // The forced steps have log-probabilities of -6, far below the -0.5 of the first kept token.
    // If they were judged, this window would fall back as well.
    auto sure = decode();
    EXPECT_EQ(sure.tokens.size(), 6u); // prompt, 440, end
    EXPECT_FALSE(sure.fallback);

    // Only the step at position 3 changes. The threshold in the default options lies between -0.5
    // and -3, so this value is the one that triggers the fallback.
    script.steps[3].logProb = -3.0f;
    load(script);
    const auto unsure = decode();
    EXPECT_EQ(unsure.tokens, (std::vector<int>{sot, english, transcribe, noTimestamps, endToken}));
    ASSERT_TRUE(unsure.fallback);
    EXPECT_TRUE(unsure.fallback->needsFallback);
    EXPECT_EQ(unsure.fallback->fallbackReason, "firstTokenLogProbThreshold");
    // The refused token ends the window at its own step: positions 0 to 3 ran, the last without a
    // cache update, and 440 never enters the tokens.
    EXPECT_EQ(unsure.timings->totalDecodingLoops, 4);
    EXPECT_EQ(unsure.timings->totalKVUpdateRuns, 3);
}

TEST_F(DecodeTextTest, EachWindowStartsWithOnlyItsFirstPositionOpen) {
    ScriptedDecoder script;
    script.cacheLength = 32;
    for (int p = 0; p < 32; ++p)
        script.steps.push_back({1000 + p, -0.5f, 0});
    auto& state = load(script);
    auto options = noTimestampOptions();
    options.sampleLength = 10;
    for (int window = 0; window < 2; ++window) {
        SCOPED_TRACE("window " + std::to_string(window));
        // Ten steps cover positions 0 to 9. The predictions of the first three are discarded, so
        // seven are kept between the four prompt tokens and the closing end token.
        const auto result = decode(options);
        EXPECT_EQ(result.timings->totalDecodingLoops, 10);
        EXPECT_EQ(result.tokens.size(), 4u + 7u + 1u);
        EXPECT_EQ(result.tokens.back(), endToken);
        // Takes the inputs back to the start for the second window. With the cache position still
        // at the bound, that window would run no step at all.
        state.reset(options.sampleLength);
    }
}

TEST_F(DecodeTextTest, ACacheAtTheBoundLeavesNoStepToRun) {
    for (const double cacheLength : {10.0, 500.0}) {
        auto& state = load(ScriptedDecoder{});
        // Puts the start position exactly on the sample length of 10, then far beyond it. In both
        // cases the loop must not run, and the sampler only closes the prompt with an end token.
        state.cacheLength()[0] = cacheLength;
        auto options = noTimestampOptions();
        options.sampleLength = 10;
        const auto result = decode(options);
        EXPECT_EQ(result.tokens,
                  (std::vector<int>{sot, english, transcribe, noTimestamps, endToken}));
        EXPECT_EQ(result.timings->totalDecodingLoops, 0);
        // The first-token time keeps its largest possible value when no step has set it.
        EXPECT_EQ(result.timings->firstTokenTime, std::numeric_limits<double>::max());
    }
}

TEST_F(DecodeTextTest, StepsStayInsideASmallCache) {
    ScriptedDecoder script;
    script.cacheLength = 8;
    for (int p = 0; p < 8; ++p)
        script.steps.push_back({1000 + p, -0.5f, p % 8});
    load(script);
    const auto result = decode();
    // A cache of eight positions allows steps at 0 to 6 only, one fewer than its length, although
    // the default sample length would allow more.
    EXPECT_EQ(result.timings->totalDecodingLoops, 7);
    EXPECT_EQ(result.tokens.back(), endToken);
    EXPECT_EQ(std::count(result.tokens.begin(), result.tokens.end(), endToken), 1);
}

TEST_F(DecodeTextTest, BrokenStepsAndMissingPiecesAreErrorsThatLeaveNoFlag) {
    ScriptedDecoder script;
    script.omittedOutputs = {"value_cache_updates"};
    load(script);
    try {
        decode();
        // FAIL returns from the test instead of throwing, so the handler below sees only errors
        // that come from the decode.
        FAIL();
    } catch (const WhisperError& error) {
        EXPECT_STREQ(error.what(), "Invalid model output");
    }
    // The error leaves from the middle of a window, and the request's flag must be gone from the
    // registry all the same.
    EXPECT_EQ(actor->size(), 0u);

    script.omittedOutputs = {"logits"};
    load(script);
    try {
        decode();
        FAIL();
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.errorCase(), WhisperError::Case::decodingLogitsFailed);
        EXPECT_STREQ(error.what(), "Unable to decode logits");
    }

    // This has to follow the last load, since loading sets a tokenizer again.
    decoder.setTokenizer(nullptr);
    EXPECT_THROW(decode(), WhisperError);
    EXPECT_EQ(actor->size(), 0u);
}

namespace {

// A decoder whose step at one position, once it has begun, waits until a report has asked its
// registry for a stop before it predicts.
class StopHoldingDecoder : public TextDecoder {
public:
    // The base class is built before the members, so it copies the pointer before the member takes
    // it over by move.
    StopHoldingDecoder(std::shared_ptr<CountingActor> actor, std::int64_t heldPosition)
        : TextDecoder(actor), actor_(std::move(actor)), heldPosition_(heldPosition) {}

    std::optional<Sonalet::TextDecoderMLMultiArrayOutputType>
    predictLogits(const Sonalet::TextDecoderMLMultiArrayInputType& inputs,
                  std::stop_token stopToken) override {
        // The cache length equals the position of the step about to run, so it tells which step
        // this is.
        if (static_cast<std::int64_t>(double(inputs.cacheLength[0])) == heldPosition_) {
            {
                // The step announces itself before it waits. The report that will answer is itself
                // waiting for this announcement, so the opposite order would leave both waiting
                // until their time ran out.
                std::lock_guard lock(mutex_);
                held_ = true;
            }
            heldChanged_.notify_all();
            stopArrived = actor_->awaitStop();
        }
        return TextDecoder::predictLogits(inputs, stopToken);
    }

    // Whether the held step began within a minute (a bound that only a lost step reaches).
    bool awaitHeldStep() {
        std::unique_lock lock(mutex_);
        return heldChanged_.wait_for(lock, std::chrono::minutes(1), [this] { return held_; });
    }

    // Written during the held step and read by the test afterwards; it stays false if the wait ran
    // out without a stop.
    std::atomic<bool> stopArrived{false};

private:
    std::shared_ptr<CountingActor> actor_;
    std::int64_t heldPosition_;
    std::mutex mutex_;
    std::condition_variable heldChanged_;
    bool held_ = false;
};

} // namespace

TEST_F(DecodeTextTest, AFalseAnswerStopsTheWindowOnceHandedOverAndLeavesNoFlag) {
    loadFullWindow();
    // The prompt takes positions 0 to 3: the report of position 3 is the first whose false
    // counts. It answers once position 4 has begun, and position 4 predicts once the answer is
    // in: position 3 saw no stop, position 4 sees it.
    StopHoldingDecoder holding(actor, 4);
    // Shares the fixture's model, tokenizer and registry, so the prepared inputs fit and the
    // registry's size also speaks for this decoder.
    holding.setModel(decoder.model());
    holding.setTokenizer(decoder.tokenizer());
    std::atomic<int> calls{0};
    std::atomic<bool> sawPromptOnly{false}, heldStepBegan{false};
    GreedyTokenSampler sampler(0, endToken, noTimestampOptions());
    const auto result = holding.decodeText(embeds, *inputs, sampler, noTimestampOptions(),
                                           [&](const Sonalet::TranscriptionProgress& p) {
                                               // Reports with at most four tokens come from forced
                                               // steps. Their false answers must be ignored, or the
                                               // window would end inside the prompt.
                                               if (p.tokens.size() <= 4)
                                                   sawPromptOnly = true;
                                               // Five tokens mean the prompt plus 1003, which is
                                               // the report of position 3. Waiting here works only
                                               // because reports run beside the decode and not
                                               // within its loop.
                                               if (p.tokens.size() == 5)
                                                   heldStepBegan = holding.awaitHeldStep();
                                               ++calls;
                                               return std::optional<bool>(false);
                                           });
    EXPECT_TRUE(heldStepBegan);
    EXPECT_TRUE(holding.stopArrived);
    EXPECT_TRUE(sawPromptOnly); // false at forced steps stops nothing
    // Positions 0 to 4 ran. Position 3 gave 1003, position 4 gave 1004 and then saw the stop, and
    // the sampler added the end token.
    EXPECT_EQ(result.timings->totalDecodingLoops, 5);
    EXPECT_EQ(result.tokens,
              (std::vector<int>{sot, english, transcribe, noTimestamps, 1003, 1004, endToken}));
    // Each cache update leads to one report, and all of them have been delivered when the decode
    // returns.
    EXPECT_EQ(calls, static_cast<int>(result.timings->totalKVUpdateRuns));
    EXPECT_EQ(actor->size(), 0u);
}

TEST_F(DecodeTextTest, EveryReportArrivesInOrderBeforeTheDecodeReturns) {
    ScriptedDecoder script;
    for (int p = 0; p < 12; ++p)
        script.steps.push_back({1000 + p, -0.5f, 0});
    load(script);
    // A separate decoder that the test can destroy before it looks at what was heard.
    auto owned = std::make_unique<TextDecoder>(actor);
    owned->setModel(decoder.model());
    owned->setTokenizer(decoder.tokenizer());
    // Slower than a step and answering false: reports pile up while the decode goes on.
    std::mutex mutex;
    std::vector<int> heard;
    GreedyTokenSampler sampler(0, endToken, noTimestampOptions());
    const auto result =
        owned->decodeText(embeds, *inputs, sampler, noTimestampOptions(),
                          [&](const Sonalet::TranscriptionProgress& p) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(2));
                              std::lock_guard lock(mutex);
                              // Each report notes the number of cache updates so far, which serves
                              // as its place in the sequence.
                              heard.push_back(int(p.timings.totalKVUpdateRuns));
                              return std::optional<bool>(false);
                          });
    owned.reset();
    // The false answers end the window at a step that depends on timing, so the expected list 1,
    // 2, 3 and so on takes its length from the result and not from a fixed number.
    std::vector<int> steps(static_cast<std::size_t>(result.timings->totalKVUpdateRuns));
    std::iota(steps.begin(), steps.end(), 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, steps);
    EXPECT_EQ(actor->size(), 0u);
}

namespace {

// A decoder whose sixth step waits for the stop before it goes on: the stop comes by then.
class StopAwaitingDecoder : public TextDecoder {
public:
    using TextDecoder::TextDecoder;

    std::optional<Sonalet::TextDecoderMLMultiArrayOutputType>
    predictLogits(const Sonalet::TextDecoderMLMultiArrayInputType& inputs,
                  std::stop_token stopToken) override {
        if (++steps == 6) {
            std::mutex mutex;
            std::condition_variable_any stopped;
            std::unique_lock lock(mutex);
            // The condition is never true, so only a stop request ends this wait, and no
            // notification is needed. The step then goes on into the normal prediction with the
            // token already stopped.
            stopped.wait(lock, stopToken, [] { return false; });
        }
        return TextDecoder::predictLogits(inputs, stopToken);
    }

    int steps = 0;
};

} // namespace

TEST_F(DecodeTextTest, AStopEndsTheDecodeAndNoReportStartsAfterIt) {
    loadFullWindow();
    StopAwaitingDecoder stopping(actor);
    stopping.setModel(decoder.model());
    stopping.setTokenizer(decoder.tokenizer());
    std::stop_source stop;
    std::atomic<int> calls{0};
    std::atomic<bool> stoppingReportEnded{false};
    // The third report asks for the stop and is still running when the decode notices it; the
    // reports of the steps before that are waiting behind it.
    const auto callback = [&](const Sonalet::TranscriptionProgress&) {
        // The sleep keeps this report running while the decode notices the stop. The decode has to
        // wait for it before it throws, because the callback uses variables of this test.
        if (++calls == 3) {
            stop.request_stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stoppingReportEnded = true;
        }
        // An empty answer asks for nothing, so the stop can come only from the stop source.
        return std::optional<bool>();
    };
    GreedyTokenSampler sampler(0, endToken, noTimestampOptions());
    EXPECT_THROW(stopping.decodeText(embeds, *inputs, sampler, noTimestampOptions(), callback,
                                     stop.get_token()),
                 OndrelCore::CancellationError);
    // Five steps come before the one that waits, enough for the third report to arrive. The decode
    // may notice the stop sooner, so six is an upper limit and not an exact count.
    EXPECT_LE(stopping.steps, 6);
    EXPECT_TRUE(stoppingReportEnded);
    // Reports still queued behind the third are dropped, not delivered late.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(actor->size(), 0u);
}

TEST_F(DecodeTextTest, LanguageDetectionNamesTheMostLikelyLanguage) {
    ScriptedDecoder script;
    script.steps = {{german, -0.3f, 0}};
    auto& state = load(script);
    // A leftover position from earlier use. Detection must start from 0 regardless, which the
    // checks on the inputs further down confirm.
    state.cacheLength()[0] = 5;
    GreedyTokenSampler sampler(0, endToken, DecodingOptions{});
    const auto result = decoder.detectLanguage(embeds, *inputs, sampler, DecodingOptions{}, 1);
    EXPECT_EQ(result.language, "de");
    ASSERT_EQ(result.languageProbs.size(), 1u);
    // Among language tokens alone, the favoured one is almost certain.
    EXPECT_LT(result.languageProbs.at("de"), 0.0f);
    EXPECT_GT(result.languageProbs.at("de"), -0.01f);
    EXPECT_TRUE(result.tokens.empty());
    EXPECT_EQ(double(state.cacheLength()[0]), 0);
    EXPECT_EQ(double(state.inputIds()[0]), sot);

    const auto filter = decoder.languageLogitsFilter();
    ASSERT_TRUE(filter);
    decoder.detectLanguage(embeds, *inputs, sampler, DecodingOptions{}, 0);
    // A second detection reuses the filter made by the first. Unloading the model drops it, so a
    // filter can't outlive the model it was made for.
    EXPECT_EQ(decoder.languageLogitsFilter(), filter);
    decoder.unloadModel();
    EXPECT_FALSE(decoder.languageLogitsFilter());
    // A marker value: it is still there after the failure, so the missing model is noticed before
    // the inputs are touched.
    state.inputIds()[0] = 42;
    try {
        decoder.detectLanguage(embeds, *inputs, sampler, DecodingOptions{}, 0);
        FAIL();
    } catch (const WhisperError& error) {
        EXPECT_STREQ(error.what(), "Failed to read logits size from model");
    }
    EXPECT_EQ(double(state.inputIds()[0]), 42);
}

TEST_F(DecodeTextTest, TheDebugTableReadsInsideSmallArrays) {
    using OndrelCore::Logging;
    ScriptedDecoder script;
    script.cacheLength = 3;
    script.frames = 2;
    script.steps = {{7, -1.0f, 1}};
    load(script);
    std::vector<std::string> lines;
    std::mutex mutex;
    // The log level and the callback are shared by the whole process, so the old level is kept and
    // put back afterwards.
    const auto level = Logging::shared().logLevel();
    Logging::updateLogLevel(Logging::LogLevel::debug);
    Logging::updateCallback([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    decode();
    // The callback refers to local variables of this test and must be removed before they go out
    // of scope.
    Logging::updateCallback(nullptr);
    Logging::updateLogLevel(level);
    std::lock_guard lock(mutex);
    const auto rows = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" | ") != std::string::npos && line.find("Position") == std::string::npos;
    });
    // A cache of three positions lets two steps run, as the bound is one below its length. The
    // header line also contains the separator and is left out by its word "Position".
    EXPECT_EQ(rows, 2 * 3); // two steps, each showing the three positions there are
}

TEST_F(DecodeTextTest, AnUnsupportedLanguageCodeGivesEnglishAndStaysTheKey) {
    ScriptedDecoder script;
    script.steps = {{german, -0.3f, 0}};
    load(script);
    // Replaces the tokenizer that load has just set, so only the detection sees the unsupported
    // code.
    decoder.setTokenizer(std::make_shared<UnsupportedLanguageTokenizer>());
    GreedyTokenSampler sampler(0, endToken, DecodingOptions{});
    const auto result = decoder.detectLanguage(embeds, *inputs, sampler, DecodingOptions{}, 0);
    EXPECT_EQ(result.language, "en");
    ASSERT_EQ(result.languageProbs.size(), 1u);
    // The reported language falls back to English, while the probability stays under the code that
    // was actually read.
    EXPECT_TRUE(result.languageProbs.count("zz"));
}

TEST(TextDecoderOnTheTinyModel, AGreedyWindowEndsInTheEndTokenAndRepeatsExactly) {
    const auto decoder = InferenceTest::tinyDecoder();
    DecodingOptions options;
    options.sampleLength = 40;
    // Every run gets its own inputs and sampler; only the decoder is shared. The threads below
    // depend on this, as two windows on the same inputs would overwrite each other's cache.
    const auto run = [&](int seed) {
        auto inputs = decoder->prefillDecoderInputs(decoder->prepareDecoderInputs({}), options);
        GreedyTokenSampler sampler(0, endToken, options);
        return decoder->decodeText(InferenceTest::tinyEncoderOutput(seed), *inputs, sampler,
                                   options, {});
    };
    const auto first = run(0);
    EXPECT_EQ(first.tokens.front(), sot);
    EXPECT_EQ(first.tokens.back(), endToken);
    EXPECT_EQ(std::count(first.tokens.begin(), first.tokens.end(), endToken), 1);
    // The same seed must give the same tokens and exactly equal log-probabilities, with no
    // tolerance.
    const auto second = run(0);
    EXPECT_EQ(second.tokens, first.tokens);
    EXPECT_EQ(second.tokenLogProbs, first.tokenLogProbs);

    const std::vector<Sonalet::DecodingResult> apart = {run(1), run(2)};
    // Sized before the threads start, so each writes its own element and neither needs a lock. The
    // joins come before the elements are read.
    std::vector<Sonalet::DecodingResult> together(2);
    std::thread a([&] { together[0] = run(1); });
    std::thread b([&] { together[1] = run(2); });
    a.join();
    b.join();
    // Windows decoded at the same time must match those decoded one after the other, which would
    // fail if the decoder mixed state between calls.
    for (int w = 0; w < 2; ++w) {
        EXPECT_EQ(together[w].tokens, apart[w].tokens);
        EXPECT_EQ(together[w].tokenLogProbs, apart[w].tokenLogProbs);
    }
}
