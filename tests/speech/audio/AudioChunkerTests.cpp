/*
 * Checks that long audio is cut into chunks at pauses and that per-chunk transcription results are
 * shifted back onto the timeline of the whole recording. Synthetic tones with zeroed stretches
 * stand in for speech, so every expected cut can be worked out by hand in samples, at 16000 to the
 * second. The chunking tests reduce chunks to index ranges and compare those, with a table of
 * cases covering window, padding, pause and clip rules. The merge tests build results by hand,
 * pair them with chunks by position and look at the same shared objects afterwards, because
 * merging changes them in place.
 */
#include "speech/audio/AudioChunker.h"

#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/ContractError.h"
#include "speech/audio/EnergyVAD.h"
#include "speech/values/WhisperError.h"
#include "tests/speech/audio/AudioTestSupport.h"

using namespace Sonalet;
using Range = VoiceActivityDetector::Range;

namespace {

constexpr std::int64_t window = 480000; // 30 s, the facade's chunk length
constexpr std::int64_t padding = 16000; // 1 s, the facade's window padding

// Speech stand-in: a loud tone everywhere but in the given pauses of silence.
std::vector<float> toneWithPauses(std::int64_t count, const std::vector<Range>& pauses = {}) {
    auto samples = AudioTest::sine(440, 16000, static_cast<std::size_t>(count));
    for (const auto& pause : pauses)
        std::fill(samples.begin() + pause.startIndex, samples.begin() + pause.endIndex, 0.0f);
    return samples;
}

// The end comes from the number of samples a chunk really carries, so comparing ranges checks
// chunk lengths as well as offsets.
std::vector<Range> rangesOf(const std::vector<AudioChunk>& chunks) {
    std::vector<Range> ranges;
    for (const auto& chunk : chunks)
        ranges.push_back(
            {chunk.seekOffsetIndex,
             chunk.seekOffsetIndex + static_cast<std::int64_t>(chunk.audioSamples.size())});
    return ranges;
}

// Times are seconds, read in pairs of start and end: {5, 40} means samples 80000 up to 640000. A
// last start without an end runs to the end of the audio.
DecodingOptions clips(std::vector<float> times) {
    return DecodingOptions{.clipTimestamps = std::move(times)};
}

// Each call makes a distinct object with no seek time set, which lets the merge tests compare
// pointers and see whether a result has been placed.
std::shared_ptr<TranscriptionResult> resultWith(std::vector<TranscriptionSegment> segments) {
    return std::make_shared<TranscriptionResult>("text", std::move(segments), "en",
                                                 TranscriptionTimings{});
}

// The optional word spans the same times as the segment, so an expected segment built with shifted
// times also demands shifted word times.
TranscriptionSegment segment(int seek, float start, float end, bool withWords = false) {
    TranscriptionSegment s{.seek = seek, .start = start, .end = end, .text = " hi"};
    if (withWords)
        s.words = std::vector<WordTiming>{{.word = " hi", .start = start, .end = end}};
    return s;
}

} // namespace

