// The Whisper audio encoder as a runtime network ("whisper-encoder"): two convolutions with
// GELU, the stored sinusoidal positions, pre-norm transformer blocks and a final layer norm.
// Hyperparameters: "n_mels" (M), "n_audio_ctx" (W), "n_state" (D), "n_head", "n_layer", "n_ffn".
// Input "melspectrogram_features" float16 [1, M, 1, 2W]; output "encoder_output_embeds" float16
// [1, D, 1, W]. Weights under the checkpoint's names without their "model." prefix
// ("encoder.conv1.weight", "encoder.layers.0.fc1.weight", ...). Predictions are re-entrant.
#pragma once

#include <memory>

#include "platform/ml/Architecture.h"

namespace ML {

std::unique_ptr<Architecture> makeWhisperEncoder(const ModelManifest& manifest,
                                                 std::shared_ptr<const SafetensorsFile> weights,
                                                 const MLModelConfiguration& configuration);

} // namespace ML
