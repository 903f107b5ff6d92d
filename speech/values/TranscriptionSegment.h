// The values a transcription is delivered in: segments of text with their times, tokens and
// quality measures, and the words of a segment with their own times. Plain values with equality,
// hashing and a JSON form; copies may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speech/values/JSONCoding.h"

namespace Sonalet {

struct WordTiming {
    std::string word{};
    std::vector<int> tokens{};
    float start = 0; // seconds from the start of the audio
    float end = 0;
    // The exponential of the mean log-probability of the word's tokens.
    float probability = 0;

    float duration() const { return end - start; }

    friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

struct TranscriptionSegment {
    // Running number in the transcription: segments of earlier windows plus the index in its own.
    std::int64_t id = 0;
    // First sample (16 kHz) of the window that produced the segment.
    std::int64_t seek = 0;
    float start = 0; // seconds from the start of the audio
    float end = 0;
    std::string text{};
    std::vector<int> tokens{};
    // One map per token, from token id to that token's log-probability.
    std::vector<std::map<int, float>> tokenLogProbs{};
    // Measures of the decoding that produced the segment, shared by the segments of a window.
    float temperature = 0;
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    // Present once word timestamps have been computed.
    std::optional<std::vector<WordTiming>> words{};

    float duration() const { return end - start; }

    friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

// Receives each window's final segments, from any thread. An empty function is no callback.
using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

// JSON forms: keys are the field names in field order; "words" is left out when absent.
void to_json(Json& json, const WordTiming& word);
void from_json(const Json& json, WordTiming& word);
void to_json(Json& json, const TranscriptionSegment& segment);
void from_json(const Json& json, TranscriptionSegment& segment);

} // namespace Sonalet

template <>
struct std::hash<Sonalet::WordTiming> {
    std::size_t operator()(const Sonalet::WordTiming& word) const noexcept;
};

template <>
struct std::hash<Sonalet::TranscriptionSegment> {
    std::size_t operator()(const Sonalet::TranscriptionSegment& segment) const noexcept;
};