TEST(VADAudioChunker, CutsAtPausesAndLosesNoSample) {
    struct Case {
        const char* name;
        std::int64_t count;
        std::vector<Range> pauses;
        std::optional<DecodingOptions> options;
        std::vector<Range> chunks;
        // The defaults let a case leave out both limits; only the one-sample window at the end of
        // the table overrides them.
        std::int64_t maxLength = window;
        std::int64_t windowPadding = padding;
    };
    // A pause is looked for only in the second half of a window, in frames of 1600 samples. For a
    // window at 0 the search covers 240000 to 480000, so silence from 400000 to 448000 is frames
    // 100..<130, its middle frame is 115, and the cut falls at 240000 + 115 * 1600 = 424000. With
    // no pause the cut is at the full window. What remains after a cut becomes its own chunk only
    // if it is longer than the padding: the clip {5, 35.5} ends at 568000, just 8000 past the cut
    // at 560000, so that tail is joined on.
    const std::vector<Case> cases = {
        {"one window is one chunk", window, {}, {}, {{0, window}}},
        {"short audio ignores the clips", 1000, {}, clips({0.01f, 0.02f}), {{0, 1000}}},
        {"one sample over the window joins it", window + 1, {}, {}, {{0, window + 1}}},
        {"a remainder of the padding joins the last chunk",
         window + padding,
         {},
         {},
         {{0, window + padding}}},
        {"a remainder past the padding is a chunk",
         window + padding + 1,
         {},
         {},
         {{0, window}, {window, window + padding + 1}}},
        {"no pause: cuts at L, 2L, then the end",
         1000000,
         {},
         {},
         {{0, window}, {window, 2 * window}, {2 * window, 1000000}}},
        // The search starts at 240000; the pause is frames 40..<60 of it.
        {"a pause cuts at its middle frame",
         700000,
         {{304000, 336000}},
         {},
         {{0, 320000}, {320000, 700000}}},
        {"of two equal pauses the first wins",
         700000,
         {{304000, 336000}, {400000, 432000}},
         {},
         {{0, 320000}, {320000, 700000}}},
        {"the longest pause wins",
         700000,
         {{256000, 272000}, {400000, 448000}},
         {},
         {{0, 424000}, {424000, 700000}}},
        {"the first half is not searched",
         700000,
         {{100000, 132000}},
         {},
         {{0, window}, {window, 700000}}},
        {"each window is searched from its own seek",
         1000000,
         {{304000, 336000}},
         {},
         {{0, 320000}, {320000, 800000}, {800000, 1000000}}},
        {"silence cuts in the middle of the second half",
         1000000,
         {{0, 1000000}},
         {},
         {{0, 360000}, {360000, 720000}, {720000, 1000000}}},
        {"a clip is cut inside its range",
         1000000,
         {},
         clips({5, 40}),
         {{80000, 560000}, {560000, 640000}}},
        {"a clip's short remainder joins its chunk",
         1000000,
         {},
         clips({5, 35.5f}),
         {{80000, 568000}}},
        {"clips one after the other",
         1000000,
         {},
         clips({0, 10, 20, 35}),
         {{0, 160000}, {320000, 560000}}},
        {"an odd clip list runs to the end", 1000000, {}, clips({40}), {{640000, 1000000}}},
        {"a clip of the padding or less yields nothing", 1000000, {}, clips({10, 11}), {}},
        {"a clip past the end yields nothing", 1000000, {}, clips({70}), {}},
        {"a pause at a one-sample window's start still moves on",
         5,
         {{0, 5}},
         {},
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}},
         1,
         0},
    };
    for (const auto& c : cases) {
        const VADAudioChunker chunker(c.windowPadding);
        const auto samples = toneWithPauses(c.count, c.pauses);
        const auto chunks = chunker.chunkAll(samples, c.maxLength, c.options);
        EXPECT_EQ(rangesOf(chunks), c.chunks) << c.name;
        // Matching ranges alone would not show that the right audio was copied, so each chunk is
        // also compared with the source samples at its offset.
        for (const auto& chunk : chunks)
            EXPECT_TRUE(std::equal(chunk.audioSamples.begin(), chunk.audioSamples.end(),
                                   samples.begin() + chunk.seekOffsetIndex))
                << c.name << ": chunk at " << chunk.seekOffsetIndex;
    }
}

// With everything heard as silence, each full window is cut at the middle of its second half,
// 360000 samples on, which the log gives as 22.50 seconds. The last 280000 samples fit in one
// window and are not searched.
TEST(VADAudioChunker, UsesTheGivenDetectorAndLogsEachChunk) {
    // A threshold above the tone's RMS hears the whole tone as one pause.
    const VADAudioChunker chunker(padding, std::make_shared<EnergyVAD>(16000, 1600, 0, 0.5f));
    const AudioTest::LogRecorder log;
    EXPECT_EQ(rangesOf(chunker.chunkAll(toneWithPauses(1000000), window, std::nullopt)),
              (std::vector<Range>{{0, 360000}, {360000, 720000}, {720000, 1000000}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Found chunk from 0.00 to 22.50",
                                                     "Found chunk from 22.50 to 45.00",
                                                     "Found chunk from 45.00 to 62.50"}));
}

TEST(VADAudioChunker, RefusesBadArguments) {
    const auto samples = toneWithPauses(1000);
    // Zero is refused along with negative lengths.
    for (const std::int64_t length : {0, -1, -480000})
        EXPECT_THROW(VADAudioChunker().chunkAll(samples, length, std::nullopt),
                     OndrelCore::ContractError)
            << length;
    EXPECT_THROW(VADAudioChunker(-1), OndrelCore::ContractError);
    // A detector that answers for more frames than the searched samples hold.
    const VADAudioChunker lying(
        0, std::make_shared<AudioTest::ScriptedDetector>(std::vector<bool>(4, false)));
    // The maximum of 10 is far below the 1000 samples, so a cut has to be searched for and the
    // detector is really asked.
    EXPECT_THROW(lying.chunkAll(samples, 10, std::nullopt), OndrelCore::ContractError);
}

