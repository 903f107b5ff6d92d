/*
 * Turns per-frame voice decisions into sample ranges, times and the longest pause. A subclass
 * supplies voiceActivity; calculateActiveChunks joins its decisions into ranges,
 * calculateSeekTimestamps divides those by the sample rate, and voiceActivityClipTimestamps
 * flattens the result. These calls are virtual, so overriding an early step changes the later ones
 * too.
 */
#include "speech/audio/VoiceActivityDetector.h"

#include <algorithm>

#include "core/support/ContractError.h"

namespace Sonalet {

VoiceActivityDetector::VoiceActivityDetector(std::int64_t sampleRate,
                                             std::int64_t frameLengthSamples,
                                             std::int64_t frameOverlapSamples)
    : sampleRate(sampleRate), frameLengthSamples(frameLengthSamples),
      frameOverlapSamples(frameOverlapSamples) {
    // The fields are const, so this one check keeps the later divisions by the sample rate away
    // from zero for the detector's whole life.
    if (sampleRate <= 0 || frameLengthSamples <= 0 || frameOverlapSamples < 0)
        throw OndrelCore::ContractError(
            "A voice activity detector needs a positive sample rate and frame "
            "length and an overlap that is not negative");
}

std::vector<bool> VoiceActivityDetector::voiceActivity(std::span<const float>) const {
    throw OndrelCore::ContractError("`voiceActivity` must be implemented by subclass");
}

// Runs in the calling thread and returns when the work is done; a subclass that overrides
// voiceActivity alone is served here too.
std::vector<bool> VoiceActivityDetector::voiceActivityAsync(std::span<const float> samples) const {
    return voiceActivity(samples);
}

std::vector<VoiceActivityDetector::Range>
VoiceActivityDetector::calculateActiveChunks(std::span<const float> samples) const {
    const auto activity = voiceActivity(samples);
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<Range> chunks;
    bool previousIsVoice = false;
    for (std::size_t frame = 0; frame < activity.size(); ++frame) {
        if (activity[frame]) {
            // With frames of 1600 and 4000 samples, frame 2 starts at 3200 and its end is cut from
            // 4800 to 4000.
            const std::int64_t start =
                voiceActivityIndexToAudioSampleIndex(static_cast<std::int64_t>(frame));
            const std::int64_t end = std::min(start + frameLengthSamples, count);
            // A previous voice frame has already pushed a chunk, so back() exists here. Three
            // voice frames in that example grow one chunk to {0, 4000}.
            if (previousIsVoice)
                chunks.back().endIndex = end;
            else
                chunks.push_back({start, end});
        }
        previousIsVoice = activity[frame];
    }
    return chunks;
}

std::int64_t VoiceActivityDetector::voiceActivityIndexToAudioSampleIndex(std::int64_t index) const {
    return index * frameLengthSamples;
}

float VoiceActivityDetector::voiceActivityIndexToSeconds(std::int64_t index) const {
    return static_cast<float>(voiceActivityIndexToAudioSampleIndex(index)) /
           static_cast<float>(sampleRate);
}

std::optional<VoiceActivityDetector::Range>
VoiceActivityDetector::findLongestSilence(const std::vector<bool>& activity) const {
    std::optional<Range> longest;
    const auto count = static_cast<std::int64_t>(activity.size());
    // No step in the loop header: a voice frame moves start by one, a silent run moves it to the
    // run's end.
    for (std::int64_t start = 0; start < count;) {
        if (activity[start]) {
            ++start;
            continue;
        }
        std::int64_t end = start;
        while (end < count && !activity[end])
            ++end;
        // The strict comparison keeps the earlier of two equal runs: silent, silent, voice,
        // silent, silent gives {0, 2}.
        if (!longest || end - start > longest->endIndex - longest->startIndex)
            longest = Range{start, end};
        start = end;
    }
    return longest;
}

std::vector<float>
VoiceActivityDetector::voiceActivityClipTimestamps(std::span<const float> samples) const {
    std::vector<float> times;
    for (const auto& range : calculateSeekTimestamps(samples)) {
        times.push_back(range.startTime);
        times.push_back(range.endTime);
    }
    return times;
}

std::vector<VoiceActivityDetector::Range>
VoiceActivityDetector::calculateNonSilentSeekClips(std::span<const float> samples) const {
    return calculateActiveChunks(samples);
}

std::vector<VoiceActivityDetector::TimeRange>
VoiceActivityDetector::calculateSeekTimestamps(std::span<const float> samples) const {
    std::vector<TimeRange> times;
    for (const auto& chunk : calculateActiveChunks(samples))
        times.push_back({static_cast<float>(chunk.startIndex) / static_cast<float>(sampleRate),
                         static_cast<float>(chunk.endIndex) / static_cast<float>(sampleRate)});
    return times;
}

} // namespace Sonalet
