// The stopwatch of the speech pipeline (durations in seconds, counts as doubles), what a progress
// callback receives while a window is decoded, and the states a file transcription passes.
// Plain values; copies may be used from any thread.
#pragma once

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/values/JSONCoding.h"

namespace Sonalet {

struct TranscriptionTimings {
    // Absolute times (seconds since 2001-01-01 UTC); a run keeps the smaller of these and its own.
    double pipelineStart = std::numeric_limits<double>::max();
    double firstTokenTime = std::numeric_limits<double>::max();
    // Length of the audio being transcribed.
    double inputAudioSeconds = 0.001;
    double modelLoading = 0; // prewarming included
    double prewarmLoadTime = 0;
    double encoderLoadTime = 0;
    double decoderLoadTime = 0;
    double encoderSpecializationTime = 0; // load time of the encoder during the prewarm pass
    double decoderSpecializationTime = 0; // load time of the decoder during the prewarm pass
    double tokenizerLoadTime = 0;
    double audioLoading = 0;
    double audioProcessing = 0;
    double logmels = 0;
    double encoding = 0;
    double decodingInit = 0;
    double decodingLoop = 0;
    double decodingPredictions = 0;
    double decodingFiltering = 0;
    double decodingSampling = 0;
    double decodingFallback = 0;
    double decodingWindowing = 0;
    double decodingKvCaching = 0;
    double decodingWordTimestamps = 0;
    double decodingNonPrediction = 0;
    double totalAudioProcessingRuns = 0;
    double totalLogmelRuns = 0;
    double totalEncodingRuns = 0;
    double totalDecodingLoops = 0;
    double totalKVUpdateRuns = 0;
    double totalTimestampAlignmentRuns = 0;
    double totalDecodingFallbacks = 0;
    double totalDecodingWindows = 0;
    double fullPipeline = 0; // from pipelineStart to the end of the run

    // Rates of a run; a zero divisor gives an infinity or not-a-number.
    double tokensPerSecond() const { return totalDecodingLoops / fullPipeline; }
    double realTimeFactor() const { return fullPipeline / inputAudioSeconds; }
    double speedFactor() const { return inputAudioSeconds / fullPipeline; }
};

// Now as an absolute time: seconds since 2001-01-01 00:00:00 UTC.
double absoluteTimeNow();

// JSON form: the 33 fields under their names, in field order, all required.
void to_json(Json& json, const TranscriptionTimings& timings);
void from_json(const Json& json, TranscriptionTimings& timings);

struct TranscriptionProgress {
    TranscriptionTimings timings{};
    std::string text{};        // decoded so far in the window
    std::vector<int> tokens{}; // decoded so far in the window
    std::optional<float> temperature{};
    std::optional<float> avgLogprob{};
    std::optional<float> compressionRatio{};
    int windowId = 0;
};

// Hears the progress of the window being decoded, from any thread. Answering false asks the
// decoder to stop the window; nothing or true lets it go on. An empty function is no callback.
using TranscriptionProgressCallback =
    std::function<std::optional<bool>(const TranscriptionProgress&)>;

enum class TranscriptionState { convertingAudio, transcribing, finished };

// "Converting Audio", "Transcribing", "Finished".
std::string_view description(TranscriptionState state);

} // namespace Sonalet
