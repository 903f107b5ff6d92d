/*
 * Checks how samples are cut into frames, judged voice or silence by their energy, and joined into
 * ranges. The first tests call the static frame calculation directly with small hand-made levels,
 * so each expected answer can be worked out by hand. The next ones build detectors and check how
 * seconds become sample counts and how a partial last frame is counted. The last goes through the
 * whole path, from tone bursts to sample ranges. Arguments that make no usable frames are expected
 * to throw ContractError.
 */
#include "speech/audio/EnergyVAD.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/ContractError.h"
#include "speech/audio/AudioProcessor.h"
#include "tests/speech/audio/AudioTestSupport.h"

using Range = Sonalet::VoiceActivityDetector::Range;
using Sonalet::AudioProcessor;
using Sonalet::EnergyVAD;

namespace {

// Constant-level stretches laid end to end: {samples, level}.
std::vector<float> levels(const std::vector<std::pair<std::size_t, float>>& parts) {
    std::vector<float> samples;
    for (const auto& [count, level] : parts)
        samples.insert(samples.end(), count, level);
    return samples;
}

} // namespace

TEST(EnergyVAD, FramesAreVoiceOnlyStrictlyAboveTheThreshold) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        // All three are in samples or frames, in the order the function takes them: number of
        // frames, samples per frame, samples measured beyond the frame's end.
        std::int64_t count, length, overlap;
        std::vector<bool> activity;
    };
    // Expected values follow from the RMS against 0.02. Two samples at 0.03 and two at -0.03 have
    // a mean of 0 but an RMS of 0.03, so they are voice. With overlap 100, frame 0 is measured
    // over all five samples: sqrt(0.01 / 5) is about 0.045, also voice.
    const std::vector<Case> cases = {
        {"exactly at the threshold is silence", levels({{4, 0.02f}}), 1, 4, 0, {false}},
        {"just above is voice", levels({{4, 0.0201f}}), 1, 4, 0, {true}},
        {"negative samples count by their energy", levels({{4, -0.5f}}), 1, 4, 0, {true}},
        {"RMS, not the mean", levels({{2, 0.03f}, {2, -0.03f}}), 1, 4, 0, {true}},
        {"quiet frame then loud", levels({{4, 0}, {4, 0.5f}}), 2, 4, 0, {false, true}},
        // Frame 0 reaches 4 samples into frame 1: RMS of [0,0,0,0,.5,.5,.5,.5] is 0.35.
        {"overlap measures into the next frame",
         levels({{4, 0}, {4, 0.5f}}),
         2,
         4,
         4,
         {true, true}},
        // The short last frame is measured over what is left: [0.5] alone.
        {"the last frame is cut at the end",
         levels({{8, 0}, {1, 0.5f}}),
         3,
         4,
         0,
         {false, false, true}},
        {"the overlap is cut at the end", levels({{4, 0}, {1, 0.1f}}), 2, 4, 100, {true, true}},
        {"fewer frames than the samples hold", levels({{4, 0.5f}, {4, 0.5f}}), 1, 4, 0, {true}},
        {"no frames", levels({{8, 0.5f}}), 0, 4, 0, {}},
        {"no samples", {}, 0, 1600, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(c.samples, c.count, c.length,
                                                                 c.overlap, 0.02f),
                  c.activity)
            << c.name;
}

TEST(EnergyVAD, FrameArgumentsOutsideTheSamplesAreRefused) {
    const std::vector<float> samples(8, 0.5f);
    struct Case {
        std::int64_t count, length, overlap;
    };
    // In the last case a third frame would start at sample 8, just past the eight samples. A
    // partial last frame is accepted above, but one with no samples is not.
    for (const auto& c : std::vector<Case>{{-1, 4, 0}, {1, 0, 0}, {1, 4, -1}, {3, 4, 0}})
        EXPECT_THROW(AudioProcessor::calculateVoiceActivityInChunks(samples, c.count, c.length,
                                                                    c.overlap, 0.02f),
                     OndrelCore::ContractError)
            << c.count << " frames of " << c.length << ", overlap " << c.overlap;
}

TEST(EnergyVAD, StandardDetectorAndFrameCountRoundedUp) {
    const EnergyVAD standard;
    EXPECT_EQ(standard.sampleRate, 16000);
    EXPECT_EQ(standard.frameLengthSamples, 1600);
    EXPECT_EQ(standard.frameOverlapSamples, 0);
    EXPECT_EQ(standard.energyThreshold, 0.02f);

    // 3201 samples start three frames; the third holds one loud sample.
    auto samples = levels({{1600, 0.5f}, {1600, 0}, {1, 0.5f}});
    EXPECT_EQ(standard.voiceActivity(samples), (std::vector<bool>{true, false, true}));
    // No samples make no frames, rather than one silent frame.
    EXPECT_TRUE(standard.voiceActivity({}).empty());
}

TEST(EnergyVAD, SecondsAreTurnedIntoSamplesByTruncatingFloatProducts) {
    // 0.02505 s x 16000 is 400.8 samples; rounding to nearest would give 401.
    const EnergyVAD tenth(16000, EnergyVAD::Seconds{.frameLength = 0.1f, .frameOverlap = 0.02505f});
    EXPECT_EQ(tenth.frameLengthSamples, 1600);
    EXPECT_EQ(tenth.frameOverlapSamples, 400); // 400.8 truncated
    EXPECT_EQ(tenth.energyThreshold, 0.02f);
    // 0.009f x 48000 is 431.99997 in floats.
    EXPECT_EQ(EnergyVAD(48000, EnergyVAD::Seconds{.frameLength = 0.009f}).frameLengthSamples, 431);

    // 1e30 is finite, and so is its product with the rate, but no integer sample count can hold
    // it.
    for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), -0.1f, 1e30f})
        EXPECT_THROW(EnergyVAD(16000, EnergyVAD::Seconds{.frameLength = bad}),
                     OndrelCore::ContractError)
            << bad;
    // 0.00001 s x 16000 is 0.16 samples, which truncates to 0.
    EXPECT_THROW(EnergyVAD(16000, EnergyVAD::Seconds{.frameLength = 0.00001f}),
                 OndrelCore::ContractError); // a frame of no samples
}

TEST(EnergyVAD, NonSilentChunksOfToneBursts) {
    // Silence, a 0.3 s burst from 0.2 s, silence, a burst over the last 0.05 s.
    auto samples = std::vector<float>(3200);
    // 4800 samples after the first 3200 end at 8000. Both edges are multiples of 1600, so with
    // frames of that length the range fits the burst exactly.
    const auto burst = AudioTest::sine(440, 16000, 4800);
    samples.insert(samples.end(), burst.begin(), burst.end());
    // Growing the vector fills samples 8000 to 16000 with zeros, the second silence.
    samples.resize(16000);
    const auto tail = AudioTest::sine(440, 16000, 800);
    samples.insert(samples.end(), tail.begin(), tail.end());
    // The last burst fills only half a frame, and its range ends with the samples at 16800, not at
    // the full frame's 17600.
    EXPECT_EQ(AudioProcessor::calculateNonSilentChunks(samples),
              (std::vector<Range>{{3200, 8000}, {16000, 16800}}));
    EXPECT_TRUE(AudioProcessor::calculateNonSilentChunks(std::vector<float>(32000)).empty());
}
