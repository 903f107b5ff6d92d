/*
 * Runs the loop that turns live capture into confirmed and provisional text. A start claims its
 * turn, asks for permission, begins capture and then repeats transcription passes on the calling
 * thread until isRecording goes false. Capture, decoding progress, the loop and a stop publish
 * what they change through one mutex-guarded state, whose changes go on to the state callback.
 * Each pass may move the confirmed end forward, and the next pass clips its audio there.
 * isRecording must be set before capture begins, because an early stop is noticed through that
 * flag.
 */
#include "speech/AudioStreamTranscriber.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "core/support/CancellationError.h"
#include "core/support/Logging.h"
#include "speech/audio/AudioProcessor.h"
#include "speech/inference/TextUtilities.h"
#include "speech/values/WhisperError.h"

namespace Sonalet {

using OndrelCore::Logging;

// The callback runs with the mutex released, so it may read or assign the state itself. A nested
// assign finds delivering_ set, queues its change and returns; the outer loop delivers it
// afterwards.
class AudioStreamTranscriber::Store {
public:
    explicit Store(StateChangeCallback callback) : callback_(std::move(callback)) {}

    State get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

    // Applies the change as one assignment, then hands it to the callback; whoever finds no
    // delivery running delivers every pending assignment, so the callback hears them in order.
    template <typename Change>
    void assign(Change&& change) {
        std::unique_lock lock(mutex_);
        State old = state_;
        change(state_);
        if (!callback_)
            return;
        // Both snapshots are copies, so a change made while this entry waits does not alter what
        // it reports.
        pending_.emplace_back(std::move(old), state_);
        if (delivering_)
            return;
        delivering_ = true;
        while (!pending_.empty()) {
            // The entry leaves the queue before the lock is released, since other threads may
            // append to pending_ during the callback.
            auto [before, after] = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            callback_(before, after);
            lock.lock();
        }
        delivering_ = false;
    }

