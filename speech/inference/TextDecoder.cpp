/*
 * Decodes one audio window token by token on the decoder model, and detects its language with a
 * single step of the same model. Each step of decodeText writes a token and its position into the
 * input arrays, predicts, filters and samples, then writes the step's key, value and alignment
 * rows back into those arrays, so a step depends on the writes of the one before. Progress reports
 * leave the loop through a lane of their own that two shared threads serve, and a report answered
 * with false sets a flag that the loop reads at the end of a step. That lane has to be empty or
 * discarded before the flag is removed. After the loop the sampler finalizes the tokens, which are
 * cut to the transcript and measured.
 */
#include "speech/inference/TextDecoder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/support/CancellationError.h"
#include "core/support/FoundationExtensions.h"
#include "core/support/Logging.h"
#include "core/support/MLModelExtensions.h"
#include "speech/inference/Models.h"
#include "speech/inference/TextUtilities.h"
#include "speech/inference/TokenSampler.h"
#include "speech/values/Constants.h"
#include "speech/values/WhisperError.h"

namespace Sonalet {

// Asks the model's description, not a prediction: a decoder that declares no such output cannot
// supply the weights that word timing needs.
bool TextDecoder::supportsWordTimestamps() const {
    return modelDimension(model(), FeatureSide::output, "alignment_heads_weights", 0).has_value();
}

std::optional<int> TextDecoder::logitsSize() const {
    return modelDimension(model(), FeatureSide::output, "logits", 2);
}

std::optional<int> TextDecoder::kvCacheEmbedDim() const {
    return modelDimension(model(), FeatureSide::input, "key_cache", 1);
}

// decodeText does not rely on this figure; it bounds its loop by the arrays it was actually given,
// through cachePositions.
std::optional<int> TextDecoder::kvCacheMaxSequenceLength() const {
    return modelDimension(model(), FeatureSide::input, "key_cache", 3);
}

std::optional<int> TextDecoder::windowSize() const {
    return modelDimension(model(), FeatureSide::input, "encoder_output_embeds", 3);
}

std::optional<int> TextDecoder::embedSize() const {
    return modelDimension(model(), FeatureSide::input, "encoder_output_embeds", 1);
}

std::optional<TextDecoderMLMultiArrayOutputType>
TextDecoder::predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                           std::stop_token stopToken) {
    // Fetched once, so the null check and the prediction use the same model.
    const auto decoder = model();
    // Without a model the answer holds no logits, which decodeText and detectLanguage both turn
    // into decodingLogitsFailed.
    if (!decoder)
        return TextDecoderMLMultiArrayOutputType{};
    const TextDecoderInput input(inputs.inputIds, inputs.cacheLength, inputs.keyCache,
                                 inputs.valueCache, inputs.kvCacheUpdateMask,
                                 inputs.encoderOutputEmbeds, inputs.decoderKeyPaddingMask);
    // The decoding loop does not look at the stop token itself, so this is where a step notices a
    // requested stop, before the costly prediction.
    OndrelCore::checkCancellation(stopToken);
    const auto output = OndrelCore::asyncPrediction(*decoder, input, ML::MLPredictionOptions{});
    // Outputs are looked up by name and may be missing. decodeText needs logits on each step,
    // needs key and value updates on steps that another may follow, and does without alignment
    // weights.
    return TextDecoderMLMultiArrayOutputType{
        optionalMultiArray(*output, "logits"),
        DecodingCache{optionalMultiArray(*output, "key_cache_updates"),
                      optionalMultiArray(*output, "value_cache_updates"),
                      optionalMultiArray(*output, "alignment_heads_weights")}};
}

namespace {

using OndrelCore::Logging;
using Clock = std::chrono::steady_clock;

// The steady clock does not follow changes of the system time, so a duration cannot come out
// negative.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The progress reports of one decode: run one at a time, in the order they were handed in, on
// the delivery threads. Once its decode's stop is requested, no report starts any more.
class ProgressLane : public std::enable_shared_from_this<ProgressLane> {
public:
    explicit ProgressLane(std::stop_token stopToken) : stopToken_(std::move(stopToken)) {}

    // Hands the lane to the delivery threads only when it is not already with them. That single
    // entry keeps two threads from running reports of one lane at once or out of order.
    void submit(std::function<void()> report);
    // Runs the next report; whether more are waiting. Delivery threads only.
    bool runNext();
    // Waits until every report handed in has run.
    void drain() {
        // queued_ falls only after the last report has returned, so this covers waiting and
        // running reports alike. A report must not call it, as it would wait for itself.
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !queued_; });
    }
    // Drops the reports not yet started and waits for the one running.
    void discard() {
        // Waits on running_, not queued_: the lane may still stand in the delivery queue, where
        // its turn will find no reports and clear queued_. The queue's shared pointer keeps the
        // lane alive until then.
        std::unique_lock lock(mutex_);
        reports_.clear();
        idle_.wait(lock, [this] { return !running_; });
    }

