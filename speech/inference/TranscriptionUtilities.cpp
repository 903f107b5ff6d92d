/*
 * Moves segments in time, turns them into text lines, compares word lists and merges several
 * results into one. Each function takes its input by value or const reference and returns a new
 * value, so no call depends on an earlier one. The suffix comparison rests on the prefix
 * comparison. Merging walks the results once, gathers segments, language and timings from the
 * present ones, and passes the timings to a private helper that sums them, takes the largest or
 * takes the smallest, field by field.
 */
#include "speech/inference/TranscriptionUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/support/ContractError.h"
#include "core/support/FoundationExtensions.h"
#include "core/support/Logging.h"
#include "speech/values/Constants.h"
#include "speech/values/Extensions.h"

namespace Sonalet::TranscriptionUtilities {
namespace {

using Timings = TranscriptionTimings;

// The fields that add up across results.
constexpr double Timings::*summedFields[] = {
    &Timings::inputAudioSeconds,
    &Timings::audioLoading,
    &Timings::audioProcessing,
    &Timings::logmels,
    &Timings::encoding,
    &Timings::decodingInit,
    &Timings::decodingLoop,
    &Timings::decodingPredictions,
    &Timings::decodingFiltering,
    &Timings::decodingSampling,
    &Timings::decodingFallback,
    &Timings::decodingWindowing,
    &Timings::decodingKvCaching,
    &Timings::decodingWordTimestamps,
    &Timings::decodingNonPrediction,
    &Timings::totalAudioProcessingRuns,
    &Timings::totalLogmelRuns,
    &Timings::totalEncodingRuns,
    &Timings::totalDecodingLoops,
    &Timings::totalKVUpdateRuns,
    &Timings::totalTimestampAlignmentRuns,
    &Timings::totalDecodingFallbacks,
    &Timings::totalDecodingWindows,
};

// The fields where the longest one counts.
constexpr double Timings::*largestFields[] = {
    &Timings::modelLoading,    &Timings::prewarmLoadTime,   &Timings::encoderLoadTime,
    &Timings::decoderLoadTime, &Timings::tokenizerLoadTime,
};

Timings mergedTimings(const std::vector<Timings>& all) {
    Timings merged;
    // Set before the empty check so that a merge of nothing reports zeros here. inputAudioSeconds
    // also has to start at 0 because the loop adds to it.
    merged.pipelineStart = merged.firstTokenTime = merged.inputAudioSeconds = 0;
    if (all.empty())
        return merged;
    // The minimum searches start from the first entry, since the 0 set above would beat every
    // positive time.
    merged.pipelineStart = all.front().pipelineStart;
    merged.firstTokenTime = all.front().firstTokenTime;
    double fullPipelineSum = 0;
    double lastEnd = all.front().pipelineStart + all.front().fullPipeline;
    for (const auto& timings : all) {
        merged.pipelineStart = std::min(merged.pipelineStart, timings.pipelineStart);
        merged.firstTokenTime = std::min(merged.firstTokenTime, timings.firstTokenTime);
        for (auto field : largestFields)
            merged.*field = std::max(merged.*field, timings.*field);
        for (auto field : summedFields)
            merged.*field += timings.*field;
        fullPipelineSum += timings.fullPipeline;
        lastEnd = std::max(lastEnd, timings.pipelineStart + timings.fullPipeline);
    }
    // Results that ran side by side must not count shared time twice, and idle gaps between
    // results must not count at all. Starts 10 and 12 lasting 5 each: sum 10, span 17 - 10 = 7,
    // gives 7. Starts 0 and 100 lasting 5 each: sum 10, span 105, gives 10.
    merged.fullPipeline = std::min(fullPipelineSum, lastEnd - merged.pipelineStart);
    return merged;
}

} // namespace

TranscriptionSegment updateSegmentTimings(TranscriptionSegment segment, float seekTime) {
    // 1.5 s gives 24000 samples. The range test below is written as a negation because every
    // comparison with NaN is false, so NaN ends in the throw along with the infinities.
    const float samples = seekTime * 16000.0f;
    // 2^63 is exact as a float; every float inside [-2^63, 2^63) converts without overflow.
    if (!(samples >= -9223372036854775808.0f && samples < 9223372036854775808.0f))
        throw OndrelCore::ContractError("A seek time of " + OndrelCore::logText(seekTime) +
                                        " s is no count of samples");
    // Converting a float outside the 64-bit range is undefined, so this has to stay after the
    // check.
    const auto shift = static_cast<std::int64_t>(samples);
    using Seek = decltype(segment.seek);
    const std::int64_t seek = segment.seek;
    // The limits are moved by the shift instead of adding first, because the signed sum itself
    // could overflow. The sign tests keep the subtraction from overflowing too.
    if ((shift > 0 && seek > std::numeric_limits<Seek>::max() - shift) ||
        (shift < 0 && seek < std::numeric_limits<Seek>::min() - shift))
        throw OndrelCore::ContractError("A seek of " + std::to_string(seek) + " moved by " +
                                        std::to_string(shift) +
                                        " samples lies outside a segment's seek");
    segment.seek = static_cast<Seek>(seek + shift);
    // The times move by the seconds as given, not by the truncated sample count that moved seek.
    segment.start += seekTime;
    segment.end += seekTime;
    if (segment.words)
        for (auto& word : *segment.words) {
            word.start += seekTime;
            word.end += seekTime;
        }
    return segment;
}

std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                        bool withTimestamps) {
    // With timestamps, a segment from 1.5 to 3.25 gives "[1.50 --> 3.25] " followed by its text
    // unchanged.
    std::vector<std::string> lines;
    lines.reserve(segments.size());
    for (const auto& segment : segments)
        lines.push_back(withTimestamps ? OndrelCore::formatted("[%.2f --> %.2f] ",
                                                               static_cast<double>(segment.start),
                                                               static_cast<double>(segment.end)) +
                                             segment.text
                                       : segment.text);
    return lines;
}

