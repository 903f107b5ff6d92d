/*
 * Turns one window's decoded tokens into timed segments, and places words in time inside them.
 * findSeekPointAndSegments cuts the tokens at pairs of timestamps and says where the next window
 * starts. addWordTimestamps lays the segments' tokens end to end, selects one row of alignment
 * weights per token, warps tokens against frames, groups them into words and shares the words out
 * among the segments. The order of its steps matters: duration limits are measured first, long
 * words are cut while sentence marks are still separate words, and only then are marks merged.
 * Times are in seconds, seeks in samples.
 */
#include "speech/inference/SegmentSeeker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "core/support/FoundationExtensions.h"
#include "core/support/Logging.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"
#include "speech/values/WhisperError.h"
#include "speech/values/WhisperTokenizer.h"

namespace Sonalet {

namespace {

// One timestamp step and one encoder frame both stand for 0.02 s.
constexpr float secondsPerStep = 0.02f;
// Frames of a 30 s window, assumed when the warping path is empty.
constexpr std::int64_t framesPerWindow = 1500;
// Turns seek into seconds when word times are placed; findSeekPointAndSegments divides by its
// sampleRate argument instead.
constexpr std::int64_t samplesPerSecond = 16000;

// In seconds. The median word length is held to this and the longest allowed word is twice the
// median, so at most 1.4 s.
constexpr float medianDurationCap = 0.7f;
// A word shorter than this share of the median may have its start moved back.
constexpr float shortWordFraction = 0.25f;
// The furthest such a start moves back, as a share of the median.
constexpr float shortWordShiftFraction = 0.5f;
// The end of a segment's first word must lie more than this many medians after the last speech
// before the word may be cut.
constexpr float firstWordMedians = 4.0f;
// In seconds: how far a word may stick out of its segment before the word is trimmed instead of
// the segment's edge being moved.
constexpr float segmentEdgeSlack = 0.5f;

constexpr std::array<std::string_view, 6> sentenceEndMarks = {".", "。", "!", "！", "?", "？"};

float round2(float x) {
    return OndrelCore::rounded(x, 2);
}

// 75 steps give 1.5 s. The same conversion serves timestamp tokens, counted from timeToken, and
// frame indices of the warping path.
float stepSeconds(std::int64_t steps) {
    return static_cast<float>(steps) * secondsPerStep;
}

// The segment text of the tokens: all of them, or only the text tokens.
std::string segmentText(std::span<const int> tokens, bool skipSpecialTokens,
                        const WhisperTokenizer& tokenizer) {
    if (!skipSpecialTokens)
        return tokenizer.decode(tokens);
    // Ids below specialTokenBegin count as text; the rest are dropped, which may leave an empty
    // list to decode.
    const auto specialTokenBegin = tokenizer.specialTokens().specialTokenBegin;
    std::vector<int> textTokens;
    std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(textTokens),
                 [&](int token) { return token < specialTokenBegin; });
    return tokenizer.decode(textTokens);
}

// One log-probability map per token of positions [from, to); positions the decoder left without
// one get an empty map.
std::vector<std::map<int, float>> logProbMaps(const DecodingResult& result, std::size_t from,
                                              std::size_t to) {
    // Needs from <= to, as the difference is unsigned. The size is fixed up front so that maps[k]
    // belongs to the segment's token k even when the log-probabilities run out early.
    std::vector<std::map<int, float>> maps(to - from);
    for (std::size_t i = from; i < to && i < result.tokenLogProbs.size(); ++i)
        maps[i - from] = result.tokenLogProbs[i];
    return maps;
}

// The segment of the result's tokens at positions [from, to).
TranscriptionSegment makeSegment(const DecodingResult& result, std::int64_t id,
                                 std::int64_t currentSeek, float start, float end, std::size_t from,
                                 std::size_t to, bool skipSpecialTokens,
                                 const WhisperTokenizer& tokenizer) {
    // Needs from <= to <= tokens.size(). The temperature, average log-probability, compression
    // ratio and no-speech probability describe the whole result and are repeated in each segment
    // cut from it.
    TranscriptionSegment segment;
    segment.id = id;
    segment.seek = currentSeek;
    segment.start = start;
    segment.end = end;
    segment.tokens.assign(result.tokens.begin() + static_cast<std::ptrdiff_t>(from),
                          result.tokens.begin() + static_cast<std::ptrdiff_t>(to));
    segment.text = segmentText(segment.tokens, skipSpecialTokens, tokenizer);
    segment.tokenLogProbs = logProbMaps(result, from, to);
    segment.temperature = result.temperature;
    segment.avgLogprob = result.avgLogProb;
    segment.compressionRatio = result.compressionRatio;
    segment.noSpeechProb = result.noSpeechProb;
    return segment;
}

// The text without spaces (general category Zs) and tabs at either end.
std::string trimmingWhitespace(std::string_view text) {
    // Testing single UTF-16 units is enough, because the space separators all lie in the Basic
    // Multilingual Plane and a surrogate half is never one.
    const auto units = Platform::toUTF16(text);
    const auto isSpace = [](char16_t unit) { return Platform::isSpaceSeparatorOrTab(unit); };
    const auto first = std::find_if_not(units.begin(), units.end(), isSpace);
    // base() gives the position just past the last kept unit. For text of spaces only, first is
    // the end and last the beginning, so the comparison below yields an empty string instead of
    // reading through first.
    const auto last = std::find_if_not(units.rbegin(), units.rend(), isSpace).base();
    return first < last ? Platform::toUTF8(std::u16string_view(&*first, last - first))
                        : std::string();
}

bool startsWithWhitespace(std::string_view text) {
    const auto units = Platform::toUTF16(text);
    // The empty test must come first: without it there would be no unit at 0 to read.
    return !units.empty() && Platform::isWhiteSpace(Platform::scalarAt(units, 0));
}

// Whether the text is one of the marks of the set: a non-empty substring of it.
bool isMember(std::string_view text, std::string_view set) {
    // find gives 0 for an empty text, so without the first test an empty word would count as a
    // mark.
    return !text.empty() && set.find(text) != std::string_view::npos;
}

// True only when the mark is the whole word: "." matches, "end." does not. The cut of long words
// therefore has to run before mergePunctuations joins marks to words.
bool isSentenceEnd(std::string_view text) {
    return std::find(sentenceEndMarks.begin(), sentenceEndMarks.end(), text) !=
           sentenceEndMarks.end();
}

// The word with the other word's text and tokens put after (or before) its own.
WordTiming joined(WordTiming word, const WordTiming& other, bool otherFirst) {
    // Only text and tokens are combined. Start, end and probability stay those of word, so a
    // joined mark adds no time to it.
    word.word = otherFirst ? other.word + word.word : word.word + other.word;
    word.tokens.insert(otherFirst ? word.tokens.begin() : word.tokens.end(), other.tokens.begin(),
                       other.tokens.end());
    return word;
}

} // namespace

