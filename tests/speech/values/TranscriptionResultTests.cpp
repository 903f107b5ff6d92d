/*
 * Checks how a transcription result is read, changed, turned into JSON and back, and logged. Small
 * builders make the segments and a two-segment sample, and the tests alter these before comparing.
 * Logged text arrives through the static Logging callback, so a capture object has to be alive
 * while a logging method runs; what it caught is then compared as exact text. The last test turns
 * a list of outcomes, one of them a failure, into optional arrays of the same length.
 */
#include "speech/values/TranscriptionResult.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/Logging.h"

using OndrelCore::Logging;
using Sonalet::DecodingError;
using Sonalet::EncodingError;
using Sonalet::Json;
using Sonalet::TranscriptionResult;
using Sonalet::TranscriptionResultStruct;
using Sonalet::TranscriptionSegment;
using Sonalet::TranscriptionTimings;
using Sonalet::WordTiming;

namespace {

// Words stay absent, not merely empty, unless a caller passes them; the two states are distinct in
// the optional. Fields not named here keep the defaults of the struct.
TranscriptionSegment segment(std::int64_t id, float start, float end, std::string text,
                             std::vector<int> tokens = {},
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
    return {.id = id,
            .seek = 0,
            .start = start,
            .end = end,
            .text = std::move(text),
            .tokens = std::move(tokens),
            .words = std::move(words)};
}

// The ids 7 and 9 differ from the positions 0 and 1, so a test can tell which of the two a method
// uses. No seek time is set, which the JSON tests rely on.
std::shared_ptr<TranscriptionResult> sampleResult() {
    return std::make_shared<TranscriptionResult>(
        " hi there",
        std::vector{segment(7, 1.5f, 2.25f, " hi", {1, 2, 3}),
                    segment(9, 2.25f, 3.0f, " there", {4, 5})},
        "en", TranscriptionTimings{.inputAudioSeconds = 3, .fullPipeline = 0.5});
}

// Captures what is logged at debug level and above while it lives.
class CapturedLog {
public:
    CapturedLog() {
        // The callback holds a pointer to this object, so the object must stay where it is until
        // the destructor detaches it.
        Logging::updateCallback([this](const std::string& line) { lines.push_back(line); });
        Logging::updateLogLevel(Logging::LogLevel::debug);
    }
    // The body runs before the member vector is destroyed, so the callback is detached while its
    // target still exists. The level ends at none and the callback empty, whatever they were
    // before.
    ~CapturedLog() {
        Logging::updateLogLevel(Logging::LogLevel::none);
        Logging::updateCallback(nullptr);
    }
    std::vector<std::string> lines;
};

std::string reportLine(const std::string& report, std::string_view label) {
    // The newline in front ties the label to the start of a line, so "Total Tokens:" cannot match
    // in the middle of one. The very first line of a report has no newline before it and is
    // therefore not found.
    const auto start = report.find(std::string("\n") + std::string(label));
    if (start == std::string::npos)
        return "";
    const auto end = report.find('\n', start + 1);
    // Skips the leading newline and stops before the next one. The last line has no closing
    // newline, so there npos is passed on and the rest of the string is taken.
    return report.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

std::string loggedReport(const TranscriptionResult& result) {
    CapturedLog log;
    result.logTimings();
    // The whole report has to arrive as one message. With none or several, the empty string makes
    // the comparison in the calling test fail instead of reading a missing element.
    return log.lines.size() == 1 ? log.lines[0] : "";
}

} // namespace

TEST(TranscriptionResult, AllWordsFollowSegmentOrder) {
    // Only the middle segment carries words. The first has none and the last has an empty list,
    // and both must add nothing to the joined list.
    const std::vector<WordTiming> words = {{" a", {1}, 0, 1, 0.5f}, {" b", {2}, 1, 2, 0.5f}};
    TranscriptionResult result("",
                               {segment(0, 0, 1, "x"), segment(1, 0, 2, "y", {}, words),
                                segment(2, 2, 3, "z", {}, std::vector<WordTiming>{})},
                               "en", {});
    EXPECT_EQ(result.allWords(), words);
    // The words have to follow the current segments: a list remembered from the first call would
    // still hold two entries here.
    result.setSegments({});
    EXPECT_TRUE(result.allWords().empty());
}

TEST(TranscriptionResult, FieldsAreReadAndChangedThroughTheirAccessors) {
    auto result = sampleResult();
    // The modify methods hand the callable a mutable reference, so the change is made in place:
    // two sample segments become three, and the loop count goes from 0 to 1.
    result->modifySegments([](auto& segments) { segments.push_back(segment(10, 3, 4, " more")); });
    result->setSeekTime(30.0f);
    result->modifyTimings([](TranscriptionTimings& t) { t.totalDecodingLoops += 1; });
    result->modifyText([](std::string& text) { text += " more"; });
    EXPECT_EQ(result->segments().size(), 3u);
    EXPECT_EQ(result->seekTime(), 30.0f);
    EXPECT_EQ(result->timings().totalDecodingLoops, 1);
    EXPECT_EQ(result->text(), " hi there more");
}

// In this form the seek time key is part of the format even without a value: it is written as
// null, null reads back as no value, and leaving the key out is an error. The struct form below
// differs on this point.
TEST(TranscriptionResult, ClassFormWritesNullSeekTimeAndRequiresTheKey) {
    auto result = sampleResult();
    Json json = result->toJSON();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"text", "segments", "language", "timings", "seekTime"}));
    EXPECT_TRUE(json.at("seekTime").is_null());
    EXPECT_FALSE(TranscriptionResult::fromJSON(json)->seekTime().has_value());

    json.erase("seekTime");
    EXPECT_THROW(TranscriptionResult::fromJSON(json), DecodingError);

    result->setSeekTime(12.1f);
    EXPECT_EQ(result->toJSON().dump().find(R"("seekTime":12.1)") != std::string::npos, true);
}