private:
    const std::stop_token stopToken_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> reports_;
    bool queued_ = false;  // waiting for a delivery thread or being run by one
    bool running_ = false; // a report is running
};

// Two threads, shared by every decoder for the life of the process, that take turns among the
// lanes with reports waiting: one report per turn, so no decode holds up another's reports.
class ProgressDelivery {
public:
    // Built by the first report of the process; the language makes this initialisation safe when
    // several decodes arrive at once.
    static ProgressDelivery& shared() {
        static ProgressDelivery delivery;
        return delivery;
    }

    void schedule(std::shared_ptr<ProgressLane> lane) {
        {
            std::lock_guard lock(mutex_);
            lanes_.push_back(std::move(lane));
        }
        // Notified after the mutex is released, so the woken thread does not run straight into a
        // held lock.
        ready_.notify_one();
    }

    ~ProgressDelivery() {
        {
            // Set under the mutex: a worker that has just found nothing to do but is not yet
            // asleep would otherwise miss the notification and never be joined.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& worker : workers_)
            worker.join();
    }

private:
    // The threads start in the body, when the mutex, queue and flag are already initialised, so
    // work() may use them at once.
    ProgressDelivery() {
        for (int i = 0; i < 2; ++i)
            workers_.emplace_back([this] { work(); });
    }

    void work() {
        for (;;) {
            // Declared inside the loop so that a finished lane is released before the thread waits
            // again.
            std::shared_ptr<ProgressLane> lane;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !lanes_.empty(); });
                // An empty queue after the wait means stopping. Lanes still queued are served
                // first, and a lane put back during shutdown is picked up by the same worker on
                // its next turn.
                if (lanes_.empty())
                    return;
                lane = std::move(lanes_.front());
                lanes_.pop_front();
            }
            // A lane with more reports goes to the back of the queue. With A holding three
            // reports, B holding one and a single thread free, the order is A, B, A, A.
            if (lane->runNext())
                schedule(std::move(lane));
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<ProgressLane>> lanes_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

void ProgressLane::submit(std::function<void()> report) {
    {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
        // The new report needs no scheduling here: runNext reads the queue under this same mutex
        // and will find it.
        if (queued_)
            return;
        queued_ = true;
    }
    // Called without the lane's mutex, so the two mutexes are never held together on this path.
    // shared_from_this needs a lane owned by a shared pointer, as WindowEntry makes it.
    ProgressDelivery::shared().schedule(shared_from_this());
}

bool ProgressLane::runNext() {
    std::function<void()> report;
    {
        std::lock_guard lock(mutex_);
        // Reached when discard() emptied the queue while the lane was waiting for its turn.
        if (reports_.empty()) {
            queued_ = false;
            idle_.notify_all();
            return false;
        }
        // Taken out under the lock but run without it, so the decoding thread can go on submitting
        // while a slow callback runs.
        report = std::move(reports_.front());
        reports_.pop_front();
        running_ = true;
    }
    // After a stop request the report is still taken off the queue, only not run, so drain() comes
    // to an end.
    if (!stopToken_.stop_requested()) {
        // An exception leaving a thread's function would end the process, and running_ would stay
        // set for those waiting. A failed callback is therefore logged and decoding goes on.
        try {
            report();
        } catch (const std::exception& error) {
            Logging::error("Progress callback failed: ", std::string(error.what()));
        } catch (...) {
            Logging::error("Progress callback failed");
        }
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    // Decided under the same lock as submit's test: either this turn sees the new report and the
    // worker reschedules the lane, or submit sees queued_ false and does it. The lane is never
    // queued twice.
    queued_ = !reports_.empty();
    idle_.notify_all();
    return queued_;
}

// One decode's early-stop flag and progress lane. The flag lives from the decode's start to its
// end; no report of the decode runs after its end, so none can set the flag again.
class WindowEntry {
public:
    WindowEntry(std::shared_ptr<OndrelCore::EarlyStopActor> actor, OndrelCore::UUID id,
                std::stop_token stopToken)
        : actor_(std::move(actor)), id_(id),
          lane_(std::make_shared<ProgressLane>(std::move(stopToken))) {
        // The flag must exist before the first step reads it, and close() reports whether it was
        // still there at the end.
        actor_->set(false, id_);
    }
    // A decode that leaves by an error delivers nothing more.
    ~WindowEntry() {
        if (closed_)
            return;
        // Discard comes before remove: a report still running could otherwise set the flag again
        // after it was removed, and nothing would clear it.
        lane_->discard();
        actor_->remove(id_);
    }
    WindowEntry(const WindowEntry&) = delete;
    WindowEntry& operator=(const WindowEntry&) = delete;

    // Ends the decode normally once every report has run; answers whether its flag was there.
    bool close() {
        // Draining first lets a late stop answer land while the flag still exists. closed_ then
        // keeps the destructor from removing it a second time.
        lane_->drain();
        closed_ = true;
        return actor_->remove(id_).has_value();
    }

    ProgressLane& lane() { return *lane_; }

private:
    std::shared_ptr<OndrelCore::EarlyStopActor> actor_;
    OndrelCore::UUID id_;
    std::shared_ptr<ProgressLane> lane_;
    bool closed_ = false;
};

// Strips a set of characters from both ends, not a fixed prefix. With '<', '|' and '>' in the set,
// "<|en|>" has its first other character at 2 and its last at 3, which gives "en". A text made
// only of such characters gives an empty string.
std::string trimmedLanguage(const WhisperTokenizer& tokenizer, int token) {
    const int ids[] = {token};
    auto text = tokenizer.decode(ids);
    const auto special = std::string(Constants::specialTokenCharacters);
    const auto first = text.find_first_not_of(special);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(special) - first + 1);
}

// An empty list gives 0 instead of dividing by zero.
float average(const std::vector<float>& values) {
    float sum = 0;
    for (const auto value : values)
        sum += value;
    return values.empty() ? 0.0f : sum / static_cast<float>(values.size());
}

// Opens positions 0 to first for attention and marks only `first` for writing.
void openFirstPosition(const DecodingInputs& inputs, std::int64_t first) {
    // With first = 3, positions 0 to 3 are opened and the rest closed, while the update mask is 1
    // at position 3 alone. Rewriting both masks in full removes what an earlier window left in
    // them.
    const auto& padding = inputs.decoderKeyPaddingMask();
    const auto& update = inputs.kvCacheUpdateMask();
    for (std::int64_t i = 0; i < padding.count(); ++i)
        padding[i] = i <= first ? 0.0 : closedPosition;
    for (std::int64_t i = 0; i < update.count(); ++i)
        update[i] = i == first ? 1 : 0;
}

// Zeroes the rows of a [rows, columns] half-precision array from row `first` on.
void clearRowsFrom(const ML::MLMultiArray& array, std::int64_t first) {
    // The array must hold half-precision values in two dimensions. Cells are addressed through the
    // strides because rows need not lie tightly packed; a `first` at or past the last row clears
    // nothing.
    auto* values = static_cast<_Float16*>(array.dataPointer());
    const auto& strides = array.strides();
    for (auto row = first; row < array.shape()[0]; ++row)
        for (std::int64_t column = 0; column < array.shape()[1]; ++column)
            values[row * strides[0] + column * strides[1]] = 0;
}

// Cache positions every array of the inputs has.
std::int64_t cachePositions(const DecodingInputs& inputs) {
    // Positions are the last dimension of the key and value caches but the first of the alignment
    // weights. The smallest count wins, so an index below it fits all five arrays.
    return std::min({inputs.kvCacheUpdateMask().count(), inputs.decoderKeyPaddingMask().count(),
                     inputs.keyCache().shape().back(), inputs.valueCache().shape().back(),
                     inputs.alignmentWeights().shape().front()});
}

} // namespace

