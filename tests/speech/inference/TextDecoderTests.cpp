/*
 * Drives a text decoder one position at a time and checks what each step returns and leaves in the
 * cache. A step has a fixed order: feed writes the token and its position, predictLogits reads the
 * arrays gathered by stepInputs, and advance stores the returned cache slices and moves the masks
 * on. Positions run upwards from 0, since a prediction relies on the masks and cache left by the
 * one before. Scripted models with known answers check this protocol, and a tiny model shared by
 * threads checks that decodes do not disturb each other.
 */
#include "speech/inference/TextDecoder.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InferenceTestSupport.h"
#include "platform/ml/MLModelError.h"
#include "speech/inference/DecodingInputs.h"

using InferenceTest::ScriptedDecoder;
using ML::MLMultiArray;
using ML::MLMultiArrayDataType;
using Sonalet::DecodingInputs;
using Sonalet::TextDecoding;

namespace {

constexpr int sot = 50258;

Sonalet::TextDecoderMLMultiArrayInputType stepInputs(const DecodingInputs& inputs,
                                                     const MLMultiArray& embeds) {
    // The values are matched by position, so their order must follow the input type.
    return {inputs.inputIds(),
            inputs.cacheLength(),
            inputs.keyCache(),
            inputs.valueCache(),
            inputs.kvCacheUpdateMask(),
            embeds,
            inputs.decoderKeyPaddingMask()};
}

// The step protocol after a prediction at position p.
void advance(DecodingInputs& inputs, const Sonalet::DecodingCache& cache, std::int64_t p) {
    // Both slices are dereferenced unchecked, so a step that lacks either of them must not be
    // passed here.
    TextDecoding::updateKVCache(inputs.keyCache(), *cache.keyCache, inputs.valueCache(),
                                *cache.valueCache, p);
    // Zero opens a position, here the one the next step feeds. p + 1 must still lie inside both
    // masks.
    inputs.decoderKeyPaddingMask()[p + 1] = 0;
    // The update mask holds a single 1 at the write position: after p = 0 it moves from index 0 to
    // index 1. Leaving the old 1 would mark two write positions, which a scripted model rejects.
    inputs.kvCacheUpdateMask()[p] = 0;
    inputs.kvCacheUpdateMask()[p + 1] = 1;
    if (cache.alignmentWeights)
        TextDecoding::updateAlignmentWeights(inputs.alignmentWeights(), *cache.alignmentWeights, p);
}

void feed(DecodingInputs& inputs, int token, std::int64_t p) {
    inputs.inputIds()[0] = token;
    // p is also the number of positions already in the cache, 0 for the first token.
    inputs.cacheLength()[0] = static_cast<double>(p);
}

// Returns the index of the largest logit, the lower one on a tie, with its natural-log soft-max.
// Two logits of 0 give a total of 2, hence index 0 and about -0.693. At least one element is
// needed, because element 0 is the starting best.
std::pair<std::int64_t, double> bestLogProb(const MLMultiArray& logits) {
    std::int64_t best = 0;
    double total = 0;
    for (std::int64_t i = 0; i < logits.count(); ++i) {
        total += std::exp(double(logits[i]));
        if (double(logits[i]) > double(logits[best]))
            best = i;
    }
    return {best, double(logits[best]) - std::log(total)};
}

class ScriptedStepTest : public ::testing::Test {
protected:
    // The returned reference points into the object held by inputs, so it lasts until the next
    // load or the end of the test.
    DecodingInputs& load(const ScriptedDecoder& script) {
        decoder.loadModel(script.write(folder.path()), ML::MLComputeUnits::all);
        decoder.setTokenizer(InferenceTest::multilingualTokenizer());
        decoder.setIsModelMultilingual(true);
        inputs = decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({}),
                                              Sonalet::DecodingOptions{});
        embeds = MLMultiArray({1, script.width, 1, script.frames}, MLMultiArrayDataType::float16);
        return dynamic_cast<DecodingInputs&>(*inputs);
    }

    // Declared before the decoder and therefore destroyed after it, so the folder object outlives
    // the decoder that loaded from it.
    InferenceTest::TemporaryFolder folder;
    Sonalet::TextDecoder decoder;
    std::shared_ptr<Sonalet::DecodingInputsType> inputs;
    MLMultiArray embeds{{1}, MLMultiArrayDataType::float16};
};

} // namespace

