// The standard voice-activity detector: a frame is voice when the root mean square of its samples
// (and the overlap it reaches into the next frame) lies strictly above a threshold. Immutable
// after construction: one detector may serve any number of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "speech/audio/VoiceActivityDetector.h"

namespace Sonalet {

class EnergyVAD : public VoiceActivityDetector {
public:
    // Frame length and overlap in seconds.
    struct Seconds {
        float frameLength = 0.1f;
        float frameOverlap = 0.0f;
    };

    const float energyThreshold; // RMS above which a frame is voice

    // The defaults make the standard detector: 16 kHz, 0.1 s frames, no overlap, threshold 0.02.
    // Throws OndrelCore::ContractError as the base class does.
    explicit EnergyVAD(std::int64_t sampleRate = 16000, std::int64_t frameLengthSamples = 1600,
                       std::int64_t frameOverlapSamples = 0, float energyThreshold = 0.02f);
    // Samples = seconds x sampleRate, multiplied in 32-bit floats and truncated toward zero.
    // Throws OndrelCore::ContractError when a product is not finite, negative or too large.
    EnergyVAD(std::int64_t sampleRate, Seconds frame, float energyThreshold = 0.02f);

    // One decision per started frame: the frame count is rounded up, the last frame may be short.
    std::vector<bool> voiceActivity(std::span<const float> samples) const override;
};

} // namespace Sonalet
