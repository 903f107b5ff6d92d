/*
 * Checks how per-frame voice flags become silence runs, sample ranges and clip times. A scripted
 * detector supplies fixed flags where a decision is needed; the plain one serves for the search
 * over given flags and for its refusals. Frames hold 1600 samples at 16000 per second, so one
 * lasts 0.1 s.
 */
#include "speech/audio/VoiceActivityDetector.h"

#include <vector>

#include <gtest/gtest.h>

#include "core/support/ContractError.h"
#include "tests/speech/audio/AudioTestSupport.h"

using Range = Sonalet::VoiceActivityDetector::Range;
using AudioTest::ScriptedDetector;
using Sonalet::VoiceActivityDetector;

TEST(VoiceActivityDetector, LongestSilenceIsTheFirstLongestRun) {
    const VoiceActivityDetector detector(16000, 1600);
    struct Case {
        std::vector<bool> frames;
        std::optional<Range> silence;
    };
    // Ranges are half-open frame indices. In the first case frames 1 to 2 and 4 to 5 tie at length
    // two, and the earlier run wins.
    const std::vector<Case> cases = {
        {{true, false, false, true, false, false}, Range{1, 3}},
        {{false, true, false, false, false}, Range{2, 5}},
        {{}, std::nullopt},
        {{true, true}, std::nullopt},
        {{false, false, false}, Range{0, 3}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detector.findLongestSilence(c.frames), c.silence)
            << ::testing::PrintToString(c.frames);
}

TEST(VoiceActivityDetector, ActiveChunksJoinNeighbouringVoiceFrames) {
    const ScriptedDetector detector({false, true, true, false, true});
    const std::vector<float> samples(7000);
    // Five flags cover 7000 samples, so the last frame is partial: it starts at 6400 and its end
    // is cut from 8000 to 7000, which is 0.4375 s.
    EXPECT_EQ(detector.calculateActiveChunks(samples),
              (std::vector<Range>{{1600, 4800}, {6400, 7000}}));
    EXPECT_EQ(detector.voiceActivityClipTimestamps(samples),
              (std::vector<float>{0.1f, 0.3f, 0.4f, 0.4375f}));
    EXPECT_EQ(detector.voiceActivityIndexToAudioSampleIndex(3), 4800);
    EXPECT_EQ(detector.voiceActivityIndexToSeconds(3), 0.3f);
}

TEST(VoiceActivityDetector, BaseClassRefusesToDecide) {
    const VoiceActivityDetector detector(16000, 1600);
    const std::vector<float> samples(3200);
    EXPECT_THROW(detector.voiceActivity(samples), OndrelCore::ContractError);
    EXPECT_THROW(detector.calculateActiveChunks(samples), OndrelCore::ContractError);
    EXPECT_THROW(VoiceActivityDetector(16000, 0), OndrelCore::ContractError);
    EXPECT_THROW(VoiceActivityDetector(16000, 1600, -1), OndrelCore::ContractError);
}