void TextDecoder::unloadModel() {
    // The language filter was built for this model's logits size and must not outlive it, since a
    // model loaded later may have another.
    WhisperMLModel::unloadModel();
    std::lock_guard lock(languageFilterMutex_);
    languageLogitsFilter_.reset();
}

std::shared_ptr<LanguageLogitsFilter> TextDecoder::languageLogitsFilter() const {
    std::lock_guard lock(languageFilterMutex_);
    return languageLogitsFilter_;
}

std::shared_ptr<LanguageLogitsFilter> TextDecoder::languageFilter(const WhisperTokenizer& tokenizer,
                                                                  int logitsDim) {
    std::lock_guard lock(languageFilterMutex_);
    // Built on first use under the lock, so concurrent detections share one filter. Later calls
    // get that filter whatever tokenizer and size they pass, until unloadModel drops it.
    if (!languageLogitsFilter_)
        languageLogitsFilter_ =
            std::make_shared<LanguageLogitsFilter>(tokenizer.allLanguageTokens(), logitsDim, 0);
    return languageLogitsFilter_;
}

TextDecoding::LogitsFilters TextDecoder::createLogitsFilters(const DecodingOptions& options, int,
                                                             int initialPromptIndex,
                                                             const WhisperTokenizer& tokenizer) {
    // The unnamed parameter, the prefilled index, has no influence on the filters.
    return Sonalet::createLogitsFilters(options, initialPromptIndex, tokenizer,
                                        isModelMultilingual(),
                                        logitsFilters().value_or(LogitsFilters{}));
}

