// The log-mel front end of Whisper as a runtime network ("whisper-mel"): a Hann-windowed
// short-time Fourier transform (400 samples, hop 160, reflected edges), Slaney-normalised mel
// filters computed here, log10 clamped to 8 below the window's maximum, then (x + 4) / 4.
// Hyperparameters: "n_mels" (M), "n_samples" (N, a multiple of 160). Input "audio" float32 [N];
// output "melspectrogram_features" float16 [1, M, 1, N / 160]. No weights. Re-entrant.
#pragma once

#include <memory>

#include "platform/ml/Architecture.h"

namespace ML {

std::unique_ptr<Architecture> makeWhisperMel(const ModelManifest& manifest,
                                             std::shared_ptr<const SafetensorsFile> weights,
                                             const MLModelConfiguration& configuration);

} // namespace ML
