/*
 * Turns an array of samples into one transcription by sliding a window over each requested clip.
 * The main loop hands every window in turn to the audio processor, feature extractor, encoder,
 * decoder and segment seeker, and the seeker's answer decides where the next window starts.
 * Decoding a window may take several attempts at rising temperatures, and an attempt can replace
 * the shared decoder inputs and the detected language, which later windows then see. Tokens and
 * segments pile up in the loop and are turned into the final text only once all clips are done.
 * Timings, progress and the window counter live in the task, so they carry over from window to
 * window and from run to run.
 */
#include "speech/inference/TranscribeTask.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/support/CancellationError.h"
#include "core/support/Logging.h"
#include "speech/audio/AudioProcessor.h"
#include "speech/inference/TokenSampler.h"
#include "speech/values/Constants.h"
#include "speech/values/WhisperError.h"

namespace Sonalet {

namespace {

using Clock = std::chrono::steady_clock;
using OndrelCore::Logging;

// The steady clock never steps back, so a change of the system time cannot give a negative or
// inflated duration.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A signpost interval open for the lifetime of the object, closed on every way out.
class Interval {
public:
    // Only a view of the name and a reference to the signposter are kept, so both must outlive the
    // interval; the callers here pass string literals and the task's own signposter.
    Interval(std::string_view name, const Platform::Signposter& signposter)
        : name_(name), signposter_(signposter),
          state_(LogCategories::beginSignpost(name, signposter)) {}
    ~Interval() { LogCategories::endSignpost(name_, state_, signposter_); }
    // A copy would end the same signpost a second time from its own destructor.
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;

private:
    std::string_view name_;
    const Platform::Signposter& signposter_;
    Platform::SignpostIntervalState state_;
};

std::string fixed2(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// Three significant digits, as word times are logged.
std::string significant3(float value) {
    const double magnitude = std::fabs(static_cast<double>(value));
    // Counts the digits before the decimal point, and the rest of the three go after it: 12.345
    // has 2, so one decimal is printed and the text is "12.3"; 1234 has 4, and the max below keeps
    // the precision at 0. Values under 1 count as one digit and get two decimals, so 0.5 is
    // "0.50". This branch also keeps log10 away from zero.
    const int integerDigits =
        magnitude >= 1 ? static_cast<int>(std::floor(std::log10(magnitude))) + 1 : 1;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", std::max(0, 3 - integerDigits),
                  static_cast<double>(value));
    return buffer;
}

// The shortest decimal that reads back as the same half-precision value, with at least one
// fraction digit: 0.19995 is "0.2".
std::string halfText(_Float16 value) {
    const auto wide = static_cast<double>(value);
    if (!std::isfinite(wide))
        return OndrelCore::floatText(wide, true);
    char buffer[64];
    double shortest = wide;
    // Tries 1, 2, 3 and more significant digits until the text rounds back to the same half. The
    // half nearest 0.2 is 0.199951171875; one digit gives 2e-01, which rounds to that half again,
    // so the search stops at once. Precision 16 means 17 significant digits, enough to restore any
    // double, so the loop finds a match at the latest there.
    for (int precision = 0; precision < 17; ++precision) {
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, wide,
                                       std::chars_format::scientific, precision)
                             .ptr;
        double parsed = 0;
        std::from_chars(buffer, end, parsed);
        if (static_cast<_Float16>(parsed) == value) {
            shortest = parsed;
            break;
        }
    }
    return OndrelCore::floatText(shortest, false);
}

std::string halfListText(const std::vector<_Float16>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + halfText(values[i]);
    return text + "]";
}

// The prompt's token texts as a list of quoted texts; an id without a text gives "".
std::string promptText(const DecodingInputsType& inputs, const WhisperTokenizer& tokenizer) {
    std::string text = "[";
    bool first = true;
    for (const int id : inputs.initialPrompt()) {
        text += first ? "\"" : ", \"";
        first = false;
        for (const char c : tokenizer.convertIdToToken(id).value_or("")) {
            // A backslash goes before quotes and backslashes inside a token, so the end of each
            // quoted text stays recognisable in the log.
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "]";
}

// Start and end are sample indices, not seconds: a single clip over 30 s of audio prints as "[(0,
// 480000)]".
std::string clipsText(const std::vector<SeekClip>& clips) {
    std::string text = "[";
    for (std::size_t i = 0; i < clips.size(); ++i)
        text += (i ? ", (" : "(") + std::to_string(clips[i].start) + ", " +
                std::to_string(clips[i].end) + ")";
    return text + "]";
}

// The current date and time, UTC: "2026-12-12 17:01:35 +0000".
std::string dateText() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    // gmtime_r fills the caller's own struct instead of a shared static one, so tasks on other
    // threads cannot overwrite it. The literal "+0000" in the format is right only because the
    // parts are in UTC.
    gmtime_r(&now, &parts);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return buffer;
}

// seconds x 16000, multiplied in 32-bit floats and truncated toward zero; nothing when the
// product is not finite or does not fit a sample index.
std::optional<std::int64_t> sampleIndex(float seconds) {
    const float samples = seconds * static_cast<float>(TranscribeTask::sampleRate);
    // Converting a float outside the 64-bit range to an integer is undefined, so the range is
    // tested first. The upper bound is exclusive because 2^63 itself is one more than the largest
    // index, while -2^63 still fits. An ordinary value such as 1.5 seconds gives 24000.
    if (!std::isfinite(samples) || samples < -0x1p63f || samples >= 0x1p63f)
        return std::nullopt;
    return static_cast<std::int64_t>(samples);
}

// temperatureFallbackCount + 1 temperatures t(i) = h(temperature) + h(i) x h(increment), with
// the product and then the sum each rounded to half precision.
std::vector<_Float16> temperatureLadder(const DecodingOptions& options) {
    const auto base = static_cast<double>(static_cast<_Float16>(options.temperature));
    const auto increment =
        static_cast<double>(static_cast<_Float16>(options.temperatureIncrementOnFallback));
    std::vector<_Float16> ladder;
    // The inclusive bound gives the extra first temperature, and a negative count leaves the
    // ladder empty. Rounding at each step shows in the values: with base 0 and increment 0.2, the
    // increment is held as 0.199951171875, three times that is 0.599853515625, and the nearest
    // half is 0.599609375, logged as "0.5996" rather than "0.6".
    for (std::int64_t i = 0; i <= options.temperatureFallbackCount; ++i) {
        // Products and sums of two half-precision values are exact in double precision, so
        // each step rounds once.
        const auto step =
            static_cast<_Float16>(static_cast<double>(static_cast<_Float16>(i)) * increment);
        ladder.push_back(static_cast<_Float16>(base + static_cast<double>(step)));
    }
    return ladder;
}

// Where the start-of-transcript token stands in the prompt (0 when it is missing): the first
// position of a decoding result's tokens.
std::int64_t startTokenPosition(const DecodingInputsType& inputs, int startOfTranscriptToken) {
    // Tokens may stand before the start token: if three do, the answer is 3, and the alignment
    // rows of those three must be skipped.
    const auto prompt = inputs.initialPrompt();
    const auto found = std::find(prompt.begin(), prompt.end(), startOfTranscriptToken);
    return found == prompt.end() ? 0 : std::distance(prompt.begin(), found);
}

// The alignment rows from row `first` on: row r of the decoder's weights belongs to position r
// of the decoded tokens, while the word-timing step reads one row per result token.
ML::MLMultiArray alignmentRowsFrom(const ML::MLMultiArray& weights, std::int64_t first) {
    const auto& shape = weights.shape();
    // With nothing to skip, or with a shape that is not rows by columns, the weights go on as they
    // are.
    if (first == 0 || shape.size() != 2)
        return weights;
    // Without this test the new array would get a row count of zero or less.
    if (first >= shape[0])
        throw WhisperError::segmentingFailed("The alignment weights hold no row for position " +
                                             std::to_string(first));
    // With 224 rows and first = 3, the result has 221 rows, and its row 0 is the old row 3.
    ML::MLMultiArray rows({shape[0] - first, shape[1]}, weights.dataType());
    ML::withElementType(weights.dataType(), [&](auto zero) {
        using T = decltype(zero);
        weights.withUnsafeBufferPointer<T>([&](std::span<const T> from, const auto& strides) {
            auto* to = static_cast<T*>(rows.dataPointer());
            // The source is read through its strides because its rows may be padded. The target is
            // written with a plain moving pointer, which relies on the new array having its rows
            // one after another without gaps.
            for (std::int64_t r = first; r < shape[0]; ++r)
                for (std::int64_t c = 0; c < shape[1]; ++c)
                    *to++ = from[static_cast<std::size_t>(r * strides[0] + c * strides[1])];
        });
    });
    return rows;
}

// Tags one decoding attempt's progress reports with the window and the task's fallback count at
// the attempt's start (the reports may be heard after a later attempt began) before the
// caller's callback hears them; answers nothing without a caller's callback.
TranscriptionProgressCallback attemptCallback(const TranscriptionProgressCallback& callback,
                                              int windowId, double fallbacks) {
    // Everything is captured by value, so a late report depends neither on the caller's reference
    // nor on counters that have moved on since.
    return [callback, windowId,
            fallbacks](const TranscriptionProgress& progress) -> std::optional<bool> {
        if (!callback)
            return std::nullopt;
        auto copy = progress;
        copy.windowId = windowId;
        copy.timings.totalDecodingFallbacks = fallbacks;
        return callback(copy);
    };
}

// A segment without word timings contributes no lines.
void logWords(const std::vector<TranscriptionSegment>& segments) {
    Logging::debug("Word timestamps:");
    for (const auto& segment : segments)
        for (const auto& word : segment.words.value_or(std::vector<WordTiming>{}))
            Logging::debug("[" + significant3(word.start) + " -> " + significant3(word.end) +
                           "] prob: " + OndrelCore::logText(word.probability) +
                           ", word: " + word.word);
}

} // namespace

// The signposter is kept by reference and has to outlive the task. Only progress and the audio
// processor have replacements for null; the encoder, extractor, seeker, decoder and tokenizer are
// dereferenced by run without a test and must be given.
TranscribeTask::TranscribeTask(
    TranscriptionTimings currentTimings, std::shared_ptr<OndrelCore::Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<WhisperTokenizer> tokenizer, const Platform::Signposter& signposter)
    : timings_(currentTimings),
      progress_(progress ? std::move(progress) : std::make_shared<OndrelCore::Progress>()),
      audioEncoder_(std::move(audioEncoder)), featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)), textDecoder_(std::move(textDecoder)),
      audioProcessor_(audioProcessor ? std::move(audioProcessor)
                                     : std::make_shared<AudioProcessor>()),
      tokenizer_(std::move(tokenizer)), signposter_(signposter) {}

