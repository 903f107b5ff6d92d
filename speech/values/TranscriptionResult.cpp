/*
 * Holds the outcome of a transcription behind per-field locks, and converts it to and from JSON
 * and to log reports. The accessors go straight to the locks, while the reports and the JSON form
 * are built from the copies that the getters return. Since no lock spans two fields, a report or
 * JSON value made during updates may combine older and newer fields. JSON passes through the plain
 * struct in both directions, and the class adds its stricter rule for the seek time on top.
 */
#include "speech/values/TranscriptionResult.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <utility>

#include "core/support/FoundationExtensions.h"
#include "core/support/Logging.h"

namespace Sonalet {

using OndrelCore::formatted;
using OndrelCore::Logging;

namespace {

// A figure with a fixed number of decimals; not-a-number prints without a sign.
std::string fixed(double value, int decimals) {
    // Zero divided by zero can yield a NaN with its sign bit set, which printf may show as "-nan";
    // fabs clears that bit. Infinities keep their sign.
    return formatted("%.*f", decimals, std::isnan(value) ? std::fabs(value) : value);
}

// The shortest text that reads back as the same double, whole numbers with ".0" (2 as 2.0).
std::string shortestDouble(double value) {
    // Room enough: the shortest form of a double takes at most 24 characters. to_chars writes no
    // terminating null, hence the string built from a pair of pointers.
    char buffer[32];
    std::string text(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    // Text with an exponent, such as "1e+20", already reads as a floating-point number and stays
    // as it is, as do infinity and NaN.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// The label is padded to 21 columns so that the times line up; a longer label would push its line
// out of step, not be cut.
std::string timingLine(const char* label, double seconds, double runs, double fullPipelineMs) {
    return formatted("%-21s", label) +
           Logging::formatTimeWithPercentage(seconds, runs, fullPipelineMs);
}

// Pads to 31 columns, as the labels in this part of the report are longer.
std::string figureLine(const char* label, const std::string& figure, const char* suffix = "") {
    return formatted("%-31s", label) + figure + suffix;
}

} // namespace

// Builds the object aside and moves it in last, so an exception from a nested value leaves the
// caller's json as it was.
void to_json(Json& json, const TranscriptionResultStruct& result) {
    Json object = Json::object();
    object["text"] = result.text;
    object["segments"] = result.segments;
    object["language"] = result.language;
    object["timings"] = result.timings;
    if (result.seekTime)
        object["seekTime"] = jsonNumber(*result.seekTime);
    json = std::move(object);
}

// Fields are assigned one after another, so a throw leaves the earlier ones already replaced.
// Reading into a fresh struct, as fromJSON does, keeps such a half-read value from being seen.
void from_json(const Json& json, TranscriptionResultStruct& result) {
    result.text = requiredValue<std::string>(json, "text");
    result.segments = requiredValue<std::vector<TranscriptionSegment>>(json, "segments");
    result.language = requiredValue<std::string>(json, "language");
    result.timings = requiredValue<TranscriptionTimings>(json, "timings");
    result.seekTime = optionalValue<float>(json, "seekTime");
}

TranscriptionResult::TranscriptionResult(std::string text,
                                         std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text_(std::move(text)), segments_(std::move(segments)), language_(std::move(language)),
      timings_(timings), seekTime_(seekTime) {}

// Returns a copy, so changing the returned string does not change the result.
std::string TranscriptionResult::text() const {
    return text_.get();
}
void TranscriptionResult::setText(std::string text) {
    text_.set(std::move(text));
}
// A setText from another task that lands between the read and the write of this change can be
// lost.
void TranscriptionResult::modifyText(const std::function<void(std::string&)>& change) {
    text_.modify(change);
}

// Copies the whole list with its words and tokens; take it once before a loop instead of calling
// this for each index.
std::vector<TranscriptionSegment> TranscriptionResult::segments() const {
    return segments_.get();
}
void TranscriptionResult::setSegments(std::vector<TranscriptionSegment> segments) {
    segments_.set(std::move(segments));
}
void TranscriptionResult::modifySegments(
    const std::function<void(std::vector<TranscriptionSegment>&)>& change) {
    segments_.modify(change);
}

std::string TranscriptionResult::language() const {
    return language_.get();
}
void TranscriptionResult::setLanguage(std::string language) {
    language_.set(std::move(language));
}
void TranscriptionResult::modifyLanguage(const std::function<void(std::string&)>& change) {
    language_.modify(change);
}

TranscriptionTimings TranscriptionResult::timings() const {
    return timings_.get();
}
void TranscriptionResult::setTimings(TranscriptionTimings timings) {
    timings_.set(timings);
}
void TranscriptionResult::modifyTimings(const std::function<void(TranscriptionTimings&)>& change) {
    timings_.modify(change);
}

std::optional<float> TranscriptionResult::seekTime() const {
    return seekTime_.get();
}
void TranscriptionResult::setSeekTime(std::optional<float> seekTime) {
    seekTime_.set(seekTime);
}
void TranscriptionResult::modifySeekTime(const std::function<void(std::optional<float>&)>& change) {
    seekTime_.modify(change);
}

// Segments without words add nothing, so the list is empty when the transcription carries no word
// timings.
std::vector<WordTiming> TranscriptionResult::allWords() const {
    std::vector<WordTiming> words;
    for (const auto& segment : segments())
        if (segment.words)
            words.insert(words.end(), segment.words->begin(), segment.words->end());
    return words;
}

void TranscriptionResult::logSegments() const {
    // One copy serves the whole loop, so the size and the indices agree even if another task
    // replaces the segments meanwhile.
    const auto all = segments();
    for (std::size_t i = 0; i < all.size(); ++i)
        Logging::debug(formatted("[Segment %zu] [%.2f --> %.2f] ", i, all[i].start, all[i].end) +
                       all[i].text);
}

void TranscriptionResult::logTimings() const {
    const auto all = segments();
    // The size_t start value sets the type of the sum; a plain 0 would add up in int.
    const auto totalTokens = std::accumulate(
        all.begin(), all.end(), std::size_t{0},
        [](std::size_t sum, const TranscriptionSegment& s) { return sum + s.tokens.size(); });
    // Each figure reads the timings afresh, as another task may still be adding to them.
    auto t = [this] { return timings(); };
    // The percentages are taken of the longer of the two durations, in milliseconds. With a loop
    // of 2.5 s and a pipeline time still at 0, the base is 2500.
    const double fullPipelineMs = std::max(t().decodingLoop, t().fullPipeline) * 1000;
    const double timeToFirstToken = t().firstTokenTime - t().pipelineStart;
    const double decodingLoopPerWindow = t().decodingLoop / t().totalAudioProcessingRuns;
    // Below 1 is faster than real time: 5 seconds of work on 20 seconds of audio gives 0.250, and
    // its inverse, the speed factor, 4.000.
    const double realTimeFactor = t().fullPipeline / t().inputAudioSeconds;

    // Audio loading and matrix setup count as one run. Windowing is shown without the word
    // timestamp time, which has a line of its own: 1.5 s less 0.4 s prints as 1.1 s. Tokens per
    // second divides the number of decoding loops, not the total token count, by the pipeline
    // time, so the two token figures need not agree.
    const std::vector<std::string> lines = {
        "---- Transcription Timings ----",
        timingLine("Audio Load:", t().audioLoading, 1, fullPipelineMs),
        timingLine("Audio Processing:", t().audioProcessing, t().totalAudioProcessingRuns,
                   fullPipelineMs),
        timingLine("Mels:", t().logmels, t().totalLogmelRuns, fullPipelineMs),
        timingLine("Encoding:", t().encoding, t().totalEncodingRuns, fullPipelineMs),
        timingLine("Matrices Init:", t().decodingInit, 1, fullPipelineMs),
        timingLine("Decoding:", t().decodingPredictions, t().totalDecodingLoops, fullPipelineMs),
        timingLine("Non-inference:", t().decodingNonPrediction, t().totalDecodingLoops,
                   fullPipelineMs),
        timingLine("- Logit Filtering:", t().decodingFiltering, t().totalDecodingLoops,
                   fullPipelineMs),
        timingLine("- Sampling:", t().decodingSampling, t().totalDecodingLoops, fullPipelineMs),
        timingLine("- Kv Caching:", t().decodingKvCaching, t().totalKVUpdateRuns, fullPipelineMs),
        timingLine("- Word Timestamps:", t().decodingWordTimestamps,
                   t().totalTimestampAlignmentRuns, fullPipelineMs),
        timingLine("- Windowing:", t().decodingWindowing - t().decodingWordTimestamps,
                   t().totalDecodingWindows, fullPipelineMs),
        timingLine("Fallbacks:", t().decodingFallback, t().totalDecodingFallbacks, fullPipelineMs),
        timingLine("Decoding Full Loop:", t().decodingLoop, t().totalDecodingLoops, fullPipelineMs),
        "-------------------------------",
        figureLine("Model Load Time:", fixed(t().modelLoading, 2), " seconds"),
        figureLine("- Prewarm:", fixed(t().prewarmLoadTime, 2), " seconds"),
        figureLine("- Encoder:", fixed(t().encoderLoadTime, 2), " seconds"),
        figureLine("- Decoder:", fixed(t().decoderLoadTime, 2), " seconds"),
        figureLine("- Tokenizer:", fixed(t().tokenizerLoadTime, 2), " seconds"),
        figureLine("Inference Duration (Global):", fixed(t().fullPipeline, 2), " seconds"),
        figureLine("- Decoding Loop (Avg/window):", fixed(decodingLoopPerWindow, 2), " seconds"),
        figureLine("- Audio Windows:", fixed(t().totalAudioProcessingRuns, 2)),
        figureLine("Time to first token:", fixed(timeToFirstToken, 2), " seconds"),
        figureLine("Total Tokens:", std::to_string(totalTokens)),
        figureLine("Tokens per Second:", fixed(t().totalDecodingLoops / t().fullPipeline, 2),
                   " tok/s"),
        figureLine("Real Time Factor:", fixed(realTimeFactor, 3)),
        figureLine("Speed Factor:", fixed(1 / realTimeFactor, 3)),
        figureLine("Fallbacks:", shortestDouble(t().totalDecodingFallbacks)),
    };
    // The first line is not empty, so an empty report marks the start and no newline leads the
    // text. Sending one message keeps other tasks' log lines from landing inside the report.
    std::string report;
    for (const auto& line : lines)
        report += (report.empty() ? "" : "\n") + line;
    Logging::info(report);
}

Json TranscriptionResult::toJSON() const {
    // The five getters lock one after another, so the fields are not one joint snapshot; convert
    // after the tasks have finished when they must match.
    Json json = TranscriptionResultStruct{text(), segments(), language(), timings(), seekTime()};
    // The struct form drops an absent seek time, but fromJSON insists on the key, so it is put
    // back as null to let the output be read again.
    if (!json.contains("seekTime"))
        json["seekTime"] = nullptr;
    return json;
}

std::shared_ptr<TranscriptionResult> TranscriptionResult::fromJSON(const Json& json) {
    // Tested here because the struct's reader treats the seek time as optional. A null value
    // passes and gives a result without a seek time.
    if (!json.is_object() || !json.contains("seekTime"))
        throw DecodingError("missing key \"seekTime\"");
    auto value = json.get<TranscriptionResultStruct>();
    // The struct is a local that is not used again, so its text, segments and language can be
    // moved out instead of copied.
    return std::make_shared<TranscriptionResult>(std::move(value.text), std::move(value.segments),
                                                 std::move(value.language), value.timings,
                                                 value.seekTime);
}

// The vectors are copied but their pointers are shared, so a later change to a result shows
// through both lists. A success with no results stays an empty vector, distinct from the nullopt
// of a failure; the exception itself is dropped, so read it from the outcomes if it is needed.
std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>>
toOptionalArrays(const std::vector<TranscriptionOutcome>& outcomes) {
    std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>> arrays;
    arrays.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
        if (const auto* results = std::get_if<0>(&outcome))
            arrays.emplace_back(*results);
        else
            arrays.emplace_back(std::nullopt);
    }
    return arrays;
}

} // namespace Sonalet