std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>
SegmentSeeker::findSeekPointAndSegments(const DecodingResult& decodingResult,
                                        const DecodingOptions& options,
                                        std::int64_t allSegmentsCount, std::int64_t currentSeek,
                                        std::int64_t segmentSize, std::int64_t sampleRate,
                                        std::int64_t timeToken, std::int64_t /*specialToken*/,
                                        const WhisperTokenizer& tokenizer) {
    // Checked first because the rate is a divisor for both the time offset and the window's
    // length.
    if (sampleRate <= 0)
        throw WhisperError::segmentingFailed("Invalid sample rate " + std::to_string(sampleRate) +
                                             ": it must be positive");

    // A window judged silent is skipped whole and returns no segment list. A no-speech probability
    // above its threshold is enough, unless a log-probability threshold is set and the average
    // exceeds it. With thresholds 0.6 and -1.0, a result of 0.8 and -1.5 is skipped, while one of
    // 0.8 and -0.3 is kept.
    if (options.noSpeechThreshold && decodingResult.noSpeechProb > *options.noSpeechThreshold &&
        !(options.logProbThreshold && decodingResult.avgLogProb > *options.logProbThreshold))
        return {currentSeek + segmentSize, std::nullopt};

    const auto timeOffset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);
    const auto& tokens = decodingResult.tokens;
    const auto count = tokens.size();
    const auto isTimestamp = [&](std::size_t i) { return tokens[i] >= timeToken; };
    // With fewer than three tokens this is false for every pattern, so neither ending is
    // recognised and the subtraction from count cannot wrap around.
    const auto endsWith = [&](bool first, bool second, bool third) {
        return count >= 3 && isTimestamp(count - 3) == first && isTimestamp(count - 2) == second &&
               isTimestamp(count - 1) == third;
    };
    // Both endings expect a non-timestamp last: text, timestamp, end token is a single ending;
    // text, text, end token has none.
    const bool singleTimestampEnding = endsWith(false, true, false);
    const bool noTimestampEnding = endsWith(false, false, false);

    // A cut falls between the two timestamps of a pair: the first closes one segment, the second
    // opens the next. With t for a timestamp and e for an end token, t a b t t c t e has a pair at
    // 3 and 4, giving the cut 4; the lone timestamp at 6 later adds the cut 7. The slices are [0,
    // 4) and [4, 7), and e is in neither.
    std::vector<std::size_t> sliceEnds;
    for (std::size_t i = 1; i < count; ++i)
        if (isTimestamp(i) && isTimestamp(i - 1))
            sliceEnds.push_back(i);

    std::vector<TranscriptionSegment> segments;
    if (sliceEnds.empty()) {
        // Without a pair the whole result is one segment, ending at the last timestamp above
        // timeToken or, with none, at the window's end. timeToken itself stands for 0 s and would
        // give an empty span. A last timestamp of timeToken + 100 makes the segment 2 s long.
        std::optional<int> lastTimestamp;
        for (const auto token : tokens)
            if (token > timeToken)
                lastTimestamp = token;
        const auto duration =
            lastTimestamp ? stepSeconds(*lastTimestamp - timeToken)
                          : static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
        segments.push_back(makeSegment(decodingResult, allSegmentsCount, currentSeek, timeOffset,
                                       timeOffset + duration, 0, count, options.skipSpecialTokens,
                                       tokenizer));
        // The whole window is consumed, even when the last timestamp lies before its end.
        return {currentSeek + segmentSize, std::move(segments)};
    }

    if (singleTimestampEnding)
        sliceEnds.push_back(count - 1); // just after the lone timestamp, the last one
    else if (noTimestampEnding)
        sliceEnds.push_back(count);

    std::size_t sliceStart = 0;
    for (const auto sliceEnd : sliceEnds) {
        // Never empty, which front() and back() rely on: a slice ends with a timestamp or, if it
        // runs to the end of the tokens, begins with the second timestamp of a pair.
        std::vector<int> timestamps;
        std::copy_if(tokens.begin() + static_cast<std::ptrdiff_t>(sliceStart),
                     tokens.begin() + static_cast<std::ptrdiff_t>(sliceEnd),
                     std::back_inserter(timestamps), [&](int token) { return token >= timeToken; });
        const auto id = allSegmentsCount + static_cast<std::int64_t>(segments.size());
        segments.push_back(makeSegment(decodingResult, id, currentSeek,
                                       timeOffset + stepSeconds(timestamps.front() - timeToken),
                                       timeOffset + stepSeconds(timestamps.back() - timeToken),
                                       sliceStart, sliceEnd, options.skipSpecialTokens, tokenizer));
        sliceStart = sliceEnd;
    }

    // A lone last timestamp says that nothing more is spoken in the window, and a window without
    // text has nothing left to decode again: both consume the window. Only a window that ends
    // inside or right after a timestamp pair moves back to that pair.
    const auto specialTokenBegin = tokenizer.specialTokens().specialTokenBegin;
    const bool hasText = std::any_of(tokens.begin(), tokens.end(),
                                     [&](int token) { return token < specialTokenBegin; });
    if (noTimestampEnding || singleTimestampEnding || !hasText)
        return {currentSeek + segmentSize, std::move(segments)};
    // sliceStart is now the last cut, so this is the second timestamp of the last pair. The index
    // is valid because the case that adds count as a cut has already returned. 600 steps at 16000
    // samples per second advance the seek by 192000.
    const auto lastTimestamp = tokens[sliceStart];
    const auto advance = stepSeconds(lastTimestamp - timeToken) * static_cast<float>(sampleRate);
    // Casting a float of 2^63 or more to a 64-bit integer is undefined, so the range is tested
    // before the cast. The negated form also rejects NaN.
    if (!(advance < 0x1p63f))
        throw WhisperError::segmentingFailed("Invalid sample rate " + std::to_string(sampleRate) +
                                             ": the next seek does not fit a sample index");
    return {currentSeek + static_cast<std::int64_t>(advance), std::move(segments)};
}

