/*
 * Forbids tokens by writing minus infinity over their scores in the logits array, which each
 * filter changes in place and hands back. The filters differ in when they act: by the number of
 * tokens so far, by the timestamps already sampled, or at each call. createLogitsFilters puts the
 * timestamp rules last, so that in list order their probability comparison sees what the other
 * filters have already forbidden.
 */
#include "speech/inference/LogitsFilter.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "core/support/ContractError.h"
#include "core/support/Logging.h"
#include "core/support/MLMultiArrayExtensions.h"
#include "platform/ml/HalfPrecision.h"
#include "platform/ml/NeuralKernels.h"

namespace Sonalet {

namespace {

using OndrelCore::Logging;

const auto minusInfinity = static_cast<_Float16>(-INFINITY);

// Coordinates in a [1, 1, V] array; mask reads the third entry as the token.
std::vector<std::int64_t> tokenIndex(int token) {
    return {0, 0, token};
}

// The vocabulary size of [1, 1, V] half-precision logits; ContractError for any other array.
std::int64_t vocabularySize(const ML::MLMultiArray& logits) {
    // Both mask overloads pass through here before writing, so an array of another shape or type
    // throws unchanged. The raw half-precision read further down relies on the same check.
    const auto& shape = logits.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1 ||
        logits.dataType() != ML::MLMultiArrayDataType::float16)
        throw OndrelCore::ContractError("Logits must be [1, 1, n] float16, not " +
                                        std::string(ML::dataTypeName(logits.dataType())) + " " +
                                        ML::shapeText(shape));
    return shape[2];
}

// Forbids the tokens at the indexes that lie inside the vocabulary.
void mask(const ML::MLMultiArray& logits, const TokenIndexes& indexes) {
    const auto vocabulary = vocabularySize(logits);
    const auto inside = [&](const auto& index) { return index[2] >= 0 && index[2] < vocabulary; };
    // When all indexes fit, the list is used as it is and nothing is copied. Otherwise the
    // outsiders are dropped: with a vocabulary of 100, token 100 is skipped and 99 is kept.
    if (std::all_of(indexes.begin(), indexes.end(), inside)) {
        OndrelCore::fill(logits, indexes, minusInfinity);
        return;
    }
    TokenIndexes kept;
    std::copy_if(indexes.begin(), indexes.end(), std::back_inserter(kept), inside);
    OndrelCore::fill(logits, kept, minusInfinity);
}

// Forbids the tokens from lower up to, not including, upper that lie inside the vocabulary.
void mask(const ML::MLMultiArray& logits, std::int64_t lower, std::int64_t upper) {
    const auto vocabulary = vocabularySize(logits);
    // With a vocabulary of 100, the range 90 to 120 becomes 90 to 100. A range that ends up empty
    // or reversed writes nothing.
    lower = std::clamp<std::int64_t>(lower, 0, vocabulary);
    upper = std::clamp<std::int64_t>(upper, 0, vocabulary);
    if (lower < upper)
        OndrelCore::fillLastDimension(logits, lower, upper, minusInfinity);
}

// Returns false so that a caller can log and answer no in one statement; the timestamp rules then
// leave text tokens as they are.
bool testFailed(const std::string& description) {
    Logging::error("TimestampRulesFilter error: " + description);
    return false;
}

// Whether all timestamps together are more likely than the best other token. Both sides are
// read from the log-soft-max of the logits in half precision and compared strictly, so a tie
// leaves text allowed. Any problem is logged and answers no.
bool sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const ML::MLMultiArray& logits,
                                                        std::int64_t timeTokenBegin) {
    // The comparison needs at least one token on each side, so timeTokenBegin must lie from 1 to
    // count - 1.
    const auto count = vocabularySize(logits);
    if (timeTokenBegin >= count) {
        Logging::error("Cannot create `logSumExpInputDescriptor`");
        return false;
    }
    if (timeTokenBegin <= 0) {
        Logging::error("Cannot create `maxTextTokenLogProbInputDescriptor`");
        return false;
    }
    // The logits as floats in the calling thread's scratch row, so that nothing
    // vocabulary-sized is allocated; the last axis of an array is contiguous.
    const auto* data = static_cast<const _Float16*>(logits.dataPointer());
    float* row = ML::threadScratch(0, count);
    ML::halfToFloat(data, row, count);

    // NaN and +infinity both fail the "< INFINITY" test and clear the flag. Minus infinity passes,
    // because that is how forbidden tokens look.
    bool valid = true;
    float bestText = -INFINITY;
    for (std::int64_t i = 0; i < timeTokenBegin; ++i) {
        bestText = std::max(bestText, row[i]);
        valid &= row[i] < INFINITY;
    }
    float bestTimestamp = -INFINITY;
    for (auto i = timeTokenBegin; i < count; ++i) {
        bestTimestamp = std::max(bestTimestamp, row[i]);
        valid &= row[i] < INFINITY;
    }
    if (!valid)
        return testFailed("the logits hold a value that is not a number or +infinity");
    // Subtracting the largest score before exponentiating keeps the largest exponent at 0, so high
    // logits cannot overflow the sum.
    const float best = std::max(bestText, bestTimestamp);
    if (best == -INFINITY)
        return testFailed("the logits hold no finite value");
    // With all timestamps forbidden the answer is no; going on would subtract infinity from
    // infinity.
    if (bestTimestamp == -INFINITY)
        return false;

    // Log-soft-max values in half precision, as a half-precision output vector holds them.
    const float logSum = std::log(ML::exponentiate(row, count, 1, best));
    const auto logProb = [&](float x) { return static_cast<_Float16>((x - best) - logSum); };

    // Log-sum-exp over the timestamps' log-probabilities.
    const float top = logProb(bestTimestamp);
    // Summing relative to the best timestamp keeps the terms near 1. Three timestamps of
    // probability 0.2 against a text token of 0.4 give 1 + 1 + 1 = 3, and log 0.2 + log 3 = log
    // 0.6, so the timestamps win together though none does alone.
    float timestampSum = 0;
    for (auto i = timeTokenBegin; i < count; ++i)
        timestampSum += std::exp(static_cast<float>(logProb(static_cast<float>(data[i]))) - top);
    const auto timestamps = static_cast<_Float16>(top + std::log(timestampSum));
    // If all text is forbidden, the right side is minus infinity and the timestamps win.
    return timestamps > logProb(bestText);
}