TEST(VADAudioChunker, OneChunkerServesSeveralThreads) {
    const VADAudioChunker chunker;
    const auto samples = toneWithPauses(1000000, {{304000, 336000}});
    // A run on one thread serves as the reference for the parallel ones.
    const auto expected = chunker.chunkAll(samples, window, std::nullopt);
    // Declared after the chunker and samples, so it is destroyed first; futures from std::async
    // wait for their task on destruction, and the tasks use those locals by reference.
    std::vector<std::future<std::vector<AudioChunk>>> runs;
    // The explicit async policy forces real threads; the default policy could defer each call
    // until get() and run them one by one.
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async,
                                  [&] { return chunker.chunkAll(samples, window, std::nullopt); }));
    for (auto& run : runs)
        EXPECT_EQ(run.get(), expected);
}

TEST(VADAudioChunker, MergeMovesResultsToTheirChunksAndSkipsFailures) {
    // Only the offsets matter to the merge, so the chunks carry no audio.
    const std::vector<AudioChunk> chunks = {{0, {}}, {480000, {}}, {960000, {}}, {16777217, {}}};
    const auto first = resultWith({segment(0, 1.0f, 2.5f, true)});
    const auto second = resultWith({segment(0, 1.0f, 2.5f, true), segment(32000, 2.5f, 4.0f)});
    const auto third = resultWith({segment(0, 1.0f, 2.5f)});
    const auto fourth = resultWith({});
    // Outcomes pair with chunks by index, and a failure still uses up its place: the last outcome
    // belongs to the chunk at 16777217, not the one at 960000. Its two results both take that
    // chunk's offset.
    const std::vector<TranscriptionOutcome> outcomes = {
        std::vector{first},
        std::vector{second},
        std::make_exception_ptr(std::runtime_error("boom")),
        std::vector{third, fourth},
    };
    const AudioTest::LogRecorder log;
    const auto merged = VADAudioChunker().updateSeekOffsetsForResults(outcomes, chunks);

    // The very objects, changed in place, flattened in chunk order.
    EXPECT_EQ(merged, (std::vector{first, second, third, fourth}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error transcribing chunk 2: boom"});

    EXPECT_EQ(first->segments(), std::vector{segment(0, 1.0f, 2.5f, true)});
    EXPECT_EQ(first->seekTime(), 0.0f);
    // The chunk at 480000 adds 480000 to each seek and 30 seconds to each time, so seek 32000
    // becomes 512000 and 2.5 becomes 32.5.
    EXPECT_EQ(second->segments(),
              (std::vector{segment(480000, 31.0f, 32.5f, true), segment(512000, 32.5f, 34.0f)}));
    EXPECT_EQ(second->seekTime(), 30.0f);
    // 16777217 has no float form: seconds and seeks go through 16777216.
    EXPECT_EQ(third->segments(),
              std::vector{segment(16777216, 1.0f + 1048.576f, 2.5f + 1048.576f)});
    EXPECT_EQ(third->seekTime(), 1048.576f);
    // A result without segments still receives its chunk's seek time.
    EXPECT_EQ(fourth->seekTime(), 1048.576f);
    EXPECT_EQ(third->text(), "text");
}

TEST(VADAudioChunker, MergeNeedsAChunkForEveryOutcome) {
    const auto result = resultWith({segment(0, 1.0f, 2.5f)});
    // The first outcome does have a chunk, so the unchanged result below shows that the counts are
    // checked before anything is shifted.
    const std::vector<TranscriptionOutcome> outcomes = {std::vector{result}, std::vector{result}};
    EXPECT_THROW(VADAudioChunker().updateSeekOffsetsForResults(outcomes, {{480000, {}}}),
                 OndrelCore::ContractError);
    EXPECT_EQ(result->segments(), std::vector{segment(0, 1.0f, 2.5f)}); // untouched
    EXPECT_FALSE(result->seekTime());

    // Fewer outcomes than chunks: the ones given are placed.
    EXPECT_EQ(VADAudioChunker().updateSeekOffsetsForResults({outcomes[0]}, {{480000, {}}, {0, {}}}),
              std::vector{result});
    EXPECT_EQ(result->seekTime(), 30.0f);
}