// Finds a path from the first token and frame to the last, drawn to cells of high weight. The
// tables carry an extra row and column as a border: their cell (i, j) stands for token i - 1 and
// frame j - 1.
AlignmentPath SegmentSeeker::dynamicTimeWarping(const ML::MLMultiArray& matrix) const {
    if (matrix.shape().size() != 2)
        throw WhisperError::segmentingFailed("Invalid alignment matrix shape");
    const auto tokenCount = matrix.shape()[0];
    const auto frameCount = matrix.shape()[1];
    const auto columns = frameCount + 1;
    const auto cells = static_cast<std::size_t>((tokenCount + 1) * columns);

    // Only the corner costs 0. The rest of the border stays infinite, so cell (1, 1) is entered
    // diagonally and the path begins at the first token and frame.
    std::vector<double> cost(cells, std::numeric_limits<double>::infinity());
    cost[0] = 0;
    TraceMatrix trace{tokenCount + 1, columns, std::vector<std::int8_t>(cells, -1)};
    // The border gets codes as well, so that backtrace can walk along it to the corner when the
    // matrix has no rows or no columns.
    for (std::int64_t j = 1; j <= frameCount; ++j)
        trace.codes[static_cast<std::size_t>(j)] = TraceMatrix::left;
    for (std::int64_t i = 1; i <= tokenCount; ++i)
        trace.codes[static_cast<std::size_t>(i * columns)] = TraceMatrix::up;

    ML::withElementType(matrix.dataType(), [&](auto scalar) {
        using Scalar = decltype(scalar);
        matrix.withUnsafeBufferPointer<Scalar>([&](auto storage, const auto& strides) {
            for (std::int64_t i = 1; i <= tokenCount; ++i) {
                const auto* row = storage.data() + (i - 1) * strides[0];
                for (std::int64_t j = 1; j <= frameCount; ++j) {
                    const auto weight = static_cast<double>(row[(j - 1) * strides[1]]);
                    const auto cell = static_cast<std::size_t>(i * columns + j);
                    const auto above = cell - static_cast<std::size_t>(columns);
                    // Cells are filled row by row, left to right, so the three neighbours are
                    // final when read. A weight that is not finite counts as 0, since it would
                    // otherwise spread to the cells computed from this one.
                    const auto chosen =
                        minCostAndTrace(cost[above - 1], cost[above], cost[cell - 1],
                                        std::isfinite(weight) ? weight : 0.0);
                    cost[cell] = chosen.cost;
                    trace.codes[cell] = chosen.trace;
                }
            }
        });
    });
    return backtrace(trace);
}

