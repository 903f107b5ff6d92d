/*
 * Checks how a decoder prepares, prefills and resets the arrays it feeds its model, and how a
 * step's results are copied into the key/value caches and the alignment weights. The fixture loads
 * a scripted model from a temporary folder. Its tests go through prepareDecoderInputs, which
 * allocates the state, then prefillDecoderInputs or reset, which change that same state in place.
 * The masks and cache length are edited by hand to imitate a decode in progress, so no test here
 * runs a prediction. The cache tests need no model and call the TextDecoding functions directly on
 * small arrays.
 */
#include "speech/inference/DecodingInputs.h"

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InferenceTestSupport.h"
#include "speech/values/WhisperError.h"

using InferenceTest::halfBits;
using ML::MLMultiArray;
using ML::MLMultiArrayDataType;
using Sonalet::DecodingInputs;
using Sonalet::DecodingOptions;
using Sonalet::TextDecoding;
using Sonalet::WhisperError;

namespace {

// Ids the expected prompts are built from. Timestamp tokens start at timeBegin, and the prefill
// test relies on text tokens lying below endOfText.
constexpr int sot = 50258, english = 50259, german = 50261, transcribe = 50359, translate = 50358,
              noTimestamps = 50363, timeBegin = 50364, startOfPrevious = 50361, endOfText = 50257;

// A decoder over a scripted model of E = 4, S = 16, W = 8, with the multilingual tokenizer.
class DecodingInputsTest : public ::testing::Test {
protected:
    // The tokenizer and the multilingual flag are set by hand after loading, because the tests
    // below switch each of them separately.
    void SetUp() override {
        InferenceTest::ScriptedDecoder script;
        decoder.loadModel(script.write(folder.path()), ML::MLComputeUnits::all);
        decoder.setTokenizer(InferenceTest::multilingualTokenizer());
        decoder.setIsModelMultilingual(true);
    }

    // Replaces the fixture's `inputs`, so a reference from an earlier call must not be used after
    // the next one. The cast to a reference throws std::bad_cast if the decoder made another type,
    // which fails the test at once.
    DecodingInputs& prepared(const std::vector<int>& prompt = {}) {
        inputs = decoder.prepareDecoderInputs(prompt);
        return dynamic_cast<DecodingInputs&>(*inputs);
    }

    // Declared before the decoder so that it is destroyed after it: members go in reverse order,
    // and the model was loaded from this folder.
    InferenceTest::TemporaryFolder folder;
    Sonalet::TextDecoder decoder;
    std::shared_ptr<Sonalet::DecodingInputsType> inputs;
};

// Reads through the flat index and widens to double, so int32 and float16 arrays compare against
// the same kind of expected list.
std::vector<double> values(const MLMultiArray& array) {
    std::vector<double> all;
    for (std::int64_t i = 0; i < array.count(); ++i)
        all.push_back(double(array[i]));
    return all;
}

// Padding mask open at 0..open-1, update mask at `write`, the rest as prepared.
void advance(DecodingInputs& inputs, int open, int write) {
    // These writes go through the accessors and are expected to reach the arrays the inputs hold;
    // the later checks read them back the same way. Opening never closes a position, so `open` can
    // only widen what was already open.
    for (int i = 0; i < open; ++i)
        inputs.decoderKeyPaddingMask()[i] = 0;
    // Writes the whole mask, which also clears the 1 that preparing put at position 0.
    for (std::int64_t i = 0; i < inputs.kvCacheUpdateMask().count(); ++i)
        inputs.kvCacheUpdateMask()[i] = i == write ? 1 : 0;
    inputs.cacheLength()[0] = write;
}

// Consecutive ids make a dropped or shifted token visible: range(1000, 150) holds 1000 to 1149, so
// the value tells the index.
std::vector<int> range(int first, int count) {
    std::vector<int> tokens(static_cast<std::size_t>(count));
    std::iota(tokens.begin(), tokens.end(), first);
    return tokens;
}

} // namespace