void TextDecoder::debugCaches(const DecodingInputs& inputs, int prefillSize) const {
    char line[160];
    Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
    std::snprintf(line, sizeof line, "Cache Length: %2.0f Input Token: %4.0f",
                  double(inputs.cacheLength()[0]), double(inputs.inputIds()[0]));
    Logging::debug(std::string(line));
    Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
    // Shows four positions past the prefill at most: a prefill of 3 gives up to seven lines. The
    // counts are included because the caches are read by flat index, and an array with another
    // dimension of 0 holds no elements at all.
    const auto positions = std::min<std::int64_t>(
        {static_cast<std::int64_t>(prefillSize) + 4, Constants::maxTokenContext,
         cachePositions(inputs), inputs.keyCache().count(), inputs.valueCache().count()});
    for (std::int64_t i = 0; i < positions; ++i) {
        std::snprintf(line, sizeof line, "%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %d",
                      double(inputs.keyCache()[i]), double(inputs.valueCache()[i]),
                      double(inputs.alignmentWeights()[{i, 0}]),
                      double(inputs.kvCacheUpdateMask()[i]),
                      double(inputs.decoderKeyPaddingMask()[i]), static_cast<int>(i));
        Logging::debug(std::string(line));
    }
}

DecodingResult TextDecoder::decodeText(const AudioEncoderOutputType& encoderOutput,
                                       DecodingInputsType& inputs, TokenSampling& sampler,
                                       const DecodingOptions& options,
                                       const TranscriptionProgressCallback& callback,
                                       std::stop_token stopToken) {
    const auto tokenizer = this->tokenizer();
    if (!tokenizer)
        throw WhisperError::tokenizerUnavailable();
    const auto& special = tokenizer->specialTokens();
    const double cacheLength = inputs.cacheLength()[0];
    // Written as a negated comparison so that NaN is refused too; it would pass a test for less
    // than 0. The clamp that follows works in double, so a huge value is cut before the conversion
    // to int.
    if (!(cacheLength >= 0))
        throw WhisperError::prepareDecoderInputsFailed("The decoder inputs' cache length " +
                                                       std::to_string(cacheLength) +
                                                       " is not a position");
    // A cache already at the token budget leaves no step to run.
    const int prefilledIndex =
        static_cast<int>(std::min(cacheLength, static_cast<double>(Constants::maxTokenContext)));
    const auto initialPrompt = inputs.initialPrompt();
    if (initialPrompt.empty())
        throw WhisperError::prepareDecoderInputsFailed("The decoder inputs hold no forced prompt");
    const int initialPromptIndex = static_cast<int>(initialPrompt.size());

    // Starts with the whole prompt even when the cache covers only part of it, so the filters and
    // the sampler see the full prompt from the first step.
    std::vector<int> tokens = initialPrompt;
    // Prompt tokens get 0 so that both lists stay the same length. They count in the averages:
    // three prompt tokens and one sampled at -0.8 give -0.2.
    std::vector<float> logProbs(initialPrompt.size(), 0.0f);
    // When the cache already covers the whole prompt, the first step feeds this last prompt token.
    int nextToken = initialPrompt.back();
    const auto filters =
        createLogitsFilters(options, prefilledIndex, initialPromptIndex, *tokenizer);
    const auto* decodingInputs = dynamic_cast<const DecodingInputs*>(&inputs);

    // The bound is a position, not a number of new tokens: with sampleLength 100 and a prefill of
    // 4, at most 96 steps run.
    std::int64_t loopBound = std::min(options.sampleLength, Constants::maxTokenContext - 1);
    // One position is held back because a step at tokenIndex also writes the masks at tokenIndex +
    // 1. With 224 positions the last step is 222 and touches position 223.
    if (decodingInputs)
        loopBound = std::min(loopBound, cachePositions(*decodingInputs) - 1);
    Logging::debug("Running main loop for a maximum of ", loopBound,
                   " iterations, starting at index ", prefilledIndex);
    // With no step to run, the prefilled index may lie outside the masks, so they are left alone.
    if (decodingInputs && prefilledIndex < loopBound)
        openFirstPosition(*decodingInputs, prefilledIndex);

    // A fresh id per decode keeps the flags of decodes that share the early-stop actor apart.
    const auto windowId = OndrelCore::UUID::make();
    WindowEntry entry(earlyStopActor_, windowId, stopToken);

    TranscriptionTimings totals;
    bool isFirstTokenLogProbTooLow = false;
    bool hasAlignment = false;
    std::int64_t alignmentRows = 0; // rows up to the last one this window wrote
    // The first step whose prediction is kept. A prompt of 4 with nothing prefilled gives 3, since
    // feeding the last prompt token predicts the first new one; with 4 prefilled it is 4.
    const int firstKeptIndex = std::max(prefilledIndex, initialPromptIndex - 1);
    for (int tokenIndex = prefilledIndex; tokenIndex < loopBound; ++tokenIndex) {
        const auto stepStart = Clock::now();
        if (tokenIndex < initialPromptIndex) {
            const int promptToken = initialPrompt[static_cast<std::size_t>(tokenIndex)];
            // A timestamp at the end of the prompt yields to the one the model predicted in the
            // previous step. The token list is changed as well, so filters, sampler and result see
            // the token that was really fed. On the very first step nextToken is the prompt's own
            // last token, and nothing changes.
            if (tokenIndex == initialPromptIndex - 1 && promptToken >= special.timeTokenBegin &&
                nextToken >= special.timeTokenBegin) {
                tokens[static_cast<std::size_t>(tokenIndex)] = nextToken;
                Logging::debug("Skipping prompt tokenIndex: ", tokenIndex, ", token: ", nextToken,
                               ", text: ", tokenizer->decode(std::span(&nextToken, 1)));
            } else {
                nextToken = promptToken;
                Logging::debug("Forcing prompt tokenIndex: ", tokenIndex, ", token: ", nextToken,
                               ", text: ", tokenizer->decode(std::span(&nextToken, 1)));
            }
        }
        // Tested inside the loop, so inputs of another type throw only when there is a step to
        // run.
        if (!decodingInputs)
            throw WhisperError::prepareDecoderInputsFailed(
                "DecodingInputsType must be DecodingInputs");
        // Written in place: the prediction below reads these same arrays, and the cache length is
        // the position of the token being fed.
        decodingInputs->inputIds()[0] = nextToken;
        decodingInputs->cacheLength()[0] = tokenIndex;
        if (tokenIndex <= prefilledIndex + 3 && Logging::loggingEnabled(Logging::LogLevel::debug))
            debugCaches(*decodingInputs, prefilledIndex);

        const auto predictionStart = Clock::now();
        const auto output = predictLogits(
            {decodingInputs->inputIds(), decodingInputs->cacheLength(), decodingInputs->keyCache(),
             decodingInputs->valueCache(), decodingInputs->kvCacheUpdateMask(), encoderOutput,
             decodingInputs->decoderKeyPaddingMask()},
            stopToken);
        if (!output || !output->logits)
            throw WhisperError::decodingLogitsFailed("Unable to decode logits");
        const double prediction = secondsSince(predictionStart);

        const auto filteringStart = Clock::now();
        auto logits = *output->logits;
        // Each filter works on the logits the previous one returned, so their order matters.
        for (const auto& filter : filters)
            logits = filter->filterLogits(logits, tokens);
        const double filtering = secondsSince(filteringStart);

        const auto samplingStart = Clock::now();
        const auto sampled = sampler.update(tokens, logits, logProbs);
        if (sampled.tokens.empty() || sampled.logProbs.empty())
            throw WhisperError::decodingFailed("The token sampler gave no token");
        // Only the last sampled token and log-probability are used; the loop keeps its own lists
        // and appends to them below.
        nextToken = sampled.tokens.back();
        const float nextLogProb = sampled.logProbs.back();
        Logging::debug("Predicted next tokenIndex: ", tokenIndex + 1, ", token: ", nextToken,
                       ", text: ", tokenizer->decode(std::span(&nextToken, 1)));
        const double sampling = secondsSince(samplingStart);

        // Predictions at forced positions before the prompt's last are discarded: only the
        // token budget ends the loop there.
        const bool kept = tokenIndex >= initialPromptIndex - 1;
        // Computed anew on each step, yet true survives the loop because it also ends it. With a
        // threshold of -1.5, a first kept token at -1.7 stops the decode and is passed on to the
        // fallback decision.
        isFirstTokenLogProbTooLow = tokenIndex == firstKeptIndex &&
                                    options.firstTokenLogProbThreshold &&
                                    nextLogProb < *options.firstTokenLogProbThreshold;
        const bool complete =
            (kept && sampled.completed) ||
            tokens.size() >= static_cast<std::size_t>(Constants::maxTokenContext - 1) ||
            isFirstTokenLogProbTooLow;
        // The token sampled by a completing step is not appended to the list.
        if (complete) {
            // The end token's alignment row is this step's, as every other token's is the row
            // of the step that sampled it.
            if (output->cache && output->cache->alignmentWeights) {
                updateAlignmentWeights(decodingInputs->alignmentWeights(),
                                       *output->cache->alignmentWeights, tokenIndex);
                hasAlignment = true;
                // The step writes row tokenIndex + 1, and rows count from 0: step 5 fills row 6,
                // so 7 rows are in use.
                alignmentRows = tokenIndex + 2;
            }
            // A completing step counts as a loop but not as a cache update, and it leaves before
            // firstTokenTime would be set.
            totals.decodingLoop += secondsSince(stepStart);
            totals.decodingPredictions += prediction;
            totals.decodingFiltering += filtering;
            totals.decodingSampling += sampling;
            totals.decodingNonPrediction += secondsSince(filteringStart);
            totals.totalDecodingLoops += 1;
            break;
        }
        if (kept) {
            tokens.push_back(nextToken);
            logProbs.push_back(nextLogProb);
        }

        const auto& cache = output->cache;
        // Checked only here, because a completing step has no successor that would need the cache.
        if (!cache || !cache->keyCache || !cache->valueCache)
            throw WhisperError::decodingFailed("Invalid model output");
        const auto cachingStart = Clock::now();
        updateKVCache(decodingInputs->keyCache(), *cache->keyCache, decodingInputs->valueCache(),
                      *cache->valueCache, tokenIndex);
        // Opened only after the cache holds this step's entries. The single 1 of the update mask
        // then moves from tokenIndex to tokenIndex + 1, where the next step writes; positions
        // already open stay open.
        decodingInputs->decoderKeyPaddingMask()[tokenIndex + 1] = 0;
        decodingInputs->kvCacheUpdateMask()[tokenIndex] = 0;
        decodingInputs->kvCacheUpdateMask()[tokenIndex + 1] = 1;
        if (cache->alignmentWeights) {
            updateAlignmentWeights(decodingInputs->alignmentWeights(), *cache->alignmentWeights,
                                   tokenIndex);
            hasAlignment = true;
            alignmentRows = tokenIndex + 2;
        }
        const double caching = secondsSince(cachingStart);

        std::vector<int> shown;
        if (options.skipSpecialTokens)
            std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(shown),
                         [&](int token) { return token < special.specialTokenBegin; });
        const auto text = tokenizer->decode(options.skipSpecialTokens ? shown : tokens);
        const float avgLogProb = average(logProbs);
        const float ratio = TextUtilities::compressionRatio(tokens);
        if (callback) {
            TranscriptionProgress progress;
            // The loop, non-prediction and loop-count figures cover finished steps only, while the
            // others already include this one.
            progress.timings.firstTokenTime = totals.firstTokenTime;
            progress.timings.decodingLoop = totals.decodingLoop;
            progress.timings.decodingNonPrediction = totals.decodingNonPrediction;
            progress.timings.decodingPredictions = totals.decodingPredictions + prediction;
            progress.timings.decodingFiltering = totals.decodingFiltering + filtering;
            progress.timings.decodingSampling = totals.decodingSampling + sampling;
            progress.timings.decodingKvCaching = totals.decodingKvCaching + caching;
            progress.timings.totalDecodingLoops = totals.totalDecodingLoops;
            progress.timings.totalKVUpdateRuns = totals.totalKVUpdateRuns + 1;
            progress.text = text;
            progress.tokens = tokens;
            progress.avgLogprob = avgLogProb;
            progress.compressionRatio = ratio;
            // The report owns its copies, since it may run on another thread while the loop goes
            // on appending tokens.
            entry.lane().submit([callback, progress = std::move(progress), kept,
                                 actor = earlyStopActor_, windowId] {
                // Only an answer equal to false asks for a stop, and at a forced prompt position
                // even that is ignored.
                if (callback(progress) != false || !kept)
                    return;
                Logging::debug("Early stopping");
                actor->set(true, windowId);
            });
        }
        const double nonPrediction = secondsSince(filteringStart);
        const double step = secondsSince(stepStart);
        // Set on the first step that runs on, even at a forced position; the progress of that same
        // step still carries the initial value.
        if (tokenIndex == prefilledIndex) {
            Logging::debug("Found first token at: ", absoluteTimeNow());
            totals.firstTokenTime = absoluteTimeNow();
        }
        // This step's report may not have run yet, so a stop can take effect some steps after the
        // progress that prompted it, with those tokens kept. The totals are added before the
        // break, so the stopped step is counted.
        const bool shouldStop = earlyStopActor_->get(windowId);
        totals.decodingLoop += step;
        totals.decodingPredictions += prediction;
        totals.decodingFiltering += filtering;
        totals.decodingSampling += sampling;
        totals.decodingKvCaching += caching;
        totals.decodingNonPrediction += nonPrediction;
        totals.totalDecodingLoops += 1;
        totals.totalKVUpdateRuns += 1;
        if (shouldStop)
            break;
    }

    // Waits for the remaining reports, so the callback is not called after decodeText has
    // returned. A missing flag is only logged, as the tokens are complete by now.
    if (!entry.close())
        Logging::error("Early stop flag not found for window: ", windowId.uuidString());

    // Rows past this window's hold an earlier window's weights (the reset keeps the array): an
    // end token that the sampler adds after an early stop must not read one of them.
    if (hasAlignment)
        clearRowsFrom(decodingInputs->alignmentWeights(), alignmentRows);

    std::optional<DecodingCache> resultCache;
    // When no step delivered alignment weights the result carries none, so the array's old
    // contents are not taken for this window's.
    if (decodingInputs)
        resultCache = DecodingCache{decodingInputs->keyCache(), decodingInputs->valueCache(),
                                    hasAlignment ? std::optional(decodingInputs->alignmentWeights())
                                                 : std::nullopt};
    const auto finalized = sampler.finalize(tokens, logProbs);
    // The positions found in the tokens are used below to cut the log-probabilities too, so the
    // lists must match exactly.
    if (finalized.logProbs.size() != finalized.tokens.size())
        throw WhisperError::decodingFailed(
            "The token sampler gave " + std::to_string(finalized.logProbs.size()) +
            " log-probabilities for " + std::to_string(finalized.tokens.size()) + " tokens");
    const auto& all = finalized.tokens;
    // Cuts from the start-of-transcript token through the first end token after it. With the start
    // at index 2 and end tokens at 6 and 7, first is 2 and last is 7, leaving five tokens. Without
    // a start token the cut begins at 0; without an end token it runs to the end.
    const auto start = std::find(all.begin(), all.end(), special.startOfTranscriptToken);
    const auto first = static_cast<std::size_t>(start == all.end() ? 0 : start - all.begin());
    const auto end =
        std::find(all.begin() + static_cast<std::ptrdiff_t>(first), all.end(), special.endToken);
    const auto last =
        static_cast<std::size_t>(end == all.end() ? all.size() : end - all.begin() + 1);

    DecodingResult result;
    result.tokens.assign(all.begin() + static_cast<std::ptrdiff_t>(first),
                         all.begin() + static_cast<std::ptrdiff_t>(last));
    const std::vector<float> segmentLogProbs(
        finalized.logProbs.begin() + static_cast<std::ptrdiff_t>(first),
        finalized.logProbs.begin() + static_cast<std::ptrdiff_t>(last));
    result.avgLogProb = average(segmentLogProbs);
    for (std::size_t i = 0; i < result.tokens.size(); ++i)
        result.tokenLogProbs.push_back({{result.tokens[i], segmentLogProbs[i]}});
    std::vector<int> textTokens;
    std::copy_if(result.tokens.begin(), result.tokens.end(), std::back_inserter(textTokens),
                 [&](int token) { return token < special.specialTokenBegin; });
    // Measured on text tokens alone, unlike the ratio in the progress reports, which covers the
    // whole token list.
    result.compressionRatio = TextUtilities::compressionRatio(textTokens);
    // A greedy sampler knows the temperature it really used; for other samplers the requested one
    // is reported.
    if (const auto* greedy = dynamic_cast<const GreedyTokenSampler*>(&sampler))
        result.temperature = OndrelCore::rounded(static_cast<float>(greedy->temperature()), 3);
    else
        result.temperature = options.temperature;

    if (options.language) {
        result.language = *options.language;
        // A requested language was not sampled, so it is entered with a log-probability of 0.
        result.languageProbs = {{result.language, 0.0f}};
    } else {
        const auto& languages = tokenizer->allLanguageTokens();
        // The first language token in the cut list decides. Its log-probability is read at the
        // same index, and is 0 when the token was part of the prompt.
        const auto found = std::find_if(result.tokens.begin(), result.tokens.end(),
                                        [&](int token) { return languages.count(token) > 0; });
        if (found == result.tokens.end()) {
            result.language = std::string(Constants::defaultLanguageCode);
            result.languageProbs = {{result.language, 0.0f}};
        } else {
            result.language = trimmedLanguage(*tokenizer, *found);
            result.languageProbs = {
                {result.language,
                 segmentLogProbs[static_cast<std::size_t>(found - result.tokens.begin())]}};
        }
    }
    result.text = tokenizer->decode(result.tokens);
    Logging::debug("Completed window: ", result.text);
    result.cache = resultCache;
    result.fallback = DecodingFallback::make(options, isFirstTokenLogProbTooLow, 0.0f,
                                             result.compressionRatio, result.avgLogProb);
    result.timings = totals;
    return result;
}