CostAndTrace SegmentSeeker::minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                            double matrixValue) const {
    // Subtracting the weight makes heavy cells cheap. The same weight is taken from all three, so
    // the neighbours' costs decide the direction.
    const auto diagonal = costDiagonal - matrixValue;
    const auto up = costUp - matrixValue;
    const auto left = costLeft - matrixValue;
    if (diagonal < up && diagonal < left)
        return {diagonal, TraceMatrix::diagonal};
    if (up < diagonal && up < left)
        return {up, TraceMatrix::up};
    return {left, TraceMatrix::left};
}

AlignmentPath SegmentSeeker::backtrace(const TraceMatrix& trace) const {
    // The size must match rows times columns, which keeps the reads of codes below in bounds.
    if (trace.rows < 1 || trace.columns < 1 ||
        trace.codes.size() != static_cast<std::size_t>(trace.rows * trace.columns))
        throw WhisperError::segmentingFailed("Invalid trace matrix");
    AlignmentPath path;
    auto i = trace.rows - 1;
    auto j = trace.columns - 1;
    // Walks from the last cell back to the corner, noting each cell before leaving it; the corner
    // itself is not noted. Subtracting 1 undoes the border.
    while (i > 0 || j > 0) {
        path.textIndices.push_back(i - 1);
        path.timeIndices.push_back(j - 1);
        const auto code = trace.at(i, j);
        // Each move also checks that there is room for it, so the indices stay at 0 or above. An
        // unknown code, or one leading off the table, throws; otherwise the loop would never end.
        if (code == TraceMatrix::diagonal && i > 0 && j > 0) {
            --i;
            --j;
        } else if (code == TraceMatrix::up && i > 0) {
            --i;
        } else if (code == TraceMatrix::left && j > 0) {
            --j;
        } else {
            throw WhisperError::segmentingFailed("Invalid trace matrix");
        }
    }
    // The walk runs from last to first, and findAlignment needs rising order. Cells (2, 3), (1,
    // 2), (1, 1) become text 0, 0, 1 and time 0, 1, 2.
    std::reverse(path.textIndices.begin(), path.textIndices.end());
    std::reverse(path.timeIndices.begin(), path.timeIndices.end());
    return path;
}