// Fresh inputs must be ready for a step at position 0: everything zero except the two masks, which
// open just that position.
TEST_F(DecodingInputsTest, PreparedInputsHaveTheModelsShapesWithPositionZeroOpen) {
    auto& prepared = this->prepared({sot, english});
    EXPECT_EQ(prepared.initialPrompt(), (std::vector<int>{sot, english}));
    // Shapes follow from the fixture's model: E = 4 and S = 16 give caches of {1, 4, 1, 16}, and S
    // = 16 with W = 8 gives alignment weights of {16, 8}, one row per position.
    const std::tuple<const char*, MLMultiArray, std::vector<std::int64_t>, MLMultiArrayDataType>
        arrays[] = {
            {"inputIds", prepared.inputIds(), {1}, MLMultiArrayDataType::int32},
            {"cacheLength", prepared.cacheLength(), {1}, MLMultiArrayDataType::int32},
            {"keyCache", prepared.keyCache(), {1, 4, 1, 16}, MLMultiArrayDataType::float16},
            {"valueCache", prepared.valueCache(), {1, 4, 1, 16}, MLMultiArrayDataType::float16},
            {"alignmentWeights",
             prepared.alignmentWeights(),
             {16, 8},
             MLMultiArrayDataType::float16},
            {"kvCacheUpdateMask",
             prepared.kvCacheUpdateMask(),
             {1, 16},
             MLMultiArrayDataType::int32},
            {"decoderKeyPaddingMask",
             prepared.decoderKeyPaddingMask(),
             {1, 16},
             MLMultiArrayDataType::float16},
        };
    for (const auto& [name, array, shape, type] : arrays) {
        EXPECT_EQ(array.shape(), shape) << name;
        EXPECT_EQ(array.dataType(), type) << name;
    }
    for (const auto& zero : {prepared.inputIds(), prepared.cacheLength(), prepared.keyCache(),
                             prepared.valueCache(), prepared.alignmentWeights()})
        for (const auto value : values(zero))
            ASSERT_EQ(value, 0.0);
    // The masks use opposite conventions. The update mask marks the position to write with 1,
    // while the padding mask is 0 where attention is allowed and -10000 where it is closed.
    std::vector<double> update(16, 0.0), padding(16, -10000.0);
    update[0] = 1;
    padding[0] = 0;
    EXPECT_EQ(values(prepared.kvCacheUpdateMask()), update);
    EXPECT_EQ(values(prepared.decoderKeyPaddingMask()), padding);
    // Looks at the stored bits as well as the converted value. In half precision 10000 is 1250 x
    // 8, which is exact, so the equality checks on -10000 elsewhere need no tolerance.
    const auto* bits =
        static_cast<const std::uint16_t*>(prepared.decoderKeyPaddingMask().dataPointer());
    EXPECT_EQ(bits[1], 0xF0E2);
    EXPECT_EQ(halfBits(-10000.0), 0xF0E2);
}

// The dimensions come from the model's input descriptions, so each case supplies one more piece
// than the last and the error must name the first one still lacking.
TEST_F(DecodingInputsTest, PreparingNamesTheDimensionItCannotDetermine) {
    const auto feature = [](const std::string& name, std::vector<std::int64_t> shape) {
        return ML::MLFeatureDescription{
            name, ML::MLFeatureType::multiArray,
            ML::MLMultiArrayConstraint{shape, MLMultiArrayDataType::float16}};
    };
    // The null argument stands where the network would be: preparing reads the descriptions alone,
    // so nothing to predict with is needed.
    const auto model = [](std::vector<ML::MLFeatureDescription> inputs) {
        ML::MLModelDescription description;
        for (auto& input : inputs)
            description.inputDescriptionsByName.emplace(input.name, input);
        return std::make_shared<ML::MLModel>(description, nullptr, ML::MLModelConfiguration{});
    };
    // No model fails on the embedding size. A key_cache of {1, 4} has that size at index 1 but no
    // index 3 for the sequence length. A full key_cache gets past both and stops at the encoder
    // output, whose input is not described.
    const std::pair<std::shared_ptr<ML::MLModel>, const char*> cases[] = {
        {nullptr, "Unable to determine kvCacheEmbedDim"},
        {model({feature("key_cache", {1, 4})}), "Unable to determine kvCacheMaxSequenceLength"},
        {model({feature("key_cache", {1, 4, 1, 16})}), "Unable to determine encoderOutputDim"},
    };
    for (const auto& [loaded, message] : cases) {
        decoder.setModel(loaded);
        try {
            // ADD_FAILURE below records a call that did not throw and lets the remaining cases
            // run, where FAIL would leave the test.
            decoder.prepareDecoderInputs({});
            ADD_FAILURE() << message;
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.errorCase(), WhisperError::Case::prepareDecoderInputsFailed);
            EXPECT_STREQ(error.what(), message);
        }
    }
}