// The maximum initial timestamp as a count of 0.02 s steps, when it is one.
std::optional<int> timestampIndex(std::optional<float> seconds) {
    if (!seconds)
        return std::nullopt;
    // 1.0 s gives 50 steps, fractions being cut off. NaN and values beyond the range of int give
    // nothing, since converting them would be undefined.
    const float steps = *seconds / 0.02f;
    if (!(steps >= -2147483648.0f && steps < 2147483648.0f))
        return std::nullopt;
    return static_cast<int>(steps);
}

} // namespace

SuppressTokensFilter::SuppressTokensFilter(std::vector<int> suppressTokens)
    : suppressTokens_(std::move(suppressTokens)) {
    // Negative tokens are dropped now; those beyond the vocabulary stay until mask knows its size.
    for (const auto token : suppressTokens_)
        if (token >= 0)
            suppressTokenIndexes_.push_back(tokenIndex(token));
}

ML::MLMultiArray SuppressTokensFilter::filterLogits(const ML::MLMultiArray& logits,
                                                    const std::vector<int>&) {
    mask(logits, suppressTokenIndexes_);
    return logits;
}

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens specialTokens, int sampleBegin)
    : specialTokens_(specialTokens),
      sampleBegin_(sampleBegin), suppressTokenIndexes_{tokenIndex(specialTokens.whitespaceToken),
                                                       tokenIndex(specialTokens.endToken)} {}

ML::MLMultiArray SuppressBlankFilter::filterLogits(const ML::MLMultiArray& logits,
                                                   const std::vector<int>& tokens) {
    // Acts just for the first sampled token: with sampleBegin_ at 4, when exactly four tokens are
    // present. The sign test comes first because a negative value would turn into a huge unsigned
    // one.
    if (sampleBegin_ >= 0 && tokens.size() == static_cast<std::size_t>(sampleBegin_))
        mask(logits, suppressTokenIndexes_);
    return logits;
}

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens, int sampleBegin,
                                           std::optional<int> maxInitialTimestampIndex,
                                           bool isModelMultilingual)
    : specialTokens_(specialTokens), sampleBegin_(sampleBegin),
      maxInitialTimestampIndex_(maxInitialTimestampIndex),
      isModelMultilingual_(isModelMultilingual) {}

std::optional<std::size_t> TimestampRulesFilter::sampleBegin(const std::vector<int>& tokens) const {
    const auto configured = static_cast<std::size_t>(std::max(sampleBegin_, 0));
    if (!isModelMultilingual_)
        return configured;
    // The task token follows the start of transcript and the language; a previous-text prompt
    // may come before them.
    const auto start =
        std::find(tokens.begin(), tokens.end(), specialTokens_.startOfTranscriptToken);
    // Without a start token the search begins at the first token. It covers three tokens at most,
    // fewer if the list ends sooner.
    const auto first = start == tokens.end() ? tokens.begin() : start;
    const auto last = first + std::min<std::ptrdiff_t>(3, tokens.end() - first);
    const auto task = std::find_if(first, last, [&](int token) {
        return token == specialTokens_.transcribeToken || token == specialTokens_.translateToken;
    });
    if (task == last)
        return std::nullopt;
    // With five tokens of earlier text, the start token is at index 5 and the task at 7, so
    // sampling begins at 8 even if 3 was configured. No task token means no answer, and
    // filterLogits then changes nothing.
    return std::max(static_cast<std::size_t>(task - tokens.begin()) + 1, configured);
}

