/*
 * Checks how decoding options get their defaults, how they travel to JSON and back, and how clip
 * times in seconds become ranges of samples. A language detection flag left unset is derived when
 * options are built in code, but reading JSON derives nothing and demands the key. The JSON tests
 * start from the defaults' own form and change one thing at a time, or send a fully set value on a
 * round trip. The last test feeds a table of times through the clip computation, including values
 * that are out of range or not numbers.
 */
#include "speech/values/DecodingOptions.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using Sonalet::ChunkingStrategy;
using Sonalet::DecodingError;
using Sonalet::DecodingOptions;
using Sonalet::DecodingTask;
using Sonalet::EncodingError;
using Sonalet::Json;
using Sonalet::SeekClip;

namespace {

DecodingOptions decode(const Json& json) {
    return json.get<DecodingOptions>();
}

// Returns the error's text, or "decoded" when nothing was thrown, so a missing error shows up as a
// plain string mismatch. Other exception types pass through and fail the test.
std::string decodingMessage(const Json& json) {
    try {
        json.get<DecodingTask>();
    } catch (const DecodingError& error) {
        return error.what();
    }
    return "decoded";
}

} // namespace

TEST(DecodingOptions, DefaultsAndTheDerivedLanguageDetection) {
    const DecodingOptions options;
    EXPECT_FALSE(options.verbose);
    EXPECT_EQ(options.task, DecodingTask::transcribe);
    EXPECT_FALSE(options.language);
    EXPECT_EQ(options.temperature, 0.0f);
    EXPECT_EQ(options.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(options.temperatureFallbackCount, 5);
    EXPECT_EQ(options.sampleLength, 224);
    EXPECT_EQ(options.topK, 5);
    EXPECT_TRUE(options.usePrefillPrompt);
    EXPECT_FALSE(options.detectLanguage);
    // Joined with "or", so one flag that is set is enough to fail the check.
    EXPECT_FALSE(options.skipSpecialTokens || options.withoutTimestamps || options.wordTimestamps);
    // These are optionals, so the test is for presence: a stored zero would count as set.
    EXPECT_FALSE(options.maxInitialTimestamp || options.maxWindowSeek);
    EXPECT_TRUE(options.clipTimestamps.empty());
    EXPECT_EQ(options.windowClipTime, 1.0f);
    EXPECT_FALSE(options.promptTokens || options.prefixTokens);
    EXPECT_FALSE(options.suppressBlank);
    EXPECT_TRUE(options.suppressTokens.empty());
    EXPECT_EQ(options.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(options.logProbThreshold, -1.0f);
    EXPECT_EQ(options.firstTokenLogProbThreshold, -1.5f);
    EXPECT_EQ(options.noSpeechThreshold, 0.6f);
    EXPECT_EQ(options.concurrentWorkerCount, 16);
    EXPECT_FALSE(options.chunkingStrategy);

    // Language detection follows the prefill prompt unless it is given.
    EXPECT_TRUE((DecodingOptions{.usePrefillPrompt = false}.detectLanguage));
    // A value that is given wins over the derived one, in both directions. The derivation reads
    // usePrefillPrompt, so that field has to stay declared ahead of detectLanguage.
    EXPECT_FALSE(
        (DecodingOptions{.usePrefillPrompt = false, .detectLanguage = false}.detectLanguage));
    EXPECT_TRUE((DecodingOptions{.usePrefillPrompt = true, .detectLanguage = true}.detectLanguage));
}

TEST(DecodingOptions, DefaultJsonFormLeavesAbsentFieldsOutAndReadsBack) {
    // Comparing the dumped text also fixes the order of the keys and the short form of the floats,
    // 0.2 and not the longer digits of its double value. Optionals without a value, such as
    // language and chunkingStrategy, have no key at all.
    const Json json = DecodingOptions{};
    EXPECT_EQ(
        json.dump(),
        R"({"verbose":false,"task":{"transcribe":{}},"temperature":0.0,)"
        R"("temperatureIncrementOnFallback":0.2,"temperatureFallbackCount":5,)"
        R"("sampleLength":224,"topK":5,"usePrefillPrompt":true,"detectLanguage":false,)"
        R"("skipSpecialTokens":false,"withoutTimestamps":false,"wordTimestamps":false,)"
        R"("clipTimestamps":[],"windowClipTime":1.0,"suppressBlank":false,"suppressTokens":[],)"
        R"("compressionRatioThreshold":2.4,"logProbThreshold":-1.0,)"
        R"("firstTokenLogProbThreshold":-1.5,"noSpeechThreshold":0.6,)"
        R"("concurrentWorkerCount":16})");
    EXPECT_EQ(decode(Json::parse(json.dump())), DecodingOptions{});
}

TEST(DecodingOptions, EveryFieldSurvivesTheJsonForm) {
    // The values differ from what a reader would fill in by itself, so a dropped field cannot go
    // unnoticed. For detectLanguage that means false, because with the prefill prompt off it would
    // be derived as true. The empty prefixTokens must come back as present and empty, not as
    // absent. Designated initializers have to follow the order of declaration.
    const DecodingOptions options{.verbose = true,
                                  .task = DecodingTask::translate,
                                  .language = "de",
                                  .temperature = 0.1f,
                                  .temperatureIncrementOnFallback = 0.3f,
                                  .temperatureFallbackCount = 2,
                                  .sampleLength = 100,
                                  .topK = 3,
                                  .usePrefillPrompt = false,
                                  .detectLanguage = false,
                                  .skipSpecialTokens = true,
                                  .withoutTimestamps = true,
                                  .wordTimestamps = true,
                                  .maxInitialTimestamp = 1.5f,
                                  .maxWindowSeek = 96000,
                                  .clipTimestamps = {0.25f, 7.5f},
                                  .windowClipTime = 0.5f,
                                  .promptTokens = std::vector<int>{1, 2},
                                  .prefixTokens = std::vector<int>{},
                                  .suppressBlank = true,
                                  .suppressTokens = {50257},
                                  .compressionRatioThreshold = std::nullopt,
                                  .logProbThreshold = -2.0f,
                                  .firstTokenLogProbThreshold = std::nullopt,
                                  .noSpeechThreshold = 0.1f,
                                  .concurrentWorkerCount = 4,
                                  .chunkingStrategy = ChunkingStrategy::vad};
    const Json json = options;
    EXPECT_EQ(json["task"], Json::parse(R"({"translate":{}})"));
    EXPECT_EQ(json["chunkingStrategy"], "vad");
    // This threshold defaults to 2.4, so a missing key has to read back as no value and not as the
    // default, or the comparison below fails.
    EXPECT_FALSE(json.contains("compressionRatioThreshold"));
    EXPECT_EQ(decode(Json::parse(json.dump())), options);
}

TEST(DecodingOptions, ReadingDerivesNothingAndRejectsWrongValues) {
    const Json defaults = DecodingOptions{};
    // These keys are required although the type has defaults for them; detectLanguage is not
    // derived from the prompt flag here.
    for (const char* key : {"detectLanguage", "concurrentWorkerCount", "verbose", "task",
                            "clipTimestamps", "suppressTokens"}) {
        Json missing = defaults;
        missing.erase(key);
        EXPECT_THROW(decode(missing), DecodingError) << key;
    }
    // Optional keys may be null; unknown keys are ignored.
    Json nulls = defaults;
    // Null means no value even where the default has one: noSpeechThreshold ends up empty, not
    // 0.6.
    nulls["language"] = nullptr;
    nulls["noSpeechThreshold"] = nullptr;
    nulls["somethingElse"] = 1;
    EXPECT_FALSE(decode(nulls).noSpeechThreshold);

    // One mismatch per kind: a number for a flag, a fraction for an integer, a number for a
    // string, a string for a list, an unknown strategy name and a string for a number.
    const std::vector<std::pair<const char*, Json>> wrongValues = {
        {"verbose", 1},
        {"topK", 2.5},
        {"language", 7},
        {"clipTimestamps", "0.5"},
        {"chunkingStrategy", "silence"},
        {"temperature", "hot"},
    };
    for (const auto& [key, value] : wrongValues) {
        // A fresh copy each round keeps the other keys valid, so the error can only come from the
        // one that was changed.
        Json wrong = defaults;
        wrong[key] = value;
        EXPECT_THROW(decode(wrong), DecodingError) << key;
    }
    // JSON has no way to write NaN, so the error comes on writing and not later on reading.
    EXPECT_THROW(Json(DecodingOptions{.temperature = std::nanf("")}), EncodingError);
}

TEST(DecodingOptions, TaskIsAnObjectWithOneCaseKey) {
    EXPECT_EQ(Json(DecodingTask::transcribe).dump(), R"({"transcribe":{}})");
    // Only known case names are counted, so the extra key does no harm.
    EXPECT_EQ(Json::parse(R"({"translate":{},"other":1})").get<DecodingTask>(),
              DecodingTask::translate);
    // The known names number zero, two and zero; the last text has one key, but not one that
    // counts.
    for (const char* text : {"{}", R"({"transcribe":{},"translate":{}})", R"({"other":{}})"})
        EXPECT_EQ(decodingMessage(Json::parse(text)), "Invalid number of keys found, expected one.")
            << text;
    // The value under the key is checked as well: an empty object is accepted, a number is not.
    EXPECT_THROW(Json::parse(R"({"transcribe":1})").get<DecodingTask>(), DecodingError);
    // Found through its argument's namespace, as no using declaration names it.
    EXPECT_EQ(description(DecodingTask::translate), "translate");
}

TEST(DecodingOptions, ChunkingStrategyRawValues) {
    EXPECT_EQ(Sonalet::chunkingStrategy("none"), ChunkingStrategy::none);
    EXPECT_EQ(Sonalet::chunkingStrategy("vad"), ChunkingStrategy::vad);
    // Names are matched by exact case, and an unknown one gives an empty optional here, while
    // reading it from JSON throws.
    EXPECT_FALSE(Sonalet::chunkingStrategy("VAD"));
    EXPECT_EQ(Json(ChunkingStrategy::none), "none");
}

TEST(DecodingOptions, SeekClipsFromClipTimestamps) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> times;
        std::int64_t contentFrames;
        std::vector<SeekClip> clips;
    };
    // Times are multiplied by 16000 and taken in pairs of start and end; a last start without a
    // partner runs to the end of the content. So 1, 2, 3 gives 16000 to 32000 and 48000 to
    // 1000000, and no times at all give one clip over everything. A start of 3 with an end of 1
    // becomes 48000 to 48000: the end is raised to the start. With three odd values over 1000
    // samples, NaN becomes 0, infinity 1000, and minus infinity opens a second clip at 0. A
    // negative content length counts as 0.
    const std::vector<Case> cases = {
        {{}, 1000000, {{0, 1000000}}},
        {{}, 0, {{0, 0}}},
        {{5.0f}, 1000000, {{80000, 1000000}}},
        {{1.0f, 2.0f, 3.0f}, 1000000, {{16000, 32000}, {48000, 1000000}}},
        // Half a sample rounds away from zero.
        {{1.0f / 32000}, 1000, {{1, 1000}}},
        // Nothing reaches outside the samples: times before the start or past the end are
        // clamped, a clip that ends before it starts is empty, and a time that is not a number
        // counts as the start.
        {{0.5f}, 1000, {{1000, 1000}}},
        {{-1.0f / 32000}, 1000, {{0, 1000}}},
        {{-2.0f, 0.01f}, 1000000, {{0, 160}}},
        {{3.0f, 1.0f}, 1000000, {{48000, 48000}}},
        {{1.0f, 100.0f}, 1000000, {{16000, 1000000}}},
        {{std::nanf(""), inf, -inf}, 1000, {{0, 1000}, {0, 1000}}},
        {{1e30f}, 1000, {{1000, 1000}}},
        {{1.0f}, -5, {{0, 0}}},
    };
    for (const auto& c : cases) {
        const DecodingOptions options{.clipTimestamps = c.times};
        // The failure message prints the times and the length, since the table's rows have no
        // names.
        EXPECT_EQ(options.prepareSeekClips(c.contentFrames), c.clips)
            << ::testing::PrintToString(c.times) << " over " << c.contentFrames;
    }
}