TEST_F(ScriptedStepTest, PrefilledStepsGiveTheScriptAndLeaveTheirTraceInTheCache) {
    ScriptedDecoder script;
    script.steps = {{440, -0.25f, 3}, {1002, -2.0f, 5}};
    auto& state = load(script);
    const auto prompt = state.initialPrompt();
    ASSERT_EQ(prompt.front(), sot);

    // Prompt tokens are fed instead of the predicted ones, so the answers must follow the
    // position: position 1 gets prompt[1], not 440, and still yields 1002.
    const int fed[] = {prompt[0], prompt[1], prompt[2]};
    // Position 2 lies past the two scripted steps, where the end token is expected with log
    // probability 0 and frame 0.
    const std::tuple<int, double, int> expected[] = {
        {440, -0.25, 3}, {1002, -2.0, 5}, {script.endToken, 0.0, 0}};
    for (std::int64_t p = 0; p < 3; ++p) {
        SCOPED_TRACE("position " + std::to_string(p));
        feed(state, fed[p], p);
        const auto step = decoder.predictLogits(stepInputs(state, embeds));
        ASSERT_TRUE(step && step->logits && step->cache && step->cache->alignmentWeights);
        const auto [token, logProb, frame] = expected[p];
        // The qualifier is needed because the new binding of the same name already hides the
        // function in its own initializer.
        const auto [best, bestLogProb] = ::bestLogProb(*step->logits);
        EXPECT_EQ(best, token);
        EXPECT_NEAR(bestLogProb, logProb, 0.01);
        for (std::int64_t w = 0; w < script.frames; ++w)
            EXPECT_EQ(double((*step->cache->alignmentWeights)[w]), w == frame ? 1.0 : 0.0);
        advance(state, *step->cache, p);
        EXPECT_EQ(InferenceTest::scriptedTokenAt(state, p), fed[p]);
        EXPECT_EQ(InferenceTest::scriptedPositionAt(state, p), p);
        // The weights of position p land in row p + 1, so the first step sets element {1, 3}.
        EXPECT_EQ(double(state.alignmentWeights()[{p + 1, frame}]), 1.0);
    }
}

TEST_F(ScriptedStepTest, StepsWithMasksOrCacheOutOfStepAreRejected) {
    auto& state = load(ScriptedDecoder{});
    feed(state, sot, 1); // position 1 while only position 0 is open and marked
    EXPECT_THROW(decoder.predictLogits(stepInputs(state, embeds)), ML::MLModelError);
    feed(state, sot, 0);
    state.kvCacheUpdateMask()[5] = 1; // a second write position
    // A try block instead of EXPECT_THROW, because the message must also name the mask at fault.
    try {
        decoder.predictLogits(stepInputs(state, embeds));
        FAIL() << "two write positions passed";
    } catch (const ML::MLModelError& error) {
        EXPECT_NE(std::string(error.what()).find("kv_cache_update_mask"), std::string::npos)
            << error.what();
    }
    state.kvCacheUpdateMask()[5] = 0;
    const auto step = decoder.predictLogits(stepInputs(state, embeds));
    advance(state, *step->cache, 0);
    state.valueCache()[{0, 0, 0, 0}] = 3; // not what position 0 wrote
    // Position 1 is now properly open and marked, which leaves the altered cache value as the
    // reason to reject the step.
    feed(state, 440, 1);
    EXPECT_THROW(decoder.predictLogits(stepInputs(state, embeds)), ML::MLModelError);
}

TEST_F(ScriptedStepTest, OutputsTheModelDoesNotGiveAreAbsent) {
    ScriptedDecoder script;
    script.alignment = false;
    script.omittedOutputs = {"logits", "value_cache_updates"};
    auto& state = load(script);
    EXPECT_FALSE(decoder.supportsWordTimestamps());
    feed(state, sot, 0);
    const auto step = decoder.predictLogits(stepInputs(state, embeds));
    ASSERT_TRUE(step && step->cache);
    EXPECT_FALSE(step->logits);
    EXPECT_TRUE(step->cache->keyCache);
    EXPECT_FALSE(step->cache->valueCache);
    EXPECT_FALSE(step->cache->alignmentWeights);

    decoder.unloadModel();
    // Without a model the call still returns a result object, but with neither logits nor cache in
    // it.
    const auto empty = decoder.predictLogits(stepInputs(state, embeds));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->logits);
    EXPECT_FALSE(empty->cache);
}

TEST(TextDecoder, ConcurrentDecodesOnTheTinyModelEqualDecodesApart) {
    const auto decoder = InferenceTest::tinyDecoder();
    // Everything a decode changes is local to the call, so concurrent runs share just the decoder.
    const auto run = [&](int window) {
        const auto embeds = InferenceTest::tinyEncoderOutput(window);
        auto prepared = decoder->prefillDecoderInputs(decoder->prepareDecoderInputs({}),
                                                      Sonalet::DecodingOptions{});
        auto& state = dynamic_cast<DecodingInputs&>(*prepared);
        const auto prompt = state.initialPrompt();
        int next = prompt[0];
        std::vector<std::vector<float>> logits;
        for (std::int64_t p = 0; p < 6; ++p) {
            // The prompt is fed first; after it, each step feeds the best token of the step
            // before.
            feed(state, p < static_cast<std::int64_t>(prompt.size()) ? prompt[p] : next, p);
            const auto step = decoder->predictLogits(stepInputs(state, embeds));
            // The buffer gets its full size first, since the copy writes through a raw pointer.
            logits.emplace_back(static_cast<std::size_t>(step->logits->count()));
            ML::copyElements(*step->logits, logits.back().data(), MLMultiArrayDataType::float32);
            next = static_cast<int>(bestLogProb(*step->logits).first);
            advance(state, *step->cache, p);
        }
        return logits;
    };
    const std::vector<std::vector<std::vector<float>>> apart = {run(0), run(1), run(2)};
    // If the windows gave equal logits, a mix-up between threads would go unnoticed.
    ASSERT_NE(apart[0], apart[1]);
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<std::vector<std::vector<float>>> together(3);
    std::vector<std::thread> threads;
    // w is captured by value because the loop changes it while the threads run.
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&, w] { together[w] = run(w); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(together, apart);
}