// The full prompt is, in order: start-of-previous and the previous text, start of transcript,
// language, task, the timestamp token, then the prefix. The cases drop or change these parts one
// by one.
TEST_F(DecodingInputsTest, PrefillLaysOutThePromptOfTheOptions) {
    // Applies `change` to default options, so each case states just what differs from the
    // defaults.
    const auto options = [](auto change) {
        DecodingOptions value;
        change(value);
        return std::optional<DecodingOptions>(value);
    };
    // Only the last 111 previous-text and 112 prefix tokens count, and of those only text tokens.
    auto longPrompt = range(1000, 150);
    // The last 111 of 150 tokens are indices 39 to 149, so these three are the first inside the
    // window. Cutting comes before filtering: 108 tokens remain, and 1036 to 1038 are not pulled
    // in to fill the gaps.
    longPrompt[39] = 50300; // special
    longPrompt[40] = 51000; // special
    longPrompt[41] = -5;    // not a token
    const std::vector<int> keptPrompt(longPrompt.begin() + 42, longPrompt.end());
    auto longPrefix = range(2000, 120);
    longPrefix[100] = endOfText;
    longPrefix[101] = -1;
    // The last 112 of 120 start at index 8, which moves the two replaced tokens from 100 and 101
    // to 92 and 93. Erasing them leaves 110 tokens.
    std::vector<int> keptPrefix(longPrefix.begin() + 8, longPrefix.end());
    keptPrefix.erase(keptPrefix.begin() + 92, keptPrefix.begin() + 94);

    const auto join = [](std::initializer_list<std::vector<int>> parts) {
        std::vector<int> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        const char* name;
        bool multilingual;
        std::optional<DecodingOptions> options;
        std::vector<int> prompt;
    };
    // Without options the prompt is the start token alone. An English-only model gets no language
    // or task token, an unknown language falls back to English, and previous text that is present
    // but empty still adds startOfPrevious.
    const Case cases[] = {
        {"no options", true, std::nullopt, {sot}},
        {"defaults", true, DecodingOptions{}, {sot, english, transcribe, timeBegin}},
        {"english only",
         false,
         options([](auto& o) {
             o.prefixTokens = std::vector<int>{5, 6};
         }),
         {sot, timeBegin, 5, 6}},
        {"german translation without timestamps",
         true,
         options([](auto& o) {
             o.language = "de";
             o.task = Sonalet::DecodingTask::translate;
             o.withoutTimestamps = true;
         }),
         {sot, german, translate, noTimestamps}},
        {"unknown language",
         true,
         options([](auto& o) { o.language = "xx"; }),
         {sot, english, transcribe, timeBegin}},
        {"empty previous text",
         true,
         options([](auto& o) { o.promptTokens = std::vector<int>{}; }),
         {startOfPrevious, sot, english, transcribe, timeBegin}},
        {"long previous text and prefix", true, options([&](auto& o) {
             o.promptTokens = longPrompt;
             o.prefixTokens = longPrefix;
         }),
         join({{startOfPrevious}, keptPrompt, {sot, english, transcribe, timeBegin}, keptPrefix})},
    };
    for (const auto& c : cases) {
        decoder.setIsModelMultilingual(c.multilingual);
        // The prompt 1, 2, 3 must disappear completely: prefilling replaces the initial prompt and
        // does not append to it.
        auto& prepared = this->prepared({1, 2, 3});
        const auto result = decoder.prefillDecoderInputs(inputs, c.options);
        // Compares pointers: the caller gets back the same object, changed in place, so `prepared`
        // still refers to the result.
        EXPECT_EQ(result, inputs) << c.name;
        EXPECT_EQ(prepared.initialPrompt(), c.prompt) << c.name;
    }
}