TEST(TranscriptionResult, RoundTripGivesAnEqualResult) {
    auto result = sampleResult();
    result->setSeekTime(0.1f);
    const auto copy = TranscriptionResult::fromJSON(Json::parse(result->toJSON().dump()));
    EXPECT_EQ(copy->text(), result->text());
    EXPECT_EQ(copy->segments(), result->segments());
    EXPECT_EQ(copy->language(), result->language());
    // The timings are compared through their JSON form, so the check covers the keys that are
    // written.
    EXPECT_EQ(Json(copy->timings()), Json(result->timings()));
    EXPECT_EQ(copy->seekTime(), 0.1f);
}

// Here an absent seek time is expressed by leaving the key out, and a missing key decodes to no
// value instead of throwing.
TEST(TranscriptionResult, StructFormLeavesAnAbsentSeekTimeOut) {
    TranscriptionResultStruct value{"t", {segment(0, 0, 1, "t")}, "de", {}, std::nullopt};
    Json json = value;
    EXPECT_FALSE(json.contains("seekTime"));
    EXPECT_FALSE(json.get<TranscriptionResultStruct>().seekTime.has_value());
    value.seekTime = 2.5f;
    const auto copy = Json::parse(Json(value).dump()).get<TranscriptionResultStruct>();
    EXPECT_EQ(copy.seekTime, 2.5f);
    EXPECT_EQ(copy.segments, value.segments);
}

TEST(TranscriptionResult, DecodingIgnoresUnknownKeysAndRejectsWrongTypes) {
    Json json = sampleResult()->toJSON();
    json["extra"] = {1, 2};
    EXPECT_EQ(TranscriptionResult::fromJSON(json)->text(), " hi there");
    for (const char* key : {"text", "segments", "language", "timings"}) {
        // A fresh copy for each key keeps the other three intact, so the exception can only come
        // from the key under test. The number 5 is the wrong type for all four, and erasing the
        // key then tests its absence.
        auto broken = json;
        broken[key] = 5;
        EXPECT_THROW(TranscriptionResult::fromJSON(broken), DecodingError) << key;
        broken.erase(key);
        EXPECT_THROW(TranscriptionResult::fromJSON(broken), DecodingError) << key;
    }
    // The top level must be an object; an array is refused with the same error type as a bad
    // field.
    EXPECT_THROW(TranscriptionResult::fromJSON(Json::array()), DecodingError);
}