// An override's time is counted as audio processing, and an exception from it ends the run.
void TranscribeTask::windowPreprocess(const AudioProcessorOutputType&, std::int64_t, std::int64_t) {
}

// By the time this hook runs the next window's start is already settled, so changing segments here
// does not move it. It does change the segment count given to the seeker for later windows, and
// the tokens that make up the final text. An empty answer still counts as a window with segments.
std::vector<TranscriptionSegment>
TranscribeTask::windowPostProcess(std::int64_t, std::int64_t,
                                  std::vector<TranscriptionSegment> originalSegments) {
    return originalSegments;
}

std::shared_ptr<TranscriptionResult>
TranscribeTask::run(const std::vector<float>& audioArray,
                    const std::optional<DecodingOptions>& decodeOptions,
                    const TranscriptionProgressCallback& callback, std::stop_token stopToken) {
    const Interval interval("TranscribeAudio", signposter_);
    // Keeps the earlier of the given start and now, so a caller that began its work before the
    // task has that time included in fullPipeline.
    timings_.pipelineStart = std::min(timings_.pipelineStart, absoluteTimeNow());
    Logging::debug("Starting pipeline at: " + dateText());

    auto options = decodeOptions.value_or(DecodingOptions{});
    // The caller's verbose setting is overwritten: whether logging is on decides alone.
    options.verbose = Logging::loggingEnabled();
    const auto endMargin = sampleIndex(options.windowClipTime);
    if (!endMargin)
        throw WhisperError::transcriptionFailed("windowClipTime of " +
                                                OndrelCore::logText(options.windowClipTime) +
                                                " seconds gives no sample index");
    // A limit of 0 or less would keep the next window from starting after the current one, and the
    // loop below would not end.
    if (options.maxWindowSeek && *options.maxWindowSeek < 1)
        throw WhisperError::transcriptionFailed("maxWindowSeek must be at least 1 sample, not " +
                                                std::to_string(*options.maxWindowSeek));

    const auto sampleCount = static_cast<std::int64_t>(audioArray.size());
    timings_.inputAudioSeconds = static_cast<double>(sampleCount) / sampleRate;
    // Audio ahead of the first clip timestamp is not counted as input: 480000 samples are 30 s,
    // and a first timestamp of 5 leaves 25 s.
    if (decodeOptions && !decodeOptions->clipTimestamps.empty())
        timings_.inputAudioSeconds -= static_cast<double>(decodeOptions->clipTimestamps.front());

    std::optional<std::string> detectedLanguage;
    std::vector<TranscriptionSegment> allSegments;
    std::vector<int> allTokens;
    const auto& special = tokenizer_->specialTokens();

    const auto initStart = Clock::now();
    // The prompt begins as the start token alone; prefilling, when enabled, replaces these inputs
    // with ones built from the options.
    auto decoderInputs = textDecoder_->prepareDecoderInputs({special.startOfTranscriptToken});
    timings_.decodingInit = secondsSince(initStart);
    Logging::debug("Decoder init time: " + OndrelCore::logText(timings_.decodingInit));
    if (options.usePrefillPrompt)
        decoderInputs = textDecoder_->prefillDecoderInputs(decoderInputs, options);
    Logging::debug("Prefill prompt: " + promptText(*decoderInputs, *tokenizer_));

    const auto clips = options.prepareSeekClips(sampleCount);
    Logging::debug("Decoding seek clips: " + clipsText(clips));
    // Progress is measured in samples, summed over the clips rather than over the whole array.
    std::int64_t totalUnits = 0;
    for (const auto& clip : clips)
        totalUnits += clip.end - clip.start;
    progress_->setTotalUnitCount(totalUnits);

    const auto loopStart = Clock::now();
    const std::int64_t windowLength =
        featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
    for (const auto& clip : clips) {
        // Clips lie inside the samples, so a window never reads past them.
        const auto clipBase = progress_->completedUnitCount();
        auto seek = clip.start;
        // A rest no longer than the margin is not decoded: with a margin of 16000 samples, a clip
        // ending at 480000 gets no window at 470000. The first test looks redundant but ends the
        // loop when windowClipTime is negative, and also when the seeker has moved past the clip's
        // end.
        while (seek < clip.end && clip.end - seek > *endMargin) {
            // The last window of a clip is often short: with 480000-sample windows, a clip of
            // 560000 samples that moves on by a full window leaves 80000. The samples are then
            // fitted to the full window length, so segmentSize is what still tells later steps how
            // much of it is real audio.
            const auto segmentSize = std::min(clip.end - seek, windowLength);
            const auto windowEnd = seek + segmentSize;
            const auto seekSeconds = static_cast<float>(seek) / sampleRate;
            const auto endSeconds = static_cast<float>(windowEnd) / sampleRate;
            Logging::debug("Decoding Seek: " + std::to_string(seek) + " (" + fixed2(seekSeconds) +
                           "s)");
            Logging::debug("Decoding Window Size: " + std::to_string(segmentSize) + " (" +
                           fixed2(endSeconds - seekSeconds) + "s)");

            const auto windowStart = Clock::now();
            const std::vector<float> samples(audioArray.begin() + seek,
                                             audioArray.begin() + windowEnd);
            const auto audio = audioProcessor_->padOrTrim(samples, 0, windowLength);
            if (!audio)
                throw WhisperError::transcriptionFailed("Audio samples are nil");
            windowPreprocess(*audio, seek, segmentSize);
            // Each stage's time is added before the cancellation check that follows it, so a
            // stopped run still accounts for the work it did.
            timings_.audioProcessing += secondsSince(windowStart);
            timings_.totalAudioProcessingRuns += 1;
            OndrelCore::checkCancellation(stopToken);

            auto stageStart = Clock::now();
            const auto features = featureExtractor_->logMelSpectrogram(*audio, stopToken);
            if (!features)
                throw WhisperError::transcriptionFailed("Mel output is nil");
            timings_.logmels += secondsSince(stageStart);
            timings_.totalLogmelRuns += 1;
            OndrelCore::checkCancellation(stopToken);

            stageStart = Clock::now();
            const auto encoded = audioEncoder_->encodeFeatures(*features, stopToken);
            if (!encoded)
                throw WhisperError::transcriptionFailed("Encoder output is nil");
            timings_.encoding += secondsSince(stageStart);
            timings_.totalEncodingRuns += 1;
            Logging::info("Decoding " + fixed2(seekSeconds) + "s - " + fixed2(endSeconds) + "s");

            OndrelCore::checkCancellation(stopToken);
            // decoderInputs and detectedLanguage are passed by reference and may be changed, so
            // what one window sets is where the next one begins.
            const auto result = decodeWithFallback(*encoded, options, decoderInputs,
                                                   detectedLanguage, callback, stopToken);

            const auto windowingStart = Clock::now();
            auto [seekerSeek, segments] = segmentSeeker_->findSeekPointAndSegments(
                result, options, static_cast<std::int64_t>(allSegments.size()), seek, segmentSize,
                sampleRate, special.timeTokenBegin, special.specialTokenBegin, *tokenizer_);
            // The seeker may not send the loop backwards; a position before this window counts as
            // no movement and is dealt with further down.
            auto nextSeek = std::max(seekerSeek, seek);

            if (segments && options.wordTimestamps && result.cache &&
                result.cache->alignmentWeights) {
                stageStart = Clock::now();
                // The start position is looked up only now because a detected language may have
                // replaced the prompt during decoding.
                const auto rows = alignmentRowsFrom(
                    *result.cache->alignmentWeights,
                    startTokenPosition(*decoderInputs, special.startOfTranscriptToken));
                segments = segmentSeeker_->addWordTimestamps(
                    *segments, rows, *tokenizer_, seek, segmentSize,
                    Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations,
                    static_cast<float>(static_cast<double>(seek) / sampleRate), options, timings_);
                timings_.decodingWordTimestamps += secondsSince(stageStart);
                timings_.totalTimestampAlignmentRuns += 1;
                // When the seeker returns no segments here, the window is treated below as one
                // without any: no callback, no tokens and no progress.
                if (segments) {
                    // The negated comparison also drops segments whose start or end is NaN,
                    // besides those that are empty or run backwards.
                    std::erase_if(*segments, [](const TranscriptionSegment& segment) {
                        return !(segment.start < segment.end);
                    });
                    if (!segments->empty()) {
                        const auto lastEnd = sampleIndex(segments->back().end);
                        if (!lastEnd)
                            throw WhisperError::segmentingFailed(
                                "Segment end of " + OndrelCore::logText(segments->back().end) +
                                " seconds gives no sample index");
                        // Word timing can only push the next window later: a last segment ending
                        // at 28.5 s gives sample 456000, which is used if it lies beyond the
                        // seeker's position.
                        nextSeek = std::max(nextSeek, *lastEnd);
                    }
                    if (options.verbose)
                        logWords(*segments);
                }
            }
            // A window the seeker does not move past (a last timestamp pair at 0.00 s) would be
            // decoded again from the same state: move on by its length.
            if (nextSeek == seek)
                nextSeek = windowEnd;
            // This limit comes after the other adjustments so that it binds them all: from seek 0,
            // a next start of 480000 with a limit of 160000 becomes 160000. As the limit is at
            // least 1, seek still grows on every pass.
            if (options.maxWindowSeek && nextSeek - seek > *options.maxWindowSeek)
                nextSeek = seek + *options.maxWindowSeek;

            // A stop requested while the window was cut into segments hears none of them.
            OndrelCore::checkCancellation(stopToken);
            if (segments) {
                // Moving the vector out leaves the optional itself engaged, which the progress
                // test after the reset relies on.
                const auto final = windowPostProcess(seek, segmentSize, std::move(*segments));
                if (options.verbose) {
                    Logging::debug("Segments for window:");
                    for (const auto& segment : final)
                        Logging::debug("[" + fixed2(segment.start) + " --> " + fixed2(segment.end) +
                                       "] " + segment.text);
                }
                if (segmentDiscoveryCallback_)
                    segmentDiscoveryCallback_(final);
                for (const auto& segment : final)
                    allTokens.insert(allTokens.end(), segment.tokens.begin(), segment.tokens.end());
                allSegments.insert(allSegments.end(), final.begin(), final.end());
                // Measured from before the seeker's work, so it includes the word timing, the hook
                // and the segment callback.
                timings_.decodingWindowing += secondsSince(windowingStart);
                timings_.totalDecodingWindows += 1;
                // Raised only for windows with segments, so a window without any shares its id in
                // the progress reports with the window after it.
                ++windowsWithSegments_;
            }
            // Done whether or not segments were found, so that the next window does not continue
            // from this one's decoder state.
            decoderInputs->reset(options.sampleLength);
            // The count is worked out from the position in the clip, not added up, so a silent
            // window is made good by the next one with segments. If 160000 units were done before
            // a clip starting at 320000, a next start of 400000 gives 240000. The min keeps a seek
            // beyond the clip from counting samples outside it.
            if (segments)
                progress_->setCompletedUnitCount(clipBase + std::min(nextSeek, clip.end) -
                                                 clip.start);
            seek = nextSeek;
        }
    }

    OndrelCore::checkCancellation(stopToken);
    // Skipped clip ends and windows without segments can leave the count short, so it is set to
    // the total here. The check before it keeps a stopped run from showing as complete.
    progress_->setCompletedUnitCount(progress_->totalUnitCount());
    timings_.decodingLoop = secondsSince(loopStart);
    // Has to be set before the result is built, since the result is given these timings.
    timings_.fullPipeline = absoluteTimeNow() - timings_.pipelineStart;
    return finalizeTranscriptionResult(allTokens, std::move(allSegments), detectedLanguage,
                                       timings_);
}