    // Claims the start: false while another start is starting or recording.
    bool claimStart() {
        std::lock_guard lock(mutex_);
        if (starting_ || state_.isRecording)
            return false;
        starting_ = true;
        return true;
    }
    // After a successful start this comes once isRecording is set, so the handover between the two
    // flags leaves no gap for a second claim.
    void endStart() {
        std::lock_guard lock(mutex_);
        starting_ = false;
    }

private:
    mutable std::mutex mutex_;
    State state_;
    bool starting_ = false;
    bool delivering_ = false;
    std::deque<std::pair<State, State>> pending_;
    const StateChangeCallback callback_;
};

// The task receives audioProcessor as a plain copy and only the later audioProcessor_ initializer
// moves it. This relies on transcribeTask_ being declared before audioProcessor_ in the class.
AudioStreamTranscriber::AudioStreamTranscriber(
    std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<WhisperTokenizer> tokenizer, std::shared_ptr<AudioProcessing> audioProcessor,
    DecodingOptions decodingOptions, int requiredSegmentsForConfirmation, float silenceThreshold,
    int compressionCheckWindow, bool useVAD, StateChangeCallback stateChangeCallback,
    PermissionRequest requestRecordPermission)
    : store_(std::make_shared<Store>(std::move(stateChangeCallback))),
      requiredSegmentsForConfirmation_(requiredSegmentsForConfirmation), useVAD_(useVAD),
      silenceThreshold_(silenceThreshold), compressionCheckWindow_(compressionCheckWindow),
      transcribeTask_(std::make_unique<TranscribeTask>(
          TranscriptionTimings{}, std::make_shared<OndrelCore::Progress>(), audioProcessor,
          std::move(audioEncoder), std::move(featureExtractor), std::move(segmentSeeker),
          std::move(textDecoder), std::move(tokenizer))),
      audioProcessor_(std::move(audioProcessor)), decodingOptions_(std::move(decodingOptions)),
      requestRecordPermission_(std::move(requestRecordPermission)) {}

// The question is asked when the returned function runs, at each start, not when the transcriber
// is built.
AudioStreamTranscriber::PermissionRequest AudioStreamTranscriber::defaultPermission() {
    return [] { return AudioProcessor::requestRecordPermission(); };
}

AudioStreamTranscriber::State AudioStreamTranscriber::state() const {
    return store_->get();
}

void AudioStreamTranscriber::startStreamTranscription(std::stop_token stopToken) {
    if (!store_->claimStart())
        return;
    try {
        if (!requestRecordPermission_()) {
            Logging::error("Microphone access was not granted.");
            throw WhisperError::microphoneUnavailable("Microphone access was not granted.");
        }
        // A new capture starts with an empty sample store: nothing of the old one counts.
        store_->assign([](State& state) {
            state.isRecording = true;
            state.lastBufferSize = 0;
            state.lastConfirmedSegmentEndSeconds = 0;
        });
    } catch (...) {
        // Without giving the claim back, a refused permission would make every later start return
        // at once.
        store_->endStart();
        throw;
    }
    store_->endStart();

    // Capture gets weak pointers, so its callback keeps neither the state nor the processor alive
    // and does nothing once either is gone.
    std::weak_ptr<Store> weakStore = store_;
    std::weak_ptr<AudioProcessing> weakProcessor = audioProcessor_;
    try {
        audioProcessor_->startRecordingLive(
            std::nullopt, [weakStore, weakProcessor](const std::vector<float>&) {
                const auto store = weakStore.lock();
                const auto processor = weakProcessor.lock();
                if (!store || !processor)
                    return;
                auto energy = processor->relativeEnergy();
                store->assign([&](State& state) { state.bufferEnergy = std::move(energy); });
            });
    } catch (...) {
        // Nothing records: the next start may try again.
        store_->assign([](State& state) { state.isRecording = false; });
        throw;
    }
    // A stop that came while capture was starting found nothing to stop yet.
    if (!store_->get().isRecording)
        audioProcessor_->stopRecording();
    Logging::info("Realtime transcription has started");

    // The flag is read between passes only, so a stop takes effect after the current pass has
    // stored its segments.
    while (store_->get().isRecording) {
        try {
            OndrelCore::checkCancellation(stopToken);
            transcribeCurrentBuffer(stopToken);
        } catch (const std::exception& error) {
            Logging::error("Error: " + std::string(error.what()));
            throw;
        }
    }
}

void AudioStreamTranscriber::stopStreamTranscription() {
    // The flag goes down before capture is stopped. If stopRecording runs before a concurrent
    // start has begun capture, that start still finds the flag cleared and stops capture itself.
    store_->assign([](State& state) { state.isRecording = false; });
    audioProcessor_->stopRecording();
    Logging::info("Realtime transcription has ended");
}

// Used on both paths that skip a pass. The placeholder is assigned only over an empty text, so
// repeated waits do not flood the callback, and the sleep keeps the loop from spinning.
void AudioStreamTranscriber::waitForSpeech() {
    if (store_->get().currentText.empty())
        store_->assign([](State& state) { state.currentText = "Waiting for speech..."; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void AudioStreamTranscriber::transcribeCurrentBuffer(const std::stop_token& stopToken) {
    const auto samples = audioProcessor_->audioSamples();
    const auto sampleCount = std::int64_t(samples.size());
    // Only audio since the last pass counts: with two seconds at that pass and three and a half
    // now, newSeconds is 1.5 and the pass goes on. Exactly 1.0 still waits.
    const float newSeconds =
        float(sampleCount - store_->get().lastBufferSize) / float(TranscribeTask::sampleRate);
    if (newSeconds <= 1.0f) {
        waitForSpeech();
        return;
    }
    // A silent stretch returns before lastBufferSize is updated, so it stays part of the new audio
    // and the next check covers a longer stretch.
    if (useVAD_ && !AudioProcessor::isVoiceDetected(audioProcessor_->relativeEnergy(), newSeconds,
                                                    silenceThreshold_)) {
        Logging::debug("No voice detected, skipping transcribe");
        waitForSpeech();
        return;
    }
    // Stored before the pass, from the same copy the pass reads, so audio captured during a long
    // pass counts as new for the next one.
    store_->assign([&](State& state) { state.lastBufferSize = sampleCount; });

    const auto result = transcribeAudioSamples(samples, stopToken);
    store_->assign([](State& state) { state.currentText.clear(); });
    store_->assign([](State& state) { state.unconfirmedText.clear(); });

    const auto& segments = result->segments();
    const auto required = std::size_t(std::max(requiredSegmentsForConfirmation_, 0));
    if (segments.size() <= required) {
        store_->assign([&](State& state) { state.unconfirmedSegments = segments; });
        return;
    }
    // With 5 segments and 2 required, the split falls after the third: three can be confirmed and
    // two stay provisional. The check above guarantees that confirmable is not empty.
    const auto split = segments.begin() + std::ptrdiff_t(segments.size() - required);
    const std::vector<TranscriptionSegment> confirmable(segments.begin(), split);
    const std::vector<TranscriptionSegment> remaining(split, segments.end());
    // The confirmed end moves only forward; a pass that ends no later leaves the confirmed list
    // alone and just replaces the provisional segments.
    if (confirmable.back().end > store_->get().lastConfirmedSegmentEndSeconds) {
        store_->assign(
            [&](State& state) { state.lastConfirmedSegmentEndSeconds = confirmable.back().end; });
        const auto confirmed = store_->get().confirmedSegments;
        // An empty search result means that this exact run of segments is not in the confirmed
        // list yet, so the same run is not appended twice.
        if (std::ranges::search(confirmed, confirmable).empty())
            store_->assign([&](State& state) {
                state.confirmedSegments.insert(state.confirmedSegments.end(), confirmable.begin(),
                                               confirmable.end());
            });
    }
    store_->assign([&](State& state) { state.unconfirmedSegments = remaining; });
}

std::shared_ptr<TranscriptionResult>
AudioStreamTranscriber::transcribeAudioSamples(const std::vector<float>& samples,
                                               const std::stop_token& stopToken) {
    auto options = decodingOptions_;
    options.clipTimestamps = {store_->get().lastConfirmedSegmentEndSeconds};
    std::weak_ptr<Store> weakStore = store_;
    const int window = compressionCheckWindow_;
    // Everything is captured by value or weakly, so the callback does not depend on this object.
    // Without a store it skips the state update but still judges whether to stop.
    const auto onProgress = [weakStore, options, window](const TranscriptionProgress& progress) {
        if (const auto store = weakStore.lock()) {
            // A shorter text starts a new window, or the same window again after a fallback,
            // whose text was dropped.
            const int fallbacks = int(progress.timings.totalDecodingFallbacks);
            bool retried = false;
            // The change runs before assign returns, so retried can be read right after it, and
            // the log call happens outside the lock.
            store->assign([&](State& state) {
                if (progress.text.size() < state.currentText.size()) {
                    // When an 11-character text is followed by one of 3, an unchanged fallback
                    // count means a new window and the old text is kept; a count going from 0 to 1
                    // means a retry and it is dropped.
                    retried = fallbacks != state.currentFallbacks;
                    if (!retried)
                        state.unconfirmedText.push_back(state.currentText);
                }
                state.currentText = progress.text;
                state.currentFallbacks = fallbacks;
            });
            if (retried)
                Logging::info("Fallback occured: " + std::to_string(fallbacks));
        }
        return shouldStopEarly(progress, options, window);
    };
    return transcribeTask_->run(samples, options, onProgress, stopToken);
}

std::optional<bool> AudioStreamTranscriber::shouldStopEarly(const TranscriptionProgress& progress,
                                                            const DecodingOptions& options,
                                                            int compressionCheckWindow) {
    const auto window = std::size_t(std::max(compressionCheckWindow, 0));
    // With a window of 60 and 75 tokens, the last 60 are tested; with 60 or fewer there is no test
    // yet. A negative window counts as 0.
    if (options.compressionRatioThreshold && progress.tokens.size() > window) {
        const std::span<const int> last(progress.tokens.end() - std::ptrdiff_t(window),
                                        progress.tokens.end());
        if (TextUtilities::compressionRatio(last) > *options.compressionRatioThreshold)
            return false;
    }
    if (progress.avgLogprob && options.logProbThreshold &&
        *progress.avgLogprob < *options.logProbThreshold)
        return false;
    return std::nullopt;
}

} // namespace Sonalet