// Prefilling sets the prompt and opens position 0 in both masks, leaving the caches, the input id
// and the cache length alone. Running it twice shows that the second prompt replaces the first.
TEST_F(DecodingInputsTest, PrefillRepeatsOverAnAdvancedStateReopeningOnlyPositionZero) {
    auto& prepared = this->prepared();
    prepared.keyCache()[5] = 1.5;
    prepared.valueCache()[6] = 2.5;
    prepared.inputIds()[0] = 77;
    advance(prepared, 4, 3);
    for (const auto* language : {"de", "en"}) {
        DecodingOptions options;
        options.language = language;
        decoder.prefillDecoderInputs(inputs, options);
    }
    EXPECT_EQ(prepared.initialPrompt(), (std::vector<int>{sot, english, transcribe, timeBegin}));
    EXPECT_EQ(double(prepared.keyCache()[5]), 1.5);
    EXPECT_EQ(double(prepared.valueCache()[6]), 2.5);
    EXPECT_EQ(double(prepared.inputIds()[0]), 77);
    EXPECT_EQ(double(prepared.cacheLength()[0]), 3);
    EXPECT_EQ(double(prepared.kvCacheUpdateMask()[0]), 1);
    // Position 3 keeps the 1 that advance put there, because prefilling sets position 0 without
    // clearing the rest of the update mask.
    EXPECT_EQ(double(prepared.kvCacheUpdateMask()[3]), 1);
    EXPECT_EQ(double(prepared.decoderKeyPaddingMask()[0]), 0);
}

TEST_F(DecodingInputsTest, PrefillNeedsATokenizerAndDecodingInputs) {
    // The smallest implementation of the interface, there just to be a type that is not
    // DecodingInputs; its setters and reset do nothing.
    class OtherInputs : public Sonalet::DecodingInputsType {
    public:
        std::vector<int> initialPrompt() const override { return {}; }
        void setInitialPrompt(std::vector<int>) override {}
        MLMultiArray inputIds() const override { return array; }
        void setInputIds(MLMultiArray) override {}
        MLMultiArray cacheLength() const override { return array; }
        void setCacheLength(MLMultiArray) override {}
        void reset(int) override {}
        MLMultiArray array{{1}, MLMultiArrayDataType::int32};
    };
    try {
        decoder.prefillDecoderInputs(std::make_shared<OtherInputs>(), DecodingOptions{});
        FAIL();
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.errorCase(), WhisperError::Case::prepareDecoderInputsFailed);
        EXPECT_STREQ(error.what(), "Unable to cast decoderInputs to DecodingInputs");
    }
    // Preparing works without a tokenizer, so the error expected next comes from prefilling, with
    // inputs of the right type this time.
    decoder.setTokenizer(nullptr);
    try {
        decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({}), DecodingOptions{});
        FAIL();
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.errorCase(), WhisperError::Case::tokenizerUnavailable);
        EXPECT_STREQ(error.what(), "Tokenizer is unavailable");
    }
}

