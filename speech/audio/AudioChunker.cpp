/*
 * Long audio is cut into chunks that end in a pause where one is found, and the chunks' results
 * are later moved back onto the time line of the whole audio. chunkAll walks the clips of the
 * decoding options, asks cutAtPause for a cut while more than one window remains, and records each
 * chunk's start sample. updateSeekOffsetsForResults pairs outcomes with chunks by index and turns
 * that start into seconds, so both lists must keep the same order.
 */
#include "speech/audio/AudioChunker.h"

#include <algorithm>
#include <exception>
#include <string>

#include "core/support/ContractError.h"
#include "core/support/FoundationExtensions.h"
#include "core/support/Logging.h"
#include "speech/audio/EnergyVAD.h"
#include "speech/inference/TranscriptionUtilities.h"
#include "speech/values/WhisperError.h"

namespace Sonalet {
namespace {

using OndrelCore::Logging;

constexpr float samplesPerSecond = 16000.0f;

std::string seconds(std::int64_t sample) {
    return OndrelCore::formatted(
        "%.2f", static_cast<double>(static_cast<float>(sample) / samplesPerSecond));
}

} // namespace

std::vector<std::shared_ptr<TranscriptionResult>>
AudioChunking::updateSeekOffsetsForResults(const std::vector<TranscriptionOutcome>& chunkedResults,
                                           const std::vector<AudioChunk>& audioChunks) const {
    // Fewer outcomes than chunks are accepted; the chunks left over add nothing to the merged
    // list.
    if (chunkedResults.size() > audioChunks.size())
        throw OndrelCore::ContractError(std::to_string(chunkedResults.size()) +
                                        " chunk outcomes cannot be placed with " +
                                        std::to_string(audioChunks.size()) + " chunks");
    std::vector<std::shared_ptr<TranscriptionResult>> merged;
    for (std::size_t i = 0; i < chunkedResults.size(); ++i) {
        if (const auto* error = std::get_if<std::exception_ptr>(&chunkedResults[i])) {
            // A failed chunk is only logged and leaves a gap; later chunks keep their own offsets
            // because the index still advances.
            Logging::debug("Error transcribing chunk " + std::to_string(i) + ": " +
                           OndrelCore::descriptionOf(*error));
            continue;
        }
        // A chunk that starts at sample 480000 gives an offset of 30 seconds.
        const float offset = static_cast<float>(audioChunks[i].seekOffsetIndex) / samplesPerSecond;
        // The results are changed in place, so the caller's outcomes and the merged list share the
        // same shifted objects.
        for (const auto& result : std::get<0>(chunkedResults[i])) {
            result->modifySegments([offset](std::vector<TranscriptionSegment>& segments) {
                for (auto& segment : segments)
                    segment = TranscriptionUtilities::updateSegmentTimings(segment, offset);
            });
            result->setSeekTime(offset);
            merged.push_back(result);
        }
    }
    return merged;
}

VADAudioChunker::VADAudioChunker(std::int64_t windowPadding,
                                 std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding_(windowPadding),
      vad_(vad ? std::move(vad) : std::make_shared<const EnergyVAD>()) {
    // With a negative padding the limit in chunkAll would lie past the clip's end, and its loop
    // would not stop on reaching that end.
    if (windowPadding < 0)
        throw OndrelCore::ContractError("A chunker's window padding cannot be negative, not " +
                                        std::to_string(windowPadding));
}

std::vector<AudioChunk>
VADAudioChunker::chunkAll(std::span<const float> audioArray, std::int64_t maxChunkLength,
                          const std::optional<DecodingOptions>& decodeOptions) const {
    if (maxChunkLength < 1)
        throw OndrelCore::ContractError(
            "Chunks need a maximum length of at least one sample, not " +
            std::to_string(maxChunkLength));
    const auto count = static_cast<std::int64_t>(audioArray.size());
    // Audio that fits in one chunk is returned whole without consulting the clips; empty audio
    // gives one empty chunk.
    if (maxChunkLength >= count)
        return {AudioChunk{0, {audioArray.begin(), audioArray.end()}}};

    std::vector<AudioChunk> chunks;
    for (const auto& clip : decodeOptions.value_or(DecodingOptions()).prepareSeekClips(count)) {
        // A clip no longer than the padding gives no chunk. With a padding of 16000 and a clip
        // ending at 100000 the limit is 84000, so a cut at 90000 is moved to 100000.
        const std::int64_t limit = clip.end - windowPadding_;
        for (std::int64_t seek = clip.start; seek < limit;) {
            if (seek >= count)
                throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
            std::int64_t cut = seek + maxChunkLength >= clip.end
                                   ? clip.end
                                   : cutAtPause(audioArray, seek, maxChunkLength);
            // A remainder too short to start a chunk of its own joins this one.
            if (cut >= limit)
                cut = clip.end;
            Logging::debug("Found chunk from " + seconds(seek) + " to " + seconds(cut));
            // The range excludes the sample at the cut, where the next chunk starts, so chunks of
            // one clip neither overlap nor leave a gap.
            chunks.push_back({seek, {audioArray.begin() + seek, audioArray.begin() + cut}});
            seek = cut;
        }
    }
    return chunks;
}

std::int64_t VADAudioChunker::cutAtPause(std::span<const float> audioArray, std::int64_t seek,
                                         std::int64_t maxChunkLength) const {
    const std::int64_t windowEnd =
        std::min(seek + maxChunkLength, static_cast<std::int64_t>(audioArray.size()));
    // Only the second half of the window is searched, which keeps a chunk cut at a pause from
    // being shorter than about half a window.
    const std::int64_t searchStart = seek + (windowEnd - seek) / 2;
    const auto region = audioArray.subspan(static_cast<std::size_t>(searchStart),
                                           static_cast<std::size_t>(windowEnd - searchStart));
    const auto activity = vad_->voiceActivity(region);
    const auto frameLength = static_cast<std::size_t>(vad_->frameLengthSamples);
    // The bound is the region's length in frames, rounded up for a partial last frame; with more
    // frames than that, a pause could lie beyond the window.
    if (activity.size() > (region.size() + frameLength - 1) / frameLength)
        throw OndrelCore::ContractError("The detector gave " + std::to_string(activity.size()) +
                                        " frames for " + std::to_string(region.size()) +
                                        " samples");
    const auto pause = vad_->findLongestSilence(activity);
    if (!pause)
        return windowEnd;
    // Frames count from searchStart, not from the start of the audio. With searchStart 240000,
    // frames of 1600 samples and a pause from frame 40 to 50, the middle is frame 45 and the cut
    // falls at 240000 + 72000 = 312000.
    const std::int64_t middleFrame = pause->startIndex + (pause->endIndex - pause->startIndex) / 2;
    const std::int64_t cut = searchStart + middleFrame * vad_->frameLengthSamples;
    // A pause at the very start of a one-sample window would not move on: cut after it.
    return cut > seek ? cut : windowEnd;
}

} // namespace Sonalet
