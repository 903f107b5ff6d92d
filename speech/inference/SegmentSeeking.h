// The segment seeker of the speech pipeline: cuts a decoded window into timed segments, says
// where the next window starts, and times the words of the segments. Pipelines may bring their
// own implementation; it must allow calls from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "speech/values/DecodingOptions.h"
#include "speech/values/DecodingResult.h"
#include "speech/values/TranscriptionSegment.h"
#include "speech/values/TranscriptionTimings.h"

namespace Sonalet {

class WhisperTokenizer;

class SegmentSeeking {
public:
    virtual ~SegmentSeeking() = default;

    // The next seek (a sample index of the whole audio) and the window's segments, their ids
    // continuing from allSegmentsCount; no segments when the window was silence. currentSeek
    // and segmentSize place the window in samples; timeToken is the id of the 0.00 s timestamp
    // token and specialToken the first special-token id.
    virtual std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>
    findSeekPointAndSegments(const DecodingResult& decodingResult, const DecodingOptions& options,
                             std::int64_t allSegmentsCount, std::int64_t currentSeek,
                             std::int64_t segmentSize, std::int64_t sampleRate,
                             std::int64_t timeToken, std::int64_t specialToken,
                             const WhisperTokenizer& tokenizer) = 0;

    // The segments with their word timings, from the window's alignment weights (one row per
    // token of the segments laid end to end). lastSpeechTimestamp is where the last known speech
    // ended, in seconds of the whole audio. Throws on alignment weights that do not fit.
    virtual std::optional<std::vector<TranscriptionSegment>>
    addWordTimestamps(const std::vector<TranscriptionSegment>& segments,
                      const ML::MLMultiArray& alignmentWeights, const WhisperTokenizer& tokenizer,
                      std::int64_t seek, std::int64_t segmentSize,
                      std::string_view prependPunctuations, std::string_view appendPunctuations,
                      float lastSpeechTimestamp, const DecodingOptions& options,
                      const TranscriptionTimings& timings) = 0;
};

} // namespace Sonalet