// Resetting closes positions 1 to maxTokenContext - 1, limited to the 16 of the cache, reopens
// position 0 and sets the cache length to 0. Cache contents, alignment weights, input id and
// prompt stay as they were.
TEST_F(DecodingInputsTest, ResetClosesPositionsOneToTheContextKeptWithinTheCache) {
    // maxTokenContext -> positions it closes (from 1 on) after a decode that wrote 0..11.
    const std::pair<int, int> cases[] = {{1, 1}, {0, 1}, {-3, 1}, {5, 5}, {16, 16}, {500, 16}};
    for (const auto& [context, closedUpTo] : cases) {
        SCOPED_TRACE("maxTokenContext " + std::to_string(context));
        // Each case needs newly prepared inputs, since a reset leaves part of the earlier state in
        // place.
        auto& prepared = this->prepared({sot});
        prepared.keyCache()[3] = 4.0;
        prepared.alignmentWeights()[9] = 0.5;
        prepared.inputIds()[0] = 123;
        // Imitates the moment before position 12 is fed: 0 to 12 are open and 12 is the one to
        // write.
        advance(prepared, 13, 12);
        prepared.reset(context);
        EXPECT_EQ(double(prepared.cacheLength()[0]), 0);
        EXPECT_EQ(double(prepared.inputIds()[0]), 123);
        EXPECT_EQ(double(prepared.keyCache()[3]), 4.0);
        EXPECT_EQ(double(prepared.alignmentWeights()[9]), 0.5);
        EXPECT_EQ(prepared.initialPrompt(), std::vector<int>{sot});
        for (int i = 0; i < 16; ++i) {
            const bool closed = i >= 1 && i < closedUpTo;
            // For context 5: position 0 is open, 1 to 4 are closed by the reset, 5 to 12 stay open
            // from the decode, and 13 to 15 were never opened.
            const double padding = i == 0 ? 0 : closed ? -10000 : i < 13 ? 0 : -10000;
            // The 1 at position 12 survives unless the reset reaches it, which among these cases
            // happens for contexts 16 and 500.
            const double update = i == 0 ? 1 : closed ? 0 : i == 12 ? 1 : 0;
            EXPECT_EQ(double(prepared.decoderKeyPaddingMask()[i]), padding) << "position " << i;
            EXPECT_EQ(double(prepared.kvCacheUpdateMask()[i]), update) << "position " << i;
        }
    }
}

// Slice column k must land in cache column index + k, for every row and in both caches, with all
// other columns left at zero.
TEST(KeyValueCache, UpdateWritesExactlyTheSliceColumnsOfBothCaches) {
    // A cache wider than one copy task, slices of one and of two columns.
    for (const auto& [rows, columns, index] :
         {std::tuple<std::int64_t, std::int64_t, std::int64_t>{1100, 1, 0},
          {1100, 1, 7},
          {6, 2, 6},
          {6, 1, 7}}) {
        SCOPED_TRACE("rows " + std::to_string(rows) + ", columns " + std::to_string(columns) +
                     ", index " + std::to_string(index));
        MLMultiArray keys({1, rows, 1, 8}, MLMultiArrayDataType::float16);
        MLMultiArray values({1, rows, 1, 8}, MLMultiArrayDataType::float16);
        MLMultiArray keySlice({1, rows, 1, columns}, MLMultiArrayDataType::float16);
        MLMultiArray valueSlice({1, rows, 1, columns}, MLMultiArrayDataType::float16);
        for (std::int64_t j = 0; j < rows; ++j)
            for (std::int64_t k = 0; k < columns; ++k) {
                // Values stay exact in half precision: the remainder keeps them at 1000.5 or less,
                // and steps of 0.5 are exact below 1024. Adding 1 keeps them apart from untouched
                // zeros, and the negated values reveal keys and values being swapped.
                keySlice[{0, j, 0, k}] = static_cast<double>((j % 1000) + 1 + k * 0.5);
                valueSlice[{0, j, 0, k}] = -static_cast<double>((j % 1000) + 1 + k * 0.5);
            }
        TextDecoding::updateKVCache(keys, keySlice, values, valueSlice, index);
        for (std::int64_t j = 0; j < rows; ++j)
            for (std::int64_t column = 0; column < 8; ++column) {
                // With two columns at index 6, columns 6 and 7 are written; row 0 then holds 1 and
                // 1.5 there.
                const bool written = column >= index && column < index + columns;
                const double expected = written ? (j % 1000) + 1 + (column - index) * 0.5 : 0.0;
                // ASSERT stops at the first wrong element; with 1100 rows, a misplaced column
                // would otherwise report a failure for each of them.
                ASSERT_EQ(double(keys[{0, j, 0, column}]), expected) << j << ", " << column;
                ASSERT_EQ(double(values[{0, j, 0, column}]), -expected) << j << ", " << column;
            }
    }
}