std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& alignment,
                                                         std::string_view prepended,
                                                         std::string_view appended) const {
    if (alignment.empty())
        return {};

    // Prepended marks join the word after them; a run of marks joins it as a whole.
    std::vector<WordTiming> prepending;
    if (!isMember(trimmingWhitespace(alignment[0].word), prepended))
        prepending.push_back(alignment[0]);
    for (std::size_t i = 1; i < alignment.size(); ++i) {
        // The test looks at the previous word as it came, while the join uses the last kept word,
        // which may already hold several marks. If both brackets are in prepended, " (", " [" and
        // "yes" become the one word " ( [yes", with the times of "yes".
        const auto& previous = alignment[i - 1];
        if (startsWithWhitespace(previous.word) &&
            isMember(trimmingWhitespace(previous.word), prepended)) {
            // The last kept word is the previous one, with any marks already joined to it.
            if (prepending.empty())
                prepending.push_back(joined(alignment[i], previous, true));
            else
                prepending.back() = joined(alignment[i], prepending.back(), true);
        } else {
            prepending.push_back(alignment[i]);
        }
    }
    // The code below reads prepending[0], so at least one word has to be left.
    if (prepending.empty())
        return {};

    // Appended marks join the word before them; a run of marks joins it as a whole.
    std::vector<WordTiming> appending{prepending[0]};
    // Joining goes to appending.back(), so "yes", "!" and ")" end as "yes!)" when both marks are
    // in appended. A word that ends in a space takes no mark.
    for (std::size_t i = 0; i + 1 < prepending.size(); ++i) {
        const auto& following = prepending[i + 1];
        if (!prepending[i].word.ends_with(' ') &&
            isMember(trimmingWhitespace(following.word), appended))
            appending.back() = joined(appending.back(), following, false);
        else
            appending.push_back(following);
    }

    std::vector<WordTiming> merged;
    std::copy_if(appending.begin(), appending.end(), std::back_inserter(merged),
                 [&](const WordTiming& word) {
                     // Marks still standing alone are dropped here, along with empty words.
                     return !word.word.empty() && !isMember(word.word, appended) &&
                            !isMember(word.word, prepended);
                 });
    return merged;
}

