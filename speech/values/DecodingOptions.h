// How one transcription is decoded: task, language, sampling and temperature fallback, token
// suppression, the stretches of audio to decode, concurrency and chunking at silences.
// Plain values; copies may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/values/Constants.h"
#include "speech/values/JSONCoding.h"

namespace Sonalet {

// Transcribe in the spoken language, or translate.
enum class DecodingTask { transcribe, translate };

inline constexpr std::array<DecodingTask, 2> allDecodingTasks = {DecodingTask::transcribe,
                                                                 DecodingTask::translate};

// "transcribe" or "translate".
std::string_view description(DecodingTask task);

// Whether audio longer than one window is first cut at silences.
enum class ChunkingStrategy { none, vad };

inline constexpr std::array<ChunkingStrategy, 2> allChunkingStrategies = {ChunkingStrategy::none,
                                                                          ChunkingStrategy::vad};

// "none" or "vad".
std::string_view rawValue(ChunkingStrategy strategy);
// The strategy of a raw value; nothing for any other text.
std::optional<ChunkingStrategy> chunkingStrategy(std::string_view rawValue);

// A stretch of audio to decode: sample indices at 16000 per second, end exclusive.
struct SeekClip {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const SeekClip&, const SeekClip&) = default;
};

// Built with designated initializers; a field left out takes the value written here, and
// detectLanguage left out is the opposite of usePrefillPrompt as given.
struct DecodingOptions {
    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language{}; // absent: not fixed
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    // Further tries of a window after the first, each one increment hotter; not negative.
    int temperatureFallbackCount = 5;
    int sampleLength = Constants::maxTokenContext; // most tokens decoded for one window
    int topK = 5;
    bool usePrefillPrompt = true;
    bool detectLanguage = !usePrefillPrompt;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    // Latest time (seconds) the first timestamp of a window may take.
    std::optional<float> maxInitialTimestamp{};
    std::optional<std::int64_t> maxWindowSeek{};
    // Start and end times (seconds) of the stretches to decode; see prepareSeekClips.
    std::vector<float> clipTimestamps{};
    // Seconds at the end of a clip left undecoded.
    float windowClipTime = 1.0f;
    std::optional<std::vector<int>> promptTokens{};
    std::optional<std::vector<int>> prefixTokens{};
    bool suppressBlank = false;
    std::vector<int> suppressTokens{};
    // An absent threshold switches its test off.
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    int concurrentWorkerCount = 16; // most transcriptions of a batch running at once
    std::optional<ChunkingStrategy> chunkingStrategy{};

    // The clip times as sample ranges over audio of contentFrames samples: an empty list is
    // [0], an odd list is completed with the end of the audio, and the times are taken two by
    // two. Every index is kept inside [0, contentFrames] (a time that is not a number counts
    // as 0), and a clip that ends before it starts becomes empty at its start, so no range
    // reaches outside the samples.
    std::vector<SeekClip> prepareSeekClips(std::int64_t contentFrames) const;

    friend bool operator==(const DecodingOptions&, const DecodingOptions&) = default;
};

// JSON forms. A task is {"transcribe":{}} or {"translate":{}}; reading one throws
// DecodingError "Invalid number of keys found, expected one." unless exactly one case is named.
// A chunking strategy is its raw value. The options are an object keyed by field name in field
// order, absent optionals left out; reading requires every key of a non-optional field (no
// defaults are derived) and throws DecodingError. Writing a number that is not finite throws
// EncodingError.
void to_json(Json& json, DecodingTask task);
void from_json(const Json& json, DecodingTask& task);
void to_json(Json& json, ChunkingStrategy strategy);
void readValue(const Json& json, ChunkingStrategy& strategy);
void to_json(Json& json, const DecodingOptions& options);
void from_json(const Json& json, DecodingOptions& options);

} // namespace Sonalet