// Indices, row counts and element types must be checked before anything is copied, so a rejected
// call leaves its targets as they were.
TEST(KeyValueCache, WritesOutsideTheArraysAreErrorsThatWriteNothing) {
    MLMultiArray keys({1, 4, 1, 8}, MLMultiArrayDataType::float16);
    MLMultiArray values({1, 4, 1, 8}, MLMultiArrayDataType::float16);
    MLMultiArray slice({1, 4, 1, 2}, MLMultiArrayDataType::float16);
    MLMultiArray narrow({1, 3, 1, 1}, MLMultiArrayDataType::float16);
    MLMultiArray wrongType({1, 4, 1, 1}, MLMultiArrayDataType::float32);
    // Fills all 8 elements of the slice with a nonzero value, so even a partial copy would show up
    // in `untouched`.
    for (std::int64_t j = 0; j < 8; ++j)
        slice[j] = 9.0;
    const auto untouched = [&] {
        for (std::int64_t i = 0; i < keys.count(); ++i)
            if (double(keys[i]) != 0 || double(values[i]) != 0)
                return false;
        return true;
    };
    // A slice of two columns in a cache of eight fits up to index 6. Index 7 would put its second
    // column outside.
    for (const auto index : {-1, 7, 8, 100})
        EXPECT_THROW(TextDecoding::updateKVCache(keys, slice, values, slice, index), WhisperError)
            << index;
    EXPECT_THROW(TextDecoding::updateKVCache(keys, narrow, values, narrow, 0), WhisperError);
    // The key slice is valid here and just the value slice is not, so both must be checked before
    // the keys are written.
    EXPECT_THROW(TextDecoding::updateKVCache(keys, slice, values, narrow, 0), WhisperError);
    EXPECT_THROW(TextDecoding::updateKVCache(keys, wrongType, values, wrongType, 0), WhisperError);
    EXPECT_TRUE(untouched());

    MLMultiArray alignment({8, 5}, MLMultiArrayDataType::float16);
    MLMultiArray weights({1, 5}, MLMultiArrayDataType::float16);
    for (std::int64_t c = 0; c < 5; ++c)
        weights[c] = c + 1;
    // Weights for index i go to row i + 1, so with 8 rows the last valid index is 6. Index -1
    // would lead to row 0 and is still an error.
    for (const auto index : {-1, 7, 8})
        EXPECT_THROW(TextDecoding::updateAlignmentWeights(alignment, weights, index), WhisperError)
            << index;
    EXPECT_THROW(TextDecoding::updateAlignmentWeights(
                     alignment, MLMultiArray({1, 4}, MLMultiArrayDataType::float16), 0),
                 WhisperError);
    for (std::int64_t i = 0; i < alignment.count(); ++i)
        ASSERT_EQ(double(alignment[i]), 0);

    // The largest valid index fills the last row, 7, and leaves rows 0 to 6 at zero.
    TextDecoding::updateAlignmentWeights(alignment, weights, 6);
    for (std::int64_t row = 0; row < 8; ++row)
        for (std::int64_t c = 0; c < 5; ++c)
            EXPECT_EQ(double(alignment[{row, c}]), row == 7 ? c + 1 : 0) << row << ", " << c;
}