std::vector<WordTiming> SegmentSeeker::findAlignment(std::span<const int> wordTokenIds,
                                                     const ML::MLMultiArray& alignmentWeights,
                                                     std::span<const float> tokenLogProbs,
                                                     const WhisperTokenizer& tokenizer) const {
    // Row k of the weights must belong to token k of wordTokenIds, as the path's row changes
    // supply the token times.
    const auto path = dynamicTimeWarping(alignmentWeights);
    const auto split = tokenizer.splitToWordTokens(wordTokenIds);
    if (split.words.size() < 2)
        return {};

    // Token k starts where the path first reaches row k and ends where it first reaches row k+1.
    std::vector<float> startTimes{0.0f};
    std::vector<float> endTimes;
    // Rows 0, 0, 1, 1 over frames 0, 1, 2, 3 give starts of 0 and 0.04 s and ends of 0.04 and 0.06
    // s. The path moves down one row at a time, so no token is passed over.
    for (std::size_t p = 1; p < path.textIndices.size(); ++p) {
        if (path.textIndices[p] != path.textIndices[p - 1]) {
            startTimes.push_back(stepSeconds(path.timeIndices[p]));
            endTimes.push_back(stepSeconds(path.timeIndices[p]));
        }
    }
    endTimes.push_back(
        stepSeconds(path.timeIndices.empty() ? framesPerWindow : path.timeIndices.back()));

    std::vector<WordTiming> words;
    std::size_t position = 0;
    for (std::size_t w = 0; w < split.words.size(); ++w) {
        const auto& tokens = split.wordTokens[w];
        const auto end = position + tokens.size();
        // Stops at the first word whose tokens have no times. An empty word also stops it, since
        // end - 1 would not be its own token and the mean would divide by zero.
        if (tokens.empty() || end > startTimes.size() || end > endTimes.size())
            break;
        // The probability is the exponential of the mean log-probability: -0.2 and -0.4 give
        // exp(-0.3), about 0.74. Tokens beyond tokenLogProbs add 0 but still count in the divisor.
        float logProbSum = 0;
        for (auto k = position; k < end && k < tokenLogProbs.size(); ++k)
            logProbSum += tokenLogProbs[k];
        words.push_back({split.words[w], tokens, startTimes[position], endTimes[end - 1],
                         std::exp(logProbSum / static_cast<float>(tokens.size()))});
        position = end;
    }
    return words;
}

std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const ML::MLMultiArray& alignmentWeights,
    const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t /*segmentSize*/,
    std::string_view prependPunctuations, std::string_view appendPunctuations,
    float lastSpeechTimestamp, const DecodingOptions& /*options*/,
    const TranscriptionTimings& /*timings*/) {
    // The tokens of the segments laid end to end, with the log-probability of each; a position
    // without one adds nothing to its word's.
    std::vector<int> wordTokenIds;
    std::vector<float> logProbs;
    for (const auto& segment : segments) {
        for (std::size_t i = 0; i < segment.tokens.size(); ++i) {
            const auto token = segment.tokens[i];
            float logProb = 0;
            if (i < segment.tokenLogProbs.size()) {
                const auto found = segment.tokenLogProbs[i].find(token);
                if (found != segment.tokenLogProbs[i].end())
                    logProb = found->second;
            }
            wordTokenIds.push_back(token);
            logProbs.push_back(logProb);
        }
    }
    if (wordTokenIds.empty()) {
        // Without tokens there is nothing to align: each segment gets an empty word list, and the
        // weights are not examined.
        auto unchanged = segments;
        for (auto& segment : unchanged)
            segment.words = std::vector<WordTiming>{};
        return unchanged;
    }

    // The last axis is frames. Its length is a divisor below, so it must be at least 1 before
    // rowCount is computed.
    const auto& shape = alignmentWeights.shape();
    if (shape.empty() || shape.back() < 1)
        throw WhisperError::segmentingFailed("Invalid shape in alignmentWeights");
    // The buffers below are read as _Float16, so another element type has to be refused first.
    if (alignmentWeights.dataType() != ML::MLMultiArrayDataType::float16)
        throw WhisperError::segmentingFailed(
            "Invalid element type in alignmentWeights: " +
            std::string(ML::dataTypeName(alignmentWeights.dataType())) + ", expected float16");
    const auto tokenCount = static_cast<std::int64_t>(wordTokenIds.size());
    const auto frameCount = shape.back();
    // The leading axes together count as rows: a shape of [2, 3, 1500] holds 6.
    const auto rowCount = alignmentWeights.count() / frameCount;
    if (rowCount < tokenCount)
        throw WhisperError::segmentingFailed(
            "Invalid shape in alignmentWeights: " + ML::shapeText(shape) + " holds " +
            std::to_string(rowCount) + " rows for " + std::to_string(tokenCount) + " tokens");

    // Rows beyond the token count are left out, so the warping sees exactly one row per token.
    ML::MLMultiArray selected({tokenCount, frameCount}, ML::MLMultiArrayDataType::float16);
    alignmentWeights.withUnsafeBufferPointer<_Float16>([&](auto source, const auto& strides) {
        selected.withUnsafeMutableBufferPointer<_Float16>([&](auto target, const auto&) {
            for (std::int64_t row = 0; row < tokenCount; ++row) {
                // The row's place among the leading axes, last axis fastest.
                std::int64_t offset = 0;
                auto rest = row;
                // Splits the row number into one index per leading axis. For shape [2, 3, 1500],
                // row 4 has index 4 % 3 = 1 on axis 1 and 4 / 3 = 1 on axis 0. Decrementing inside
                // the test lets the unsigned axis reach 0 and stop there.
                for (auto axis = shape.size() - 1; axis-- > 0;) {
                    offset += (rest % shape[axis]) * strides[axis];
                    rest /= shape[axis];
                }
                auto* destination = target.data() + row * frameCount;
                // Adjacent frames are copied in one block; otherwise each is fetched by its
                // stride. Target rows are written packed, frameCount apart.
                if (strides.back() == 1) {
                    std::memcpy(destination, source.data() + offset,
                                static_cast<std::size_t>(frameCount) * sizeof(_Float16));
                } else {
                    for (std::int64_t frame = 0; frame < frameCount; ++frame)
                        destination[frame] =
                            source[static_cast<std::size_t>(offset + frame * strides.back())];
                }
            }
        });
    });
    OndrelCore::Logging::debug("Alignment weights shape: " + ML::shapeText(selected.shape()));

    auto alignment = findAlignment(wordTokenIds, selected, logProbs, tokenizer);
    // The limits are taken before any cut changes the durations. An empty alignment passes through
    // and leaves the segments with empty word lists.
    const auto constraints = calculateWordDurationConstraints(alignment);
    alignment = truncateLongWordsAtSentenceBoundaries(std::move(alignment), constraints.max);
    if (!alignment.empty())
        alignment = mergePunctuations(alignment, prependPunctuations, appendPunctuations);
    return updateSegmentsWithWordTimings(segments, alignment, seek, lastSpeechTimestamp,
                                         constraints.median, constraints.max, tokenizer);
}

