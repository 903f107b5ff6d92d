/*
 * Judges audio frame by frame by its loudness. Framing given in seconds is turned into sample
 * counts before the base constructor checks it, so both constructors meet the same limits. The
 * measuring itself is left to AudioProcessor, which gets the stored settings and a frame count
 * worked out here.
 */
#include "speech/audio/EnergyVAD.h"

#include <cmath>
#include <string>

#include "core/support/ContractError.h"
#include "core/support/Logging.h"
#include "speech/audio/AudioProcessor.h"

namespace Sonalet {
namespace {

std::int64_t secondsToSamples(std::int64_t sampleRate, float seconds, const char* what) {
    // At 16000 Hz, 0.1 s gives 1600. The negated test also catches NaN, which fails both
    // comparisons. A tiny frame length may still truncate to 0, which the base constructor
    // rejects.
    const float samples = static_cast<float>(sampleRate) * seconds;
    // 2^63 is exact as a float; every float below it converts without overflow.
    if (!(samples >= 0.0f && samples < 9223372036854775808.0f))
        throw OndrelCore::ContractError(std::string("A ") + what + " of " +
                                        OndrelCore::logText(seconds) + " s at " +
                                        std::to_string(sampleRate) + " Hz is no count of samples");
    return static_cast<std::int64_t>(samples);
}

} // namespace

EnergyVAD::EnergyVAD(std::int64_t sampleRate, std::int64_t frameLengthSamples,
                     std::int64_t frameOverlapSamples, float energyThreshold)
    : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples),
      energyThreshold(energyThreshold) {}

EnergyVAD::EnergyVAD(std::int64_t sampleRate, Seconds frame, float energyThreshold)
    : EnergyVAD(sampleRate, secondsToSamples(sampleRate, frame.frameLength, "frame length"),
                secondsToSamples(sampleRate, frame.frameOverlap, "frame overlap"),
                energyThreshold) {}

std::vector<bool> EnergyVAD::voiceActivity(std::span<const float> samples) const {
    // 4000 samples in frames of 1600 make 2.5, hence 3 decisions; empty audio makes 0.
    const auto frameCount = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(samples.size()) / static_cast<double>(frameLengthSamples)));
    return AudioProcessor::calculateVoiceActivityInChunks(samples, frameCount, frameLengthSamples,
                                                          frameOverlapSamples, energyThreshold);
}

} // namespace Sonalet