// JSON has no notation for infinity, so encoding has to throw instead of writing a substitute.
TEST(TranscriptionResult, NonFiniteNumbersCannotBeEncoded) {
    auto result = sampleResult();
    result->modifyTimings(
        [](TranscriptionTimings& t) { t.decodingLoop = std::numeric_limits<double>::infinity(); });
    EXPECT_THROW(result->toJSON(), EncodingError);
}

TEST(TranscriptionResult, LogSegmentsNumbersByPosition) {
    CapturedLog log;
    sampleResult()->logSegments();
    // The numbers are positions, not the ids 7 and 9. Two spaces precede the text because the
    // format adds one and the segment text begins with its own.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"[Segment 0] [1.50 --> 2.25]  hi",
                                                   "[Segment 1] [2.25 --> 3.00]  there"}));
    // Without this, the lines of the first result would still be there and hide what the empty one
    // logs.
    log.lines.clear();
    TranscriptionResult("", {}, "en", {}).logSegments();
    EXPECT_TRUE(log.lines.empty());
}

TEST(TranscriptionResult, TimingReport) {
    // The base of the percentages is 2 s, the larger of the pipeline (2) and the loop (1.5), so
    // 100 ms of audio loading gives 5%. Windowing is shown without word timestamps: 0.3 - 0.1 =
    // 0.2 s, over 2 windows 100 ms each.
    TranscriptionTimings timings{.pipelineStart = 1000,
                                 .firstTokenTime = 1000.25,
                                 .inputAudioSeconds = 10,
                                 .modelLoading = 1.5,
                                 .prewarmLoadTime = 0.5,
                                 .encoderLoadTime = 0.25,
                                 .decoderLoadTime = 0.5,
                                 .tokenizerLoadTime = 0.125,
                                 .audioLoading = 0.1,
                                 .decodingLoop = 1.5,
                                 .decodingWindowing = 0.3,
                                 .decodingWordTimestamps = 0.1,
                                 .totalAudioProcessingRuns = 2,
                                 .totalDecodingLoops = 50,
                                 .totalDecodingFallbacks = 2,
                                 .totalDecodingWindows = 2,
                                 .fullPipeline = 2};
    TranscriptionResult result("", {segment(0, 0, 1, "", {1, 2, 3}), segment(1, 1, 2, "", {4})},
                               "en", timings);
    // Tokens per second comes from the decoding loops, 50 / 2 s = 25, and not from the 4 tokens of
    // the segments. The real time factor is 2 / 10 = 0.2. Rows with 0 runs print 0.00 ms/run even
    // when time was spent, as word timestamps shows. The tokenizer's 0.125 s prints as 0.12, since
    // an exact tie rounds to the even digit.
    const std::string expected =
        "---- Transcription Timings ----\n"
        "Audio Load:            100.00 ms /      1 runs (  100.00 ms/run)  5.00%\n"
        "Audio Processing:        0.00 ms /      2 runs (    0.00 ms/run)  0.00%\n"
        "Mels:                    0.00 ms /      0 runs (    0.00 ms/run)  0.00%\n"
        "Encoding:                0.00 ms /      0 runs (    0.00 ms/run)  0.00%\n"
        "Matrices Init:           0.00 ms /      1 runs (    0.00 ms/run)  0.00%\n"
        "Decoding:                0.00 ms /     50 runs (    0.00 ms/run)  0.00%\n"
        "Non-inference:           0.00 ms /     50 runs (    0.00 ms/run)  0.00%\n"
        "- Logit Filtering:       0.00 ms /     50 runs (    0.00 ms/run)  0.00%\n"
        "- Sampling:              0.00 ms /     50 runs (    0.00 ms/run)  0.00%\n"
        "- Kv Caching:            0.00 ms /      0 runs (    0.00 ms/run)  0.00%\n"
        "- Word Timestamps:     100.00 ms /      0 runs (    0.00 ms/run)  5.00%\n"
        "- Windowing:           200.00 ms /      2 runs (  100.00 ms/run) 10.00%\n"
        "Fallbacks:               0.00 ms /      2 runs (    0.00 ms/run)  0.00%\n"
        "Decoding Full Loop:   1500.00 ms /     50 runs (   30.00 ms/run) 75.00%\n"
        "-------------------------------\n"
        "Model Load Time:               1.50 seconds\n"
        "- Prewarm:                     0.50 seconds\n"
        "- Encoder:                     0.25 seconds\n"
        "- Decoder:                     0.50 seconds\n"
        "- Tokenizer:                   0.12 seconds\n"
        "Inference Duration (Global):   2.00 seconds\n"
        "- Decoding Loop (Avg/window):  0.75 seconds\n"
        "- Audio Windows:               2.00\n"
        "Time to first token:           0.25 seconds\n"
        "Total Tokens:                  4\n"
        "Tokens per Second:             25.00 tok/s\n"
        "Real Time Factor:              0.200\n"
        "Speed Factor:                  5.000\n"
        "Fallbacks:                     2.0";
    EXPECT_EQ(loggedReport(result), expected);
}

