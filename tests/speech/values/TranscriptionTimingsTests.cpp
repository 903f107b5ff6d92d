/*
 * Checks the timing record of a transcription run: the rates derived from it, its JSON form, and
 * the descriptions of the transcription states. One list of key names serves both as the expected
 * order when writing and as the set of required keys when reading. Fresh values get particular
 * attention, because their zero times lead to divisions by zero that must give nan or infinity and
 * not an error.
 */
#include "speech/values/TranscriptionTimings.h"

#include <cmath>

#include <gtest/gtest.h>

using Sonalet::DecodingError;
using Sonalet::Json;
using Sonalet::TranscriptionState;
using Sonalet::TranscriptionTimings;

namespace {

// The order counts, since the encoded keys are compared with this list one by one. A field added
// to the JSON form has to be added here at the same position.
const std::vector<std::string> timingKeys = {"pipelineStart",
                                             "firstTokenTime",
                                             "inputAudioSeconds",
                                             "modelLoading",
                                             "prewarmLoadTime",
                                             "encoderLoadTime",
                                             "decoderLoadTime",
                                             "encoderSpecializationTime",
                                             "decoderSpecializationTime",
                                             "tokenizerLoadTime",
                                             "audioLoading",
                                             "audioProcessing",
                                             "logmels",
                                             "encoding",
                                             "decodingInit",
                                             "decodingLoop",
                                             "decodingPredictions",
                                             "decodingFiltering",
                                             "decodingSampling",
                                             "decodingFallback",
                                             "decodingWindowing",
                                             "decodingKvCaching",
                                             "decodingWordTimestamps",
                                             "decodingNonPrediction",
                                             "totalAudioProcessingRuns",
                                             "totalLogmelRuns",
                                             "totalEncodingRuns",
                                             "totalDecodingLoops",
                                             "totalKVUpdateRuns",
                                             "totalTimestampAlignmentRuns",
                                             "totalDecodingFallbacks",
                                             "totalDecodingWindows",
                                             "fullPipeline"};

} // namespace

TEST(TranscriptionTimings, FreshValueRatesNeverFail) {
    const TranscriptionTimings fresh;
    // The pipeline time is 0 and the audio length starts at 0.001, so this factor is 0 / 0.001 =
    // 0. The reverse is 0.001 / 0, infinity, and the token rate is 0 / 0, nan.
    EXPECT_EQ(fresh.realTimeFactor(), 0);
    EXPECT_TRUE(std::isnan(fresh.tokensPerSecond()));
    EXPECT_TRUE(std::isinf(fresh.speedFactor()));

    // The rate is 90 loops / 3 s = 30. The real time factor is 3 / 12.5 = 0.24 and the speed
    // factor its inverse, about 4.17; rounding in the division calls for the tolerant comparison.
    TranscriptionTimings run{
        .inputAudioSeconds = 12.5, .totalDecodingLoops = 90, .fullPipeline = 3};
    EXPECT_EQ(run.tokensPerSecond(), 30);
    EXPECT_DOUBLE_EQ(run.speedFactor(), 1 / run.realTimeFactor());
}

TEST(TranscriptionTimings, JSONHasAll33KeysInOrderAndRoundTrips) {
    const Json fresh = TranscriptionTimings{};
    std::vector<std::string> keys;
    for (const auto& [key, value] : fresh.items())
        keys.push_back(key);
    EXPECT_EQ(keys, timingKeys);
    const auto text = fresh.dump();
    // Both time stamps start at the largest finite double, which JSON can still express, unlike
    // infinity. As they are equal, the time to the first token of a fresh value comes out as 0.
    EXPECT_TRUE(text.starts_with(R"({"pipelineStart":1.7976931348623157e+308,)"
                                 R"("firstTokenTime":1.7976931348623157e+308,)"
                                 R"("inputAudioSeconds":0.001,"modelLoading":0.0,)"))
        << text;
    EXPECT_EQ(Json(Json::parse(text).get<TranscriptionTimings>()), fresh);

    // One third has no finite decimal or binary form, so the text must carry enough digits to give
    // back exactly the same double.
    TranscriptionTimings measured{.decodingWordTimestamps = 2.5, .fullPipeline = 1.0 / 3};
    const Json json = measured;
    EXPECT_EQ(json.at("decodingWordTimestamps"), 2.5);
    EXPECT_FALSE(json.contains("decodingTimestampAlignment"));
    EXPECT_EQ(Json::parse(json.dump()).get<TranscriptionTimings>().fullPipeline, 1.0 / 3);
}

TEST(TranscriptionTimings, DecodingNeedsEveryKeyAndIgnoresOthers) {
    Json json = TranscriptionTimings{};
    json["somethingElse"] = 1;
    // Shows first that the extra key does no harm, so the failures in the loop come from the
    // removed key alone.
    EXPECT_NO_THROW(json.get<TranscriptionTimings>());
    for (const auto& key : timingKeys) {
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<TranscriptionTimings>(), DecodingError) << key;
        // Null does not stand in for a number: it is refused just like the missing key, and no
        // default is filled in.
        missing[key] = nullptr;
        EXPECT_THROW(missing.get<TranscriptionTimings>(), DecodingError) << key;
    }
}

// The descriptions are fixed texts with a space between words, so they are compared character for
// character.
TEST(TranscriptionState, Descriptions) {
    EXPECT_EQ(description(TranscriptionState::convertingAudio), "Converting Audio");
    EXPECT_EQ(description(TranscriptionState::transcribing), "Transcribing");
    EXPECT_EQ(description(TranscriptionState::finished), "Finished");
}
