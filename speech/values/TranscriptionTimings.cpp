/*
 * Converts the pipeline's timing values to and from JSON, reads the clock that absolute times are
 * taken from, and gives the transcription states their display texts. Both JSON directions walk
 * one table that pairs a key with a member pointer, so what is written and what is read agree on
 * names. Nothing here keeps mutable state between calls.
 */
#include "speech/values/TranscriptionTimings.h"

#include <chrono>
#include <utility>

namespace Sonalet {
namespace {

using Field = double TranscriptionTimings::*;

// A field added to the struct is neither written nor read until it has a row here. Changing a key
// makes JSON written under the old one unreadable, because reading requires every key in the
// table.
constexpr std::pair<const char*, Field> fields[] = {
    {"pipelineStart", &TranscriptionTimings::pipelineStart},
    {"firstTokenTime", &TranscriptionTimings::firstTokenTime},
    {"inputAudioSeconds", &TranscriptionTimings::inputAudioSeconds},
    {"modelLoading", &TranscriptionTimings::modelLoading},
    {"prewarmLoadTime", &TranscriptionTimings::prewarmLoadTime},
    {"encoderLoadTime", &TranscriptionTimings::encoderLoadTime},
    {"decoderLoadTime", &TranscriptionTimings::decoderLoadTime},
    {"encoderSpecializationTime", &TranscriptionTimings::encoderSpecializationTime},
    {"decoderSpecializationTime", &TranscriptionTimings::decoderSpecializationTime},
    {"tokenizerLoadTime", &TranscriptionTimings::tokenizerLoadTime},
    {"audioLoading", &TranscriptionTimings::audioLoading},
    {"audioProcessing", &TranscriptionTimings::audioProcessing},
    {"logmels", &TranscriptionTimings::logmels},
    {"encoding", &TranscriptionTimings::encoding},
    {"decodingInit", &TranscriptionTimings::decodingInit},
    {"decodingLoop", &TranscriptionTimings::decodingLoop},
    {"decodingPredictions", &TranscriptionTimings::decodingPredictions},
    {"decodingFiltering", &TranscriptionTimings::decodingFiltering},
    {"decodingSampling", &TranscriptionTimings::decodingSampling},
    {"decodingFallback", &TranscriptionTimings::decodingFallback},
    {"decodingWindowing", &TranscriptionTimings::decodingWindowing},
    {"decodingKvCaching", &TranscriptionTimings::decodingKvCaching},
    {"decodingWordTimestamps", &TranscriptionTimings::decodingWordTimestamps},
    {"decodingNonPrediction", &TranscriptionTimings::decodingNonPrediction},
    {"totalAudioProcessingRuns", &TranscriptionTimings::totalAudioProcessingRuns},
    {"totalLogmelRuns", &TranscriptionTimings::totalLogmelRuns},
    {"totalEncodingRuns", &TranscriptionTimings::totalEncodingRuns},
    {"totalDecodingLoops", &TranscriptionTimings::totalDecodingLoops},
    {"totalKVUpdateRuns", &TranscriptionTimings::totalKVUpdateRuns},
    {"totalTimestampAlignmentRuns", &TranscriptionTimings::totalTimestampAlignmentRuns},
    {"totalDecodingFallbacks", &TranscriptionTimings::totalDecodingFallbacks},
    {"totalDecodingWindows", &TranscriptionTimings::totalDecodingWindows},
    {"fullPipeline", &TranscriptionTimings::fullPipeline},
};

} // namespace

double absoluteTimeNow() {
    // The Unix time of 2001-01-01 00:00:00 UTC.
    constexpr double referenceDate = 978307200;
    // C++20 fixes this clock's epoch at 1970-01-01 UTC, which makes subtracting a Unix time valid.
    // The clock can be set while the program runs, so the difference of two readings may be off or
    // even negative.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Converted to floating-point seconds first, so fractions survive: a Unix time of 978307201.5
    // gives 1.5.
    return std::chrono::duration<double>(now).count() - referenceDate;
}

void to_json(Json& json, const TranscriptionTimings& timings) {
    // Built apart and moved in last, so an exception midway leaves the caller's value as it was.
    Json object = Json::object();
    for (const auto& [key, field] : fields)
        object[key] = jsonNumber(timings.*field);
    json = std::move(object);
}

// Fields are assigned one by one: if a key fails to read, those of the earlier rows already hold
// their new values.
void from_json(const Json& json, TranscriptionTimings& timings) {
    for (const auto& [key, field] : fields)
        timings.*field = requiredValue<double>(json, key);
}

std::string_view description(TranscriptionState state) {
    switch (state) {
    case TranscriptionState::convertingAudio:
        return "Converting Audio";
    case TranscriptionState::transcribing:
        return "Transcribing";
    case TranscriptionState::finished:
        return "Finished";
    }
    // Reached only by a value that is no enumerator, such as one cast from an integer.
    return {};
}

} // namespace Sonalet