WordDurationConstraints
SegmentSeeker::calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) const {
    std::vector<float> durations;
    // Words without length would pull the median down, so they are left out.
    for (const auto& word : alignment)
        if (word.duration() > 0)
            durations.push_back(word.duration());
    std::sort(durations.begin(), durations.end());
    // For an even count this is the upper middle: 0.2, 0.3, 0.5, 0.9 gives a median of 0.5 and a
    // maximum of 1.0. A median of 0.9 is capped at 0.7, with a maximum of 1.4. With no durations
    // both are 0.
    const auto median = durations.empty() ? 0.0f : durations[durations.size() / 2];
    const auto capped = std::min(median, medianDurationCap);
    return {capped, 2 * capped};
}

std::vector<WordTiming>
SegmentSeeker::truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> words,
                                                     float maxDuration) const {
    // Starts at 1 because the second case looks at the word before.
    for (std::size_t i = 1; i < words.size(); ++i) {
        auto& word = words[i];
        if (word.duration() <= maxDuration)
            continue;
        // A long mark keeps its start, and a long word after a mark keeps its end, so the time
        // removed lies between them. With a limit of 1 s, a mark at 3.0 to 6.0 becomes 3.0 to 4.0,
        // and a word after it at 6.0 to 8.5 becomes 7.5 to 8.5. Other long words stay as they are.
        if (isSentenceEnd(word.word))
            word.end = word.start + maxDuration;
        else if (isSentenceEnd(words[i - 1].word))
            word.start = word.end - maxDuration;
    }
    return words;
}

