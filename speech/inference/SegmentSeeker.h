// The standard segment seeker: cuts a decoded window at its timestamp tokens into timed segments,
// places the next window, and times the words of the segments by dynamic time warping over the
// decoder's cross-attention weights. It holds no state: any number of threads may share one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "speech/inference/SegmentSeeking.h"
#include "speech/values/TranscriptionSegment.h"

namespace Sonalet {

// The cheapest monotonic path through a token-by-frame matrix, from (0, 0) to the last cell:
// one (token, frame) pair per step, in forward order.
struct AlignmentPath {
    std::vector<std::int64_t> textIndices{};
    std::vector<std::int64_t> timeIndices{};
};

// How each cell of the warping was reached: one code per cell of (tokens + 1) x (frames + 1),
// row by row.
struct TraceMatrix {
    static constexpr std::int8_t diagonal = 0; // from the previous token and the previous frame
    static constexpr std::int8_t up = 1;       // from the previous token, same frame
    static constexpr std::int8_t left = 2;     // from the same token, previous frame

    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::vector<std::int8_t> codes{};

    std::int8_t at(std::int64_t row, std::int64_t column) const {
        return codes[static_cast<std::size_t>(row * columns + column)];
    }
};

// The chosen predecessor of one warping cell and the cost of reaching the cell through it.
struct CostAndTrace {
    double cost = 0;
    std::int8_t trace = TraceMatrix::left;
};

// Limits on word durations drawn from one window's words, in seconds.
struct WordDurationConstraints {
    float median = 0;
    float max = 0;
};

class SegmentSeeker : public SegmentSeeking {
public:
    // Throws WhisperError segmentingFailed when sampleRate is not positive, or so large that the
    // next seek does not fit a sample index.
    std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>
    findSeekPointAndSegments(const DecodingResult& decodingResult, const DecodingOptions& options,
                             std::int64_t allSegmentsCount, std::int64_t currentSeek,
                             std::int64_t segmentSize, std::int64_t sampleRate,
                             std::int64_t timeToken, std::int64_t specialToken,
                             const WhisperTokenizer& tokenizer) override;

    // The path through a [tokens, frames] matrix that collects the most weight; ties between
    // the three ways into a cell go left. Weights that are not finite count as 0. Throws
    // WhisperError segmentingFailed for a matrix of another rank.
    virtual AlignmentPath dynamicTimeWarping(const ML::MLMultiArray& matrix) const;
    // The cell rule: the diagonal when strictly cheapest, else up when strictly cheapest, else
    // left; each candidate's cost less the cell's weight.
    virtual CostAndTrace minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                         double matrixValue) const;
    // Walks the codes back from the last cell to the first. Throws WhisperError
    // segmentingFailed when the codes do not fill the matrix or one is unknown.
    virtual AlignmentPath backtrace(const TraceMatrix& trace) const;
    // Joins prepended marks to the following word and appended marks to the preceding one, then
    // drops words that are empty or only a mark. Membership in the sets is a substring test.
    virtual std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& alignment,
                                                      std::string_view prepended,
                                                      std::string_view appended) const;
    // The words of the tokens with times relative to the window start, from the warping path
    // over one row of weights per token; nothing when the tokens make fewer than two words. A
    // token without a log-probability adds nothing to its word's.
    virtual std::vector<WordTiming> findAlignment(std::span<const int> wordTokenIds,
                                                  const ML::MLMultiArray& alignmentWeights,
                                                  std::span<const float> tokenLogProbs,
                                                  const WhisperTokenizer& tokenizer) const;

    // Segments without tokens come back unchanged with empty word lists. Throws WhisperError
    // segmentingFailed when the weights are not half precision or hold fewer rows than the
    // segments hold tokens.
    std::optional<std::vector<TranscriptionSegment>>
    addWordTimestamps(const std::vector<TranscriptionSegment>& segments,
                      const ML::MLMultiArray& alignmentWeights, const WhisperTokenizer& tokenizer,
                      std::int64_t seek, std::int64_t segmentSize,
                      std::string_view prependPunctuations, std::string_view appendPunctuations,
                      float lastSpeechTimestamp, const DecodingOptions& options,
                      const TranscriptionTimings& timings) override;

    // The median of the positive word durations, at most 0.7 s, and twice it.
    virtual WordDurationConstraints
    calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) const;
    // Cuts words longer than maxDuration that are a sentence mark (their end moves) or follow
    // one (their start moves); the first word stays.
    virtual std::vector<WordTiming>
    truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> words, float maxDuration) const;
    // Hands the words out to the segments in order, in seconds of the whole audio rounded to
    // hundredths, and moves segment edges and implausible word edges where the two disagree.
    virtual std::vector<TranscriptionSegment>
    updateSegmentsWithWordTimings(const std::vector<TranscriptionSegment>& segments,
                                  const std::vector<WordTiming>& mergedAlignment, std::int64_t seek,
                                  float lastSpeechTimestamp, float constrainedMedianDuration,
                                  float maxDuration, const WhisperTokenizer& tokenizer) const;
};

} // namespace Sonalet
