// The frame-wise voice-activity detectors that cut long audio at pauses. The base class holds
// the framing and the operations built on per-frame decisions; a detector subclass supplies the
// decisions (voiceActivity). Detectors are immutable: use one from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Sonalet {

class VoiceActivityDetector {
public:
    // A stretch of samples or frames, end exclusive.
    struct Range {
        std::int64_t startIndex = 0;
        std::int64_t endIndex = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };
    // A stretch of audio in seconds.
    struct TimeRange {
        float startTime = 0;
        float endTime = 0;
        friend bool operator==(const TimeRange&, const TimeRange&) = default;
    };

    const std::int64_t sampleRate;          // samples per second of the judged audio
    const std::int64_t frameLengthSamples;  // samples per decision frame
    const std::int64_t frameOverlapSamples; // samples a frame reaches into the next when measured

    // Throws OndrelCore::ContractError unless the rate and the frame length are positive and the
    // overlap is not negative.
    VoiceActivityDetector(std::int64_t sampleRate, std::int64_t frameLengthSamples,
                          std::int64_t frameOverlapSamples = 0);
    virtual ~VoiceActivityDetector() = default;

    // One decision per frame, true for voice; frames start every frameLengthSamples samples.
    // The base class has no detection of its own and throws OndrelCore::ContractError.
    virtual std::vector<bool> voiceActivity(std::span<const float> samples) const;
    // voiceActivity, for callers that may run it apart; the same result.
    virtual std::vector<bool> voiceActivityAsync(std::span<const float> samples) const;
    // The sample ranges of consecutive voice frames, the last cut at the end of the samples.
    virtual std::vector<Range> calculateActiveChunks(std::span<const float> samples) const;
    virtual std::int64_t voiceActivityIndexToAudioSampleIndex(std::int64_t index) const;
    virtual float voiceActivityIndexToSeconds(std::int64_t index) const;
    // The first of the longest runs of non-voice frames; nothing when every frame is voice.
    virtual std::optional<Range> findLongestSilence(const std::vector<bool>& activity) const;
    // The active chunks as clip times: start and end seconds of each, laid end to end.
    virtual std::vector<float> voiceActivityClipTimestamps(std::span<const float> samples) const;
    // The active chunks as sample ranges.
    virtual std::vector<Range> calculateNonSilentSeekClips(std::span<const float> samples) const;
    // The active chunks in seconds.
    virtual std::vector<TimeRange> calculateSeekTimestamps(std::span<const float> samples) const;
};

} // namespace Sonalet