std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    const std::vector<TranscriptionSegment>& segments,
    const std::vector<WordTiming>& mergedAlignment, std::int64_t seek, float lastSpeechTimestamp,
    float constrainedMedianDuration, float maxDuration, const WhisperTokenizer& tokenizer) const {
    const auto median = constrainedMedianDuration;
    const auto seekTime = static_cast<float>(seek) / static_cast<float>(samplesPerSecond);
    const auto specialTokenBegin = tokenizer.specialTokens().specialTokenBegin;
    const auto isText = [&](int token) { return token < specialTokenBegin; };

    std::vector<TranscriptionSegment> updated;
    auto lastSpeech = lastSpeechTimestamp;
    // Not reset between segments: the words are dealt out in order, each whole to one segment.
    std::size_t wordIndex = 0;
    for (const auto& segment : segments) {
        const auto textTokenCount = static_cast<std::size_t>(
            std::count_if(segment.tokens.begin(), segment.tokens.end(), isText));
        std::size_t saved = 0;
        std::vector<WordTiming> words;
        while (wordIndex < mergedAlignment.size() && saved < textTokenCount) {
            const auto& timing = mergedAlignment[wordIndex++];
            std::vector<int> kept;
            std::copy_if(timing.tokens.begin(), timing.tokens.end(), std::back_inserter(kept),
                         isText);
            // A word of special tokens only is used up without being counted, as textTokenCount
            // counts text tokens alone.
            if (kept.empty())
                continue;
            WordTiming word;
            // The text is decoded again only when special tokens were removed.
            word.word = kept.size() == timing.tokens.size() ? timing.word : tokenizer.decode(kept);
            word.start = round2(seekTime + timing.start);
            word.end = round2(seekTime + timing.end);
            // A very short word is stretched back into the gap before it, but not past the
            // previous end. With a median of 0.4, a word at 3.00 to 3.04 after an end at 2.90 may
            // move by 0.2 but has only 0.1 of room, so it starts at 2.90.
            if (word.duration() < shortWordFraction * median) {
                std::optional<float> previousEnd;
                if (!words.empty())
                    previousEnd = words.back().end;
                else if (!updated.empty())
                    previousEnd = updated.back().end;
                if (previousEnd && *previousEnd < word.start)
                    word.start = round2(word.start - std::min(shortWordShiftFraction * median,
                                                              word.start - *previousEnd));
            }
            word.probability = round2(timing.probability);
            saved += kept.size();
            word.tokens = std::move(kept);
            words.push_back(std::move(word));
        }

        auto result = segment;
        if (!words.empty()) {
            auto& first = words.front();
            const bool firstWordTooLong =
                first.duration() > maxDuration ||
                (words.size() >= 2 && words[1].end - first.start > 2 * maxDuration);
            // A first word that is too long and ends well after the last speech has probably
            // swallowed silence, so its start is cut. With a median of 0.4, a maximum of 0.8 and
            // last speech at 0, a word at 1.0 to 5.0 becomes 4.2 to 5.0.
            if (first.end - lastSpeech > firstWordMedians * median && firstWordTooLong) {
                // When the second word is too long as well, the boundary between the two moves
                // first, leaving the second at most maxDuration long. This must precede the cut
                // below, which counts back from first.end.
                if (words.size() >= 2 && words[1].duration() > maxDuration) {
                    const auto boundary = std::max(words[1].end / 2, words[1].end - maxDuration);
                    first.end = boundary;
                    words[1].start = boundary;
                }
                first.start = std::max(lastSpeech, first.end - maxDuration);
            }

            // A word that begins over 0.5 s before its segment, yet reaches into it, is trimmed;
            // otherwise the segment takes the word's start. With a segment start of 10.0 and a
            // median of 0.4, a word at 9.2 to 10.6 starts at 10.0, and one at 9.2 to 10.1 starts
            // at 9.7, keeping a median's length.
            if (result.start < first.end && first.start < result.start - segmentEdgeSlack)
                first.start = std::max(0.0f, std::min(result.start, first.end - median));
            else
                result.start = first.start;

            auto& last = words.back();
            // The same rule at the other edge: with a segment end of 12.0 and a median of 0.4, a
            // last word at 11.8 to 13.0 ends at 12.2, and the segment's end stays.
            if (last.start < result.end && result.end + segmentEdgeSlack < last.end)
                last.end = std::max(result.end, last.start + median);
            else
                result.end = last.end;

            // The next segment's first word is measured from here. A segment without words leaves
            // the value unchanged.
            lastSpeech = result.end;
        }
        result.words = std::move(words);
        updated.push_back(std::move(result));
    }
    return updated;
}

} // namespace Sonalet