DecodingResult TranscribeTask::decodeWithFallback(
    const AudioEncoderOutputType& encoderSegment, const DecodingOptions& decodingOptions,
    std::shared_ptr<DecodingInputsType>& decoderInputs,
    std::optional<std::string>& detectedLanguage, const TranscriptionProgressCallback& callback,
    const std::stop_token& stopToken) {
    const Interval interval("Decode", signposter_);
    const auto temperatures = temperatureLadder(decodingOptions);
    Logging::debug("Decoding with temperatures " + halfListText(temperatures));

    std::optional<DecodingResult> kept;
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        const auto temperature = temperatures[i];
        Logging::info("Decoding Temperature: " + halfText(temperature));
        const auto attemptStart = Clock::now();
        // Each attempt gets its own sampler because the temperature is fixed when it is
        // constructed.
        GreedyTokenSampler sampler(temperature, tokenizer_->specialTokens().endToken,
                                   decodingOptions);
        // A detected language goes into this copy only. The window's options keep no language, so
        // detection runs again for each attempt and each window.
        auto attemptOptions = decodingOptions;

        if (textDecoder_->isModelMultilingual() && !decodingOptions.language &&
            decodingOptions.detectLanguage) {
            std::optional<DecodingResult> detection;
            try {
                detection = textDecoder_->detectLanguage(encoderSegment, *decoderInputs, sampler,
                                                         attemptOptions, temperature, stopToken);
            } catch (const OndrelCore::CancellationError&) {
                // A stop must end the run instead of passing for a failed detection, which the
                // general handler below would make of it.
                throw;
            } catch (const std::exception&) {
                // A failed detection leaves the language to the decoding.
            }
            // A failure also clears a language found earlier, and the decoding result then
            // supplies one.
            detectedLanguage =
                detection ? std::optional<std::string>(detection->language) : std::nullopt;
            attemptOptions.language = detectedLanguage;
            // The prompt built earlier did not know the detected language, so it is made again;
            // the new inputs stay in place for the attempts and windows that follow.
            if (decodingOptions.usePrefillPrompt)
                decoderInputs = textDecoder_->prefillDecoderInputs(decoderInputs, attemptOptions);
            Logging::debug("Prefill prompt updated to: " + promptText(*decoderInputs, *tokenizer_));
            if (detection && detection->timings) {
                timings_.decodingPredictions += detection->timings->decodingPredictions;
                timings_.decodingSampling += detection->timings->decodingSampling;
            }
        }

        auto result = textDecoder_->decodeText(
            encoderSegment, *decoderInputs, sampler, attemptOptions,
            attemptCallback(callback, static_cast<int>(windowsWithSegments_),
                            timings_.totalDecodingFallbacks),
            stopToken);
        // Without detection, the language of the first decoded window stays for the rest of the
        // run, as later results no longer replace it.
        if (!detectedLanguage)
            detectedLanguage = result.language;
        // counters refers into result, so it has to be read before result is moved into kept. The
        // first token time keeps the smallest value seen, while the other counters are added up
        // over all attempts, rejected ones included.
        if (const auto& counters = result.timings) {
            timings_.firstTokenTime = std::min(timings_.firstTokenTime, counters->firstTokenTime);
            timings_.decodingNonPrediction += counters->decodingNonPrediction;
            timings_.decodingPredictions += counters->decodingPredictions;
            timings_.decodingFiltering += counters->decodingFiltering;
            timings_.decodingSampling += counters->decodingSampling;
            timings_.decodingKvCaching += counters->decodingKvCaching;
            timings_.totalDecodingLoops += counters->totalDecodingLoops;
            timings_.totalKVUpdateRuns += counters->totalKVUpdateRuns;
        }
        const bool needsFallback = result.fallback && result.fallback->needsFallback;
        // The last attempt is counted too even though no retry follows: with
        // temperatureFallbackCount 5 and six rejected attempts, the counter grows by 6.
        if (needsFallback) {
            timings_.decodingFallback += secondsSince(attemptStart);
            timings_.totalDecodingFallbacks += 1;
            // Clears the rejected attempt's state so that the next temperature, or the next
            // window, does not start from it.
            decoderInputs->reset(decodingOptions.sampleLength);
            Logging::info("Fallback #" + std::to_string(i + 1) + " (" +
                          result.fallback->fallbackReason + ")");
        }
        // Stored even when rejected, so something remains to return if the ladder runs out.
        kept = std::move(result);
        if (!needsFallback)
            break;
    }
    // Reached only with an empty ladder, since every completed attempt fills kept.
    if (!kept)
        throw WhisperError::decodingFailed();
    return *std::move(kept);
}

std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<int>& tokens, std::vector<TranscriptionSegment> segments,
    const std::optional<std::string>& language, const TranscriptionTimings& timings) const {
    std::vector<int> textTokens;
    // Timestamp and other special tokens stay in the segments' token lists but are left out of the
    // full text.
    std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(textTokens),
                 [&](int token) { return token < tokenizer_->specialTokens().specialTokenBegin; });
    auto text = tokenizer_->decode(textTokens);
    const auto first = text.find_first_not_of(" \t");
    text = first == std::string::npos ? std::string() : text.substr(first);
    // For an empty text find_last_not_of gives npos, and adding 1 wraps it to 0, so the erase has
    // nothing to remove. Otherwise everything after the last kept character goes: "hi \t" has it
    // at index 1, and erasing from 2 leaves "hi".
    text.erase(text.find_last_not_of(" \t") + 1);
    return std::make_shared<TranscriptionResult>(
        std::move(text), std::move(segments),
        language.value_or(std::string(Constants::defaultLanguageCode)), timings);
}

} // namespace Sonalet