DecodingResult TextDecoder::detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                           DecodingInputsType& inputs, TokenSampling& sampler,
                                           const DecodingOptions&, _Float16,
                                           std::stop_token stopToken) {
    const auto tokenizer = this->tokenizer();
    if (!tokenizer)
        throw WhisperError::tokenizerUnavailable();
    const auto logitsDim = logitsSize();
    if (!logitsDim)
        throw WhisperError::modelsUnavailable("Failed to read logits size from model");
    const int start = tokenizer->specialTokens().startOfTranscriptToken;
    const std::vector<int> tokens{start};
    const std::vector<float> logProbs{0.0f};
    const auto filter = languageFilter(*tokenizer, *logitsDim);

    // These values stay in the inputs after the call. The masks are not touched here, so the
    // caller must hand them over with position 0 ready.
    inputs.inputIds()[0] = start;
    inputs.cacheLength()[0] = 0;
    const auto predictionStart = Clock::now();
    Logging::debug("Detecting language...");
    const auto* decodingInputs = dynamic_cast<const DecodingInputs*>(&inputs);
    if (!decodingInputs)
        throw WhisperError::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");
    // Only the logits are used; the cache updates of this single step are not written back.
    const auto output = predictLogits({decodingInputs->inputIds(), decodingInputs->cacheLength(),
                                       decodingInputs->keyCache(), decodingInputs->valueCache(),
                                       decodingInputs->kvCacheUpdateMask(), encoderOutput,
                                       decodingInputs->decoderKeyPaddingMask()},
                                      stopToken);
    if (!output || !output->logits) {
        Logging::error("Unable to decode logits");
        throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
    }
    const double prediction = secondsSince(predictionStart);
    const auto logits = filter->filterLogits(*output->logits, tokens);

    const auto samplingStart = Clock::now();
    const auto sampled = sampler.update(tokens, logits, logProbs);
    const double sampling = secondsSince(samplingStart);
    // The loop below reads a log-probability for each sampled token, so a shorter list is refused;
    // a longer one does no harm.
    if (sampled.tokens.empty() || sampled.logProbs.size() < sampled.tokens.size())
        throw WhisperError::decodingFailed("The token sampler gave no language token");

    DecodingResult result;
    const auto& languages = tokenizer->allLanguageTokens();
    // Tokens that are not languages, such as a start token the sampler passes through, are
    // skipped.
    for (std::size_t i = 0; i < sampled.tokens.size(); ++i)
        if (languages.count(sampled.tokens[i]))
            result.languageProbs[trimmedLanguage(*tokenizer, sampled.tokens[i])] =
                sampled.logProbs[i];
    // The last sampled token names the language. An unknown code falls back to the default, while
    // languageProbs keeps what was sampled and may lack an entry for that default.
    const auto code = trimmedLanguage(*tokenizer, sampled.tokens.back());
    if (Constants::languageCodes().count(code)) {
        Logging::debug("Detected language: ", code);
        result.language = code;
    } else {
        Logging::error("Detected language ", code, " is not supported, defaulting to ",
                       std::string(Constants::defaultLanguageCode));
        result.language = std::string(Constants::defaultLanguageCode);
    }
    // Only prediction and sampling are reported; the time spent in the filter falls between the
    // two measurements.
    TranscriptionTimings timings;
    timings.decodingPredictions = prediction;
    timings.decodingSampling = sampling;
    result.timings = timings;
    return result;
}

} // namespace Sonalet