TEST(TranscriptionResult, TimingReportEdgeCases) {
    // In fresh timings the start and first token times are equal, so their difference is 0. Zero
    // loops over zero windows or zero seconds gives nan, and a positive audio length over a zero
    // pipeline gives inf; the report prints these as they are.
    const auto fresh = loggedReport(TranscriptionResult("", {}, "en", {}));
    EXPECT_EQ(reportLine(fresh, "Time to first token:"),
              "Time to first token:           0.00 seconds");
    EXPECT_EQ(reportLine(fresh, "Total Tokens:"), "Total Tokens:                  0");
    EXPECT_EQ(reportLine(fresh, "- Decoding Loop (Avg/window):"),
              "- Decoding Loop (Avg/window):  nan seconds");
    EXPECT_EQ(reportLine(fresh, "Tokens per Second:"), "Tokens per Second:             nan tok/s");
    EXPECT_EQ(reportLine(fresh, "Speed Factor:"), "Speed Factor:                  inf");

    // The larger of the loop and the whole pipeline is the base of every percentage.
    const std::pair<double, double> bases[] = {{4, 2}, {2, 4}, {2, 2}};
    for (const auto& [loop, pipeline] : bases) {
        TranscriptionResult result(
            "", {}, "en", {.audioLoading = 1, .decodingLoop = loop, .fullPipeline = pipeline});
        // One second of audio loading is 25% of a base of 4 and 50% of a base of 2. The pairs put
        // the larger value on either side once and then make both equal.
        const auto expected = std::max(loop, pipeline) == 4 ? "25.00%" : "50.00%";
        EXPECT_TRUE(reportLine(loggedReport(result), "Audio Load:").ends_with(expected))
            << loop << " " << pipeline;
    }
}

TEST(TranscriptionOutcomes, FailuresBecomeGapsInPlace) {
    EXPECT_TRUE(Sonalet::toOptionalArrays({}).empty());
    const auto result = sampleResult();
    // One success, one failure and one success without results: the last must stay distinguishable
    // from the failure.
    const std::vector<Sonalet::TranscriptionOutcome> outcomes = {
        std::vector{result},
        std::make_exception_ptr(std::runtime_error("unreadable")),
        std::vector<std::shared_ptr<TranscriptionResult>>{},
    };
    const auto arrays = Sonalet::toOptionalArrays(outcomes);
    ASSERT_EQ(arrays.size(), 3u);
    ASSERT_TRUE(arrays[0]);
    // Shared pointers compare by address, so this expects the very same result object and not an
    // equal copy.
    EXPECT_EQ(*arrays[0], std::vector{result});
    EXPECT_FALSE(arrays[1]);
    ASSERT_TRUE(arrays[2]);
    EXPECT_TRUE(arrays[2]->empty());
}
