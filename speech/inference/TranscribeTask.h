// One transcription of 16 kHz mono samples: walks them window by window through the pipeline's
// stages (fitting, log-mel, encoding, decoding with temperature fallback, segments, word timings)
// and builds one TranscriptionResult. run blocks the calling thread, one run of a task at a time;
// the window hooks and the segment callback run on that thread, the progress callback on the
// decoder's threads, and the progress object may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/support/Progress.h"
#include "platform/sys/Signposts.h"
#include "speech/audio/AudioProcessing.h"
#include "speech/inference/AudioEncoding.h"
#include "speech/inference/FeatureExtracting.h"
#include "speech/inference/SegmentSeeking.h"
#include "speech/inference/TextDecoding.h"
#include "speech/values/DecodingOptions.h"
#include "speech/values/DecodingResult.h"
#include "speech/values/LogCategories.h"
#include "speech/values/TranscriptionResult.h"
#include "speech/values/TranscriptionSegment.h"
#include "speech/values/TranscriptionTimings.h"
#include "speech/values/WhisperTokenizer.h"

namespace Sonalet {

class TranscribeTask {
public:
    // Samples per second of the audio a task reads.
    static constexpr std::int64_t sampleRate = 16000;

    // currentTimings is where the task's counters start; they only grow from there, over every
    // run. No progress: a new one; no audio processor: a new AudioProcessor. The signposter
    // receives the "TranscribeAudio" and "Decode" intervals. Nothing is loaded or checked.
    TranscribeTask(
        TranscriptionTimings currentTimings, std::shared_ptr<OndrelCore::Progress> progress,
        std::shared_ptr<AudioProcessing> audioProcessor,
        std::shared_ptr<AudioEncoding> audioEncoder,
        std::shared_ptr<FeatureExtracting> featureExtractor,
        std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
        std::shared_ptr<WhisperTokenizer> tokenizer,
        const Platform::Signposter& signposter = LogCategories::TranscribeTask::signposter());
    virtual ~TranscribeTask() = default;
    TranscribeTask(const TranscribeTask&) = delete;
    TranscribeTask& operator=(const TranscribeTask&) = delete;

    virtual std::shared_ptr<WhisperTokenizer> tokenizer() const { return tokenizer_; }
    // Hears each window's final segments; set it between runs.
    virtual SegmentDiscoveryCallback segmentDiscoveryCallback() const {
        return segmentDiscoveryCallback_;
    }
    virtual void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
        segmentDiscoveryCallback_ = std::move(callback);
    }

    // Called for every window with its fitted samples, its first sample and its real sample
    // count, before the features are made. Does nothing here.
    virtual void windowPreprocess(const AudioProcessorOutputType& audio, std::int64_t seek,
                                  std::int64_t segmentSize);
    // Called for every window that has segments; what it returns is what the task reports,
    // keeps and counts. Gives the segments unchanged here.
    virtual std::vector<TranscriptionSegment>
    windowPostProcess(std::int64_t seek, std::int64_t segmentSize,
                      std::vector<TranscriptionSegment> originalSegments);

    // Transcribes the samples (no options: the defaults). Windows run while more than
    // windowClipTime seconds of a clip remain; each starts where the seeker places it, always
    // after the previous one and never past maxWindowSeek samples after it, and none reads past
    // its clip or the samples. callback hears the decoder's progress with the window id and the
    // fallback count at the start of the attempt it belongs to.
    // Throws WhisperError (a windowClipTime or segment end that gives no sample index, a
    // maxWindowSeek below 1, "Decoding failed" for a negative temperatureFallbackCount), the
    // stages' errors unchanged, and CancellationError when the token is stopped: at the next
    // decoder step or stage boundary, before any later segment callback or progress report. A
    // failed run returns nothing; counters and progress keep what was added.
    virtual std::shared_ptr<TranscriptionResult>
    run(const std::vector<float>& audioArray,
        const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
        const TranscriptionProgressCallback& callback = {}, std::stop_token stopToken = {});

    // The result of a run: the text of the tokens below specialTokenBegin with spaces and tabs
    // trimmed at both ends, the segments, the language ("en" when none) and the timings.
    virtual std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(
        const std::vector<int>& tokens, std::vector<TranscriptionSegment> segments,
        const std::optional<std::string>& language, const TranscriptionTimings& timings) const;

private:
    // Decodes one encoded window at each temperature of the ladder until an attempt needs no
    // fallback; after the last one the window keeps the last attempt. May replace the inputs
    // (a fresh prompt after a detected language) and sets the detected language.
    DecodingResult decodeWithFallback(const AudioEncoderOutputType& encoderSegment,
                                      const DecodingOptions& decodingOptions,
                                      std::shared_ptr<DecodingInputsType>& decoderInputs,
                                      std::optional<std::string>& detectedLanguage,
                                      const TranscriptionProgressCallback& callback,
                                      const std::stop_token& stopToken);

    TranscriptionTimings timings_;
    std::shared_ptr<OndrelCore::Progress> progress_;
    std::shared_ptr<AudioEncoding> audioEncoder_;
    std::shared_ptr<FeatureExtracting> featureExtractor_;
    std::shared_ptr<SegmentSeeking> segmentSeeker_;
    std::shared_ptr<TextDecoding> textDecoder_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    std::shared_ptr<WhisperTokenizer> tokenizer_;
    SegmentDiscoveryCallback segmentDiscoveryCallback_;
    const Platform::Signposter& signposter_;
    // Windows with segments decoded by this task so far: the next window's id.
    std::int64_t windowsWithSegments_ = 0;
};

} // namespace Sonalet
