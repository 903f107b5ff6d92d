// Cutting audio longer than one model window into chunks at pauses before it is transcribed, and
// moving the chunks' results back to their place in the whole audio. Chunkers hold only values
// fixed at construction: one may serve any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "speech/audio/VoiceActivityDetector.h"
#include "speech/values/DecodingOptions.h"
#include "speech/values/TranscriptionResult.h"

namespace Sonalet {

// One cut of a long audio: its samples (16 kHz mono) and the index of its first sample in the
// whole audio.
struct AudioChunk {
    std::int64_t seekOffsetIndex = 0;
    std::vector<float> audioSamples{};

    friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

class AudioChunking {
public:
    virtual ~AudioChunking() = default;

    // The audio as chunks of at most about maxChunkLength samples, in order.
    virtual std::vector<AudioChunk>
    chunkAll(std::span<const float> audioArray, std::int64_t maxChunkLength,
             const std::optional<DecodingOptions>& decodeOptions) const = 0;

    // Moves the results of each chunk's outcome (outcome i belongs to chunk i) by the chunk's
    // start: segment seeks, times and word times, and the seek time set to the start in seconds.
    // The results are changed in place and returned flattened in chunk order; a failed outcome
    // is logged at debug level and adds nothing. Throws OndrelCore::ContractError, before
    // anything is changed, when there are more outcomes than chunks.
    std::vector<std::shared_ptr<TranscriptionResult>>
    updateSeekOffsetsForResults(const std::vector<TranscriptionOutcome>& chunkedResults,
                                const std::vector<AudioChunk>& audioChunks) const;
};

class VADAudioChunker : public AudioChunking {
public:
    // windowPadding: samples at the end of a clip that never start a chunk of their own; they
    // join the chunk before them. Without a detector the standard EnergyVAD is used. Throws
    // OndrelCore::ContractError for a negative padding.
    explicit VADAudioChunker(std::int64_t windowPadding = 16000,
                             std::shared_ptr<const VoiceActivityDetector> vad = nullptr);

    // Audio of at most maxChunkLength samples is one chunk. Longer audio is cut clip by clip
    // (the options' seek clips; the whole audio without options): each cut lies in the middle
    // of the longest pause in the second half of the next maxChunkLength samples, or at their
    // end when there is none, and the remainder of a clip joins the last chunk once it holds
    // windowPadding samples or fewer. Every sample of a clip lies in exactly one chunk; a clip
    // of windowPadding samples or fewer yields none. Throws OndrelCore::ContractError for a
    // maxChunkLength below 1 and WhisperError (audioProcessingFailed) for a clip starting past
    // the samples.
    std::vector<AudioChunk>
    chunkAll(std::span<const float> audioArray, std::int64_t maxChunkLength,
             const std::optional<DecodingOptions>& decodeOptions) const override;

private:
    // Where the chunk starting at seek ends when it is cut before the clip's end.
    std::int64_t cutAtPause(std::span<const float> audioArray, std::int64_t seek,
                            std::int64_t maxChunkLength) const;

    const std::int64_t windowPadding_;
    const std::shared_ptr<const VoiceActivityDetector> vad_;
};

} // namespace Sonalet
