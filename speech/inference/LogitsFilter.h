// The standard logits filters of the text decoder (listed tokens, blanks at the start of
// sampling, the timestamp rules, languages only) and the list one decode applies. Filters are
// immutable once built: any number of threads may use one at once, each on its own logits.
// Logits must be [1, 1, n] float16 (OndrelCore::ContractError otherwise); only ids in [0, n) are
// ever written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "speech/inference/LogitsFiltering.h"
#include "speech/values/DecodingOptions.h"
#include "speech/values/WhisperTokenizer.h"

namespace Sonalet {

// Positions of tokens in the logits: [0, 0, token].
using TokenIndexes = std::vector<std::vector<std::int64_t>>;

// Forbids the listed tokens at every step. Ids outside the vocabulary are never written.
class SuppressTokensFilter : public LogitsFiltering {
public:
    explicit SuppressTokensFilter(std::vector<int> suppressTokens);

    ML::MLMultiArray filterLogits(const ML::MLMultiArray& logits,
                                  const std::vector<int>& tokens) override;

    const std::vector<int>& suppressTokens() const { return suppressTokens_; }
    const TokenIndexes& suppressTokenIndexes() const { return suppressTokenIndexes_; }

private:
    std::vector<int> suppressTokens_;
    TokenIndexes suppressTokenIndexes_;
};

// Forbids the whitespace and end tokens at the first sampled step only: when the decode holds
// exactly sampleBegin tokens.
class SuppressBlankFilter : public LogitsFiltering {
public:
    SuppressBlankFilter(SpecialTokens specialTokens, int sampleBegin);

    ML::MLMultiArray filterLogits(const ML::MLMultiArray& logits,
                                  const std::vector<int>& tokens) override;

    const SpecialTokens& specialTokens() const { return specialTokens_; }
    int sampleBegin() const { return sampleBegin_; }
    const TokenIndexes& suppressTokenIndexes() const { return suppressTokenIndexes_; }

private:
    SpecialTokens specialTokens_;
    int sampleBegin_;
    TokenIndexes suppressTokenIndexes_;
};

// The rules that keep timestamps in rising pairs around text: no "no timestamps" token, no text
// right after a lone timestamp, no timestamp after a closed pair, none going back in time, and
// a timestamp forced when all timestamps together outweigh the best text token (compared in
// half precision, a tie leaving text allowed). Sampling begins at sampleBegin; a multilingual
// decode begins after its task token at the earliest, sought among the start-of-transcript token
// (the first token when there is none) and the two after it; without a task token there the
// filter leaves the logits alone.
class TimestampRulesFilter : public LogitsFiltering {
public:
    TimestampRulesFilter(SpecialTokens specialTokens, int sampleBegin,
                         std::optional<int> maxInitialTimestampIndex, bool isModelMultilingual);

    ML::MLMultiArray filterLogits(const ML::MLMultiArray& logits,
                                  const std::vector<int>& tokens) override;

    const SpecialTokens& specialTokens() const { return specialTokens_; }
    int sampleBegin() const { return sampleBegin_; }
    // Kept for callers to read; no rule uses it.
    std::optional<int> maxInitialTimestampIndex() const { return maxInitialTimestampIndex_; }
    bool isModelMultilingual() const { return isModelMultilingual_; }

private:
    // Where sampling begins in the tokens; nothing when a multilingual decode has no task token.
    std::optional<std::size_t> sampleBegin(const std::vector<int>& tokens) const;

    SpecialTokens specialTokens_;
    int sampleBegin_;
    std::optional<int> maxInitialTimestampIndex_;
    bool isModelMultilingual_;
};

// Leaves only language tokens allowed once the decode holds sampleBegin tokens. The list of
// the other ids is built once, here.
class LanguageLogitsFilter : public LogitsFiltering {
public:
    LanguageLogitsFilter(std::unordered_set<int> allLanguageTokens, int logitsDim, int sampleBegin);

    ML::MLMultiArray filterLogits(const ML::MLMultiArray& logits,
                                  const std::vector<int>& tokens) override;

    const std::unordered_set<int>& allLanguageTokens() const { return allLanguageTokens_; }
    int logitsDim() const { return logitsDim_; }
    int sampleBegin() const { return sampleBegin_; }
    const TokenIndexes& nonLanguageTokenIndexes() const { return nonLanguageTokenIndexes_; }

private:
    std::unordered_set<int> allLanguageTokens_;
    int logitsDim_;
    int sampleBegin_;
    TokenIndexes nonLanguageTokenIndexes_;
};

// The filters of one decode of a window, in the order they apply: the configured extra filters,
// then the blank filter (options.suppressBlank), the filter of options.suppressTokens (ids of
// ordinary tokens only) and, unless options.withoutTimestamps, the timestamp rules.
// initialPromptIndex is the length of the forced prompt: where sampling begins.
std::vector<std::shared_ptr<LogitsFiltering>>
createLogitsFilters(const DecodingOptions& options, int initialPromptIndex,
                    const WhisperTokenizer& tokenizer, bool isModelMultilingual,
                    const std::vector<std::shared_ptr<LogitsFiltering>>& extraFilters = {});

} // namespace Sonalet