std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second) {
    std::vector<WordTiming> prefix;
    for (std::size_t i = 0; i < std::min(first.size(), second.size()); ++i) {
        if (normalized(first[i].word) != normalized(second[i].word))
            break;
        // The entry of the second list is kept, so spelling and times are those of the second list
        // even where the first differs before normalizing. An empty list on either side gives an
        // empty prefix.
        prefix.push_back(second[i]);
    }
    return prefix;
}

std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second) {
    // The prefix is never longer than the second list, so the start iterator below stays in range.
    // For a b c against a b d e the prefix has 2 words and d e is returned.
    const auto prefixLength = findLongestCommonPrefix(first, second).size();
    return {second.begin() + static_cast<std::ptrdiff_t>(prefixLength), second.end()};
}

std::shared_ptr<TranscriptionResult>
mergeTranscriptionResults(const std::vector<std::shared_ptr<TranscriptionResult>>& results,
                          const std::optional<std::vector<WordTiming>>& confirmedWords) {
    std::string text;
    // A list that is given but empty still counts as given and yields an empty text. The words are
    // joined without a separator, so spacing has to come from the words themselves.
    if (confirmedWords) {
        for (const auto& word : *confirmedWords)
            text += word.word;
    } else {
        for (std::size_t i = 0; i < results.size(); ++i)
            text += (i ? " " : "") + (results[i] ? results[i]->text() : std::string());
    }

    std::vector<TranscriptionSegment> segments;
    std::vector<TranscriptionTimings> timings;
    std::optional<std::string> language;
    // Counts present results only: a null entry does not advance it.
    std::int64_t position = 0;
    for (const auto& result : results) {
        if (!result)
            continue;
        std::int64_t index = 0;
        // The loop variable is a copy, so giving it a new id and moving it away leaves the source
        // result as it was. Three segments in the first present result get 0, 1, 2; those of the
        // second start at 1.
        for (auto segment : result->segments()) {
            segment.id = position + index++;
            segments.push_back(std::move(segment));
        }
        if (!language)
            language = result->language();
        timings.push_back(result->timings());
        ++position;
    }
    // When no result is present, the segments are empty, the language falls back to the default
    // and the timings take the empty path of mergedTimings.
    return std::make_shared<TranscriptionResult>(
        std::move(text), std::move(segments),
        language.value_or(std::string(Constants::defaultLanguageCode)), mergedTimings(timings));
}

} // namespace Sonalet::TranscriptionUtilities