ML::MLMultiArray TimestampRulesFilter::filterLogits(const ML::MLMultiArray& logits,
                                                    const std::vector<int>& tokens) {
    const auto begin = sampleBegin(tokens);
    // While the prompt is still being fed there is nothing to constrain.
    if (!begin || tokens.size() < *begin)
        return logits;
    const std::int64_t timeTokenBegin = specialTokens_.timeTokenBegin;
    const auto isTimestamp = [&](int token) { return token >= timeTokenBegin; };
    const std::int64_t noTimestamps = specialTokens_.noTimestampsToken;
    mask(logits, noTimestamps, noTimestamps + 1);

    if (tokens.size() > *begin) {
        const auto sampled = std::span(tokens).subspan(*begin);
        const bool last = isTimestamp(sampled.back());
        // A lone sampled token counts as following a timestamp. So after one opening timestamp, or
        // after two in a row, all timestamps are closed; after text and then a timestamp, the
        // tokens below endToken are closed instead.
        const bool penultimate = sampled.size() < 2 || isTimestamp(sampled[sampled.size() - 2]);
        if (last && penultimate)
            mask(logits, timeTokenBegin, vocabularySize(logits));
        else if (last)
            mask(logits, 0, specialTokens_.endToken);

        // The latest timestamp sets the limit, even with text after it. If timeTokenBegin is 1000
        // and that timestamp is 1050, tokens 1000 to 1049 are closed just after it ends a text,
        // and 1050 as well once more text follows.
        const auto lastTimestamp = std::find_if(sampled.rbegin(), sampled.rend(), isTimestamp);
        if (lastTimestamp != sampled.rend()) {
            // A timestamp closing a pair may repeat the one before; otherwise time moves on.
            const auto upper = std::int64_t{*lastTimestamp} + (last && !penultimate ? 0 : 1);
            mask(logits, timeTokenBegin, upper);
        }
    }

    // Must come after the masks above, so that timestamps they closed add nothing to the sum.
    if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, timeTokenBegin))
        mask(logits, 0, timeTokenBegin);
    return logits;
}

LanguageLogitsFilter::LanguageLogitsFilter(std::unordered_set<int> allLanguageTokens, int logitsDim,
                                           int sampleBegin)
    : allLanguageTokens_(std::move(allLanguageTokens)), logitsDim_(logitsDim),
      sampleBegin_(sampleBegin) {
    // Lists the tokens to forbid once, at construction, so a call needs no set lookups. Tokens
    // from logitsDim_ on are not in the list and stay as they are.
    for (int token = 0; token < logitsDim_; ++token)
        if (!allLanguageTokens_.contains(token))
            nonLanguageTokenIndexes_.push_back(tokenIndex(token));
}

ML::MLMultiArray LanguageLogitsFilter::filterLogits(const ML::MLMultiArray& logits,
                                                    const std::vector<int>& tokens) {
    // Unlike the blank filter, this one keeps acting on later tokens; a negative sampleBegin_
    // makes it act at any length.
    if (sampleBegin_ < 0 || tokens.size() >= static_cast<std::size_t>(sampleBegin_))
        mask(logits, nonLanguageTokenIndexes_);
    return logits;
}

std::vector<std::shared_ptr<LogitsFiltering>>
createLogitsFilters(const DecodingOptions& options, int initialPromptIndex,
                    const WhisperTokenizer& tokenizer, bool isModelMultilingual,
                    const std::vector<std::shared_ptr<LogitsFiltering>>& extraFilters) {
    const auto& specialTokens = tokenizer.specialTokens();
    // Works on a copy, so the caller's list stays as it was; the extra filters come first.
    auto filters = extraFilters;
    if (options.suppressBlank)
        filters.push_back(std::make_shared<SuppressBlankFilter>(specialTokens, initialPromptIndex));
    if (!options.suppressTokens.empty()) {
        std::vector<int> ordinary;
        std::copy_if(options.suppressTokens.begin(), options.suppressTokens.end(),
                     std::back_inserter(ordinary), [&](int token) {
                         // Tokens from specialTokenBegin on cannot be forbidden through this
                         // option. If nothing remains, the filter is still added and masks
                         // nothing.
                         return token >= 0 && token < specialTokens.specialTokenBegin;
                     });
        filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(ordinary)));
    }
    // Leaving here also keeps the no-timestamps token open, as the timestamp rules are what forbid
    // it.
    if (options.withoutTimestamps)
        return filters;
    filters.push_back(std::make_shared<TimestampRulesFilter>(
        specialTokens, initialPromptIndex, timestampIndex(options.maxInitialTimestamp),
        isModelMultilingual));
    return filters;
}

} // namespace Sonalet
