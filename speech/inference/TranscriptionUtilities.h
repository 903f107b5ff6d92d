// Helpers over transcription results: moving a segment to its place in the whole audio, segment
// lines as text, comparing two word lists, and merging several results into one. They keep no
// state and read each result field under its own lock: callable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/values/TranscriptionResult.h"
#include "speech/values/TranscriptionSegment.h"

namespace Sonalet::TranscriptionUtilities {

// The segment moved seekTime seconds later: seek by the samples of seekTime x 16000 (multiplied
// in 32-bit floats, truncated toward zero), start, end and every word's times by seekTime.
// Throws OndrelCore::ContractError, before anything is converted, when seekTime is not finite,
// its samples do not fit 64 bits, or the moved seek does not fit the segment's seek.
TranscriptionSegment updateSegmentTimings(TranscriptionSegment segment, float seekTime);

// One line per segment: "[<start> --> <end>] <text>" with times to two decimals, or the text.
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                        bool withTimestamps);

// The leading words of `second` whose normalized text equals that of `first` at the same place.
std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second);
// The words of `second` after its longest common prefix with `first`.
std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second);

// A new result of the given ones (a null entry is an absent result). Text: the confirmed
// words run together when given, else every entry's text joined with one space (an absent one
// adding an empty text). Segments: those of the present results in order, each id the result's
// place among the present ones plus the segment's place in its result, times unchanged.
// Language: the first present result's, else "en". Timings: the smallest start and first-token
// time, the largest load times, no specialization times, every other field summed, and the full
// pipeline the smaller of the summed durations and the span from the first start to the last
// end. No seek time.
std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);

} // namespace Sonalet::TranscriptionUtilities
