// Transcribes live capture continuously: whenever more than a second of new audio has arrived,
// the whole capture is transcribed again from the end of the last confirmed segment; all but the
// last few segments of a pass are confirmed. Start blocks its thread for as long as the loop
// runs; stop and the state callback may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/audio/AudioProcessing.h"
#include "speech/inference/AudioEncoding.h"
#include "speech/inference/FeatureExtracting.h"
#include "speech/inference/SegmentSeeking.h"
#include "speech/inference/TextDecoding.h"
#include "speech/inference/TranscribeTask.h"
#include "speech/values/DecodingOptions.h"
#include "speech/values/TranscriptionResult.h"
#include "speech/values/TranscriptionSegment.h"
#include "speech/values/TranscriptionTimings.h"
#include "speech/values/WhisperTokenizer.h"

namespace Sonalet {

class AudioStreamTranscriber {
public:
    struct State {
        bool isRecording = false;
        int currentFallbacks = 0;
        std::int64_t lastBufferSize = 0; // captured samples when the last pass started
        float lastConfirmedSegmentEndSeconds = 0;
        std::vector<float> bufferEnergy;
        std::string currentText; // of the window being decoded now
        std::vector<TranscriptionSegment> confirmedSegments;
        std::vector<TranscriptionSegment> unconfirmedSegments;
        std::vector<std::string> unconfirmedText; // earlier windows of the pass in progress
    };

    // Hears every assignment of the state, changed or not, one at a time and in order, outside
    // the transcriber's lock.
    using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;
    // Whether live capture may record; the standard asks the sound server.
    using PermissionRequest = std::function<bool()>;

    // The stages must come with their models loaded; audioProcessor both captures and fits.
    AudioStreamTranscriber(std::shared_ptr<AudioEncoding> audioEncoder,
                           std::shared_ptr<FeatureExtracting> featureExtractor,
                           std::shared_ptr<SegmentSeeking> segmentSeeker,
                           std::shared_ptr<TextDecoding> textDecoder,
                           std::shared_ptr<WhisperTokenizer> tokenizer,
                           std::shared_ptr<AudioProcessing> audioProcessor,
                           DecodingOptions decodingOptions, int requiredSegmentsForConfirmation,
                           float silenceThreshold, int compressionCheckWindow, bool useVAD,
                           StateChangeCallback stateChangeCallback,
                           PermissionRequest requestRecordPermission = defaultPermission());
    AudioStreamTranscriber(const AudioStreamTranscriber&) = delete;
    AudioStreamTranscriber& operator=(const AudioStreamTranscriber&) = delete;

    // Starts capture on the default input and runs passes until stopped. Returns at once while
    // another start is starting or recording. Throws WhisperError microphoneUnavailable when
    // permission is refused, capture's own error when it fails to start (recording is then off
    // again), and a failed pass's error (CancellationError once the token is stopped).
    void startStreamTranscription(std::stop_token stopToken = {});
    // Ends recording; a pass in progress finishes and updates the state first.
    void stopStreamTranscription();
    State state() const;

    // Stop the window (false) when its last compressionCheckWindow tokens compress above the
    // options' threshold (no threshold: no such test) or its average log-probability is below
    // the options' threshold; otherwise nothing. Never true.
    static std::optional<bool> shouldStopEarly(const TranscriptionProgress& progress,
                                               const DecodingOptions& options,
                                               int compressionCheckWindow);

    static PermissionRequest defaultPermission();

private:
    // The state and its delivery to the callback, shared with capture and progress callbacks
    // that may outlive the transcriber.
    class Store;

    void transcribeCurrentBuffer(const std::stop_token& stopToken);
    std::shared_ptr<TranscriptionResult> transcribeAudioSamples(const std::vector<float>& samples,
                                                                const std::stop_token& stopToken);
    void waitForSpeech();

    std::shared_ptr<Store> store_;
    int requiredSegmentsForConfirmation_;
    bool useVAD_;
    float silenceThreshold_;
    int compressionCheckWindow_;
    std::unique_ptr<TranscribeTask> transcribeTask_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    DecodingOptions decodingOptions_;
    PermissionRequest requestRecordPermission_;
};

} // namespace Sonalet
