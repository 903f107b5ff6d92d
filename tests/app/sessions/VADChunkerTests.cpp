/*
 * Drives the chunker with scripted blocks of audio and checks which blocks end a chunk and how
 * long the chunk is. The table-driven test turns runs of block kinds into feeds, and its callback
 * decodes the delivered WAV and records its length under the step counter shared with the feeding
 * loop. The other tests check the default settings and refused sample rates, then concurrent
 * feeding, where the sample values themselves tell which thread fed a block and when.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/sessions/VADChunker.h"
#include "core/support/ContractError.h"

using Sayloft::VADChunker;

namespace {

// Reads four bytes, lowest first, so at + 3 must lie inside the data. The top byte is widened to
// unsigned before its shift; as a plain int, a value of 128 or more would run into the sign bit.
std::uint32_t u32(const std::vector<std::uint8_t>& data, std::size_t at) {
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | std::uint32_t{data[at + 3]} << 24;
}

// The 16-bit samples of a WAV image.
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& wav) {
    // Skips a 44-byte header and takes two bytes per sample: 52 bytes give (52 - 44) / 2 = 4
    // samples. The image must have at least 44 bytes, as the unsigned subtraction would wrap on a
    // shorter one.
    std::vector<std::int16_t> samples((wav.size() - 44) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8);
    return samples;
}

enum class Block {
    speech,      // 4096 samples at 0.1
    silence,     // 4096 zeros
    quiet,       // 4096 samples at 0.005
    exactly,     // 4 samples whose RMS is exactly the threshold, 0.008
    justBelow,   // 4 samples whose RMS is the float just below it
    empty,       // no samples
    notANumber,  // 4096 samples, one of them NaN
    fifthSpeech, // 0.1 s of speech
    install,     // no block: installs the callback (the others run without one until then)
    flush,       // no block: flushes
};

std::vector<float> samplesFor(Block block) {
    switch (block) {
    case Block::speech:
        return std::vector<float>(4096, 0.1f);
    case Block::silence:
        return std::vector<float>(4096, 0.0f);
    case Block::quiet:
        return std::vector<float>(4096, 0.005f);
    case Block::exactly:
        return std::vector<float>(4, 0.008f);
    case Block::justBelow:
        return std::vector<float>(4, std::nextafter(0.008f, 0.0f));
    // The other samples are as loud as speech, so the NaN alone decides how the block is classed.
    case Block::notANumber: {
        std::vector<float> samples(4096, 0.1f);
        samples[7] = std::numeric_limits<float>::quiet_NaN();
        return samples;
    }
    case Block::fifthSpeech:
        return std::vector<float>(4800, 0.1f);
    default:
        return {};
    }
}

struct Stretch {
    Block block;
    int count = 1;
};

struct Chunk {
    int step;            // the feed (counted from 1) that delivered it; 0: the flush
    std::size_t samples; // its length
    friend bool operator==(const Chunk&, const Chunk&) = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Chunk.
void PrintTo(const Chunk& chunk, std::ostream* out) {
    *out << "{step " << chunk.step << ", " << chunk.samples << " samples}";
}

} // namespace

// At 48000 Hz with 4096-sample blocks: a pause passes 0.8 s at the 10th silent block, 1.5 s is
// 18 blocks, and 25 s is reached at the 293rd (1,200,128 samples).
TEST(VADChunker, CutsAtPausesAfterSpeechAndAtTheLongestChunk) {
    // Nine silent blocks last 0.768 s and ten 0.853 s, hence the cut at the 10th. After a single
    // speech block the pause is long enough at block 11, but that is 0.939 s of audio; 17 blocks
    // are 1.451 s and 18 are 1.536 s, so the cut falls at 18. Cases that end in a flush also show
    // what was left in the buffer: a flush delivers a remainder with speech, however short, and
    // drops one without.
    const struct {
        const char* name;
        std::vector<Stretch> runs;
        std::vector<Chunk> chunks;
    } cases[] = {
        {"a pause after speech ends the chunk at its 10th silent block",
         {{Block::speech, 40}, {Block::silence, 20}},
         {{50, 50 * 4096}}},
        {"the silence before speech and the pause stay in the chunk",
         {{Block::silence, 5}, {Block::speech, 40}, {Block::silence, 10}},
         {{55, 55 * 4096}}},
        {"after a single speech block the chunk waits for 1.5 s of audio",
         {{Block::speech}, {Block::silence, 20}},
         {{18, 73728}}},
        {"a short stretch of silence does not end speech",
         {{Block::speech, 40}, {Block::silence, 9}, {Block::speech}, {Block::silence, 9}},
         {}},
        {"continuous speech is cut at 25 s and the next chunk starts without speech",
         {{Block::speech, 293}, {Block::silence, 30}, {Block::flush}},
         {{293, 1'200'128}}},
        {"silence alone is cut at 25 s too",
         {{Block::silence, 300}, {Block::flush}},
         {{293, 1'200'128}}},
        {"quiet noise is silence", {{Block::quiet, 20}, {Block::flush}}, {}},
        {"an RMS of exactly 0.008 is speech", {{Block::exactly}, {Block::flush}}, {{0, 4}}},
        {"just below 0.008 is silence", {{Block::justBelow}, {Block::flush}}, {}},
        {"an empty block is silence", {{Block::empty}, {Block::flush}}, {}},
        {"a block with a NaN is silence", {{Block::notANumber}, {Block::flush}}, {}},
        {"a flush right after a cut does nothing",
         {{Block::speech, 40}, {Block::silence, 10}, {Block::flush}},
         {{50, 50 * 4096}}},
        {"a flush emits 0.2 s of speech", {{Block::fifthSpeech, 2}, {Block::flush}}, {{0, 9600}}},
        {"without a callback a cut still empties the buffer and ends the speech",
         {{Block::speech, 40},
          {Block::silence, 10},
          {Block::install},
          {Block::silence},
          {Block::flush}},
         {}},
        {"after a cut without a callback the next chunk starts empty",
         {{Block::speech, 40},
          {Block::silence, 10},
          {Block::install},
          {Block::speech},
          {Block::flush}},
         {{0, 4096}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VADChunker chunker(48000);
        std::vector<Chunk> chunks;
        int step = 0;
        // The callback holds references to step and chunks, so it reads the step current at the
        // moment of delivery.
        const auto install = [&] {
            chunker.setOnChunk([&](std::vector<std::uint8_t> wav) {
                // A failed ASSERT here leaves the callback, not the test; the chunk then goes
                // unrecorded and the final comparison fails too.
                ASSERT_EQ(u32(wav, 24), 48000u);
                chunks.push_back({step, samplesOf(wav).size()});
            });
        };
        const bool installLater = std::ranges::any_of(
            c.runs, [](const Stretch& run) { return run.block == Block::install; });
        if (!installLater)
            install();
        for (const auto& run : c.runs) {
            for (int i = 0; i < run.count; ++i) {
                if (run.block == Block::install) {
                    install();
                } else if (run.block == Block::flush) {
                    // Set before the flush, because the chunk is delivered during that call and
                    // must carry 0.
                    step = 0;
                    chunker.flush();
                } else {
                    // Counted before the feed, so that a chunk cut by this block carries this
                    // block's number.
                    ++step;
                    chunker.feed(samplesFor(run.block));
                }
            }
        }
        EXPECT_EQ(chunks, c.chunks);
    }
}

TEST(VADChunker, StartsWithTheStandardThresholdsAndRefusesABadRate) {
    VADChunker chunker(44100);
    EXPECT_EQ(chunker.silenceThreshold(), 0.008f);
    EXPECT_EQ(chunker.silenceGap(), 0.8);
    EXPECT_EQ(chunker.minChunkDuration(), 1.5);
    EXPECT_EQ(chunker.maxChunkDuration(), 25.0);
    EXPECT_EQ(chunker.sampleRate(), 44100);
    // NaN needs its own case: it compares false with everything, so a test for rate <= 0 would let
    // it pass.
    for (const double rate : {0.0, -16000.0, std::nan("")})
        EXPECT_THROW(VADChunker{rate}, OndrelCore::ContractError) << rate;
}

// Blocks fed from several threads at once are each taken whole, and the chunks reach the
// callback in the order they were cut: read one after another, every thread's blocks appear
// in the order that thread fed them, and none is lost.
TEST(VADChunker, BlocksFromManyThreadsArriveWholeAndInOrder) {
    VADChunker chunker(16000);
    // At 16000 Hz this is 8000 samples, or 50 blocks of 160, so cuts happen while the threads are
    // still feeding.
    chunker.setMaxChunkDuration(0.5);
    std::mutex mutex;
    std::vector<std::int16_t> heard;
    chunker.setOnChunk([&](std::vector<std::uint8_t> wav) {
        const auto samples = samplesOf(wav);
        // The lock keeps the vector intact but orders nothing; the order of the chunks has to come
        // from the chunker.
        std::lock_guard lock(mutex);
        heard.insert(heard.end(), samples.begin(), samples.end());
    });
    constexpr int threads = 4, blocks = 400, blockSize = 160;
    {
        // The jthreads join at the end of this scope, so the flush below comes after the last
        // feed.
        std::vector<std::jthread> feeders;
        for (int t = 0; t < threads; ++t)
            feeders.emplace_back([&, t] {
                for (int b = 0; b < blocks; ++b) {
                    // Thread t's block b is speech that encodes as 300 + t * blocks + b.
                    const float value = (static_cast<float>(300 + t * blocks + b) + 0.5f) / 32767;
                    // The values run from 300.5 / 32767, about 0.0092 and so above the 0.008
                    // threshold, to 1899.5 / 32767. The added half keeps float rounding from
                    // tipping a sample into its neighbour's number.
                    chunker.feed(std::vector<float>(blockSize, value));
                }
            });
    }
    chunker.flush();
    // Also guards the loop below, which reads whole blocks of 160 samples.
    ASSERT_EQ(heard.size(), std::size_t{threads} * blocks * blockSize);
    std::vector<int> next(threads, 0);
    for (std::size_t i = 0; i < heard.size(); i += blockSize) {
        // Undoes the encoding: a sample of 1105 gives index 805, which is thread 805 / 400 = 2 and
        // its block 805 % 400 = 5.
        const int index = heard[i] - 300;
        const int thread = index / blocks;
        ASSERT_EQ(index % blocks, next[thread]) << "thread " << thread << " at sample " << i;
        ++next[thread];
        for (int k = 1; k < blockSize; ++k)
            ASSERT_EQ(heard[i + k], heard[i]) << "a block was split at sample " << i;
    }
}
