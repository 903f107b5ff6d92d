// The Whisper text decoder as a runtime network ("whisper-decoder"), run one token per
// prediction against a key-value cache that the caller keeps. Hyperparameters: "n_vocab" (V),
// "n_text_ctx", "n_state" (D), "n_head", "n_layer", "n_ffn", "n_audio_ctx" (W) and
// "kv_cache_length" (S, at most "n_text_ctx"); E = n_layer x D, layer-major.
// Inputs: "input_ids" int32 [1], "cache_length" int32 [1] (the token's position),
// "key_cache" / "value_cache" float16 [1, E, 1, S], "kv_cache_update_mask" int32 [1, S] (1 where
// the token's key and value go), "encoder_output_embeds" float16 [1, D, 1, W],
// "decoder_key_padding_mask" float16 [1, S] (added to the self-attention scores).
// Outputs: "logits" float16 [1, 1, V], "key_cache_updates" / "value_cache_updates" float16
// [1, E, 1, 1], and "alignment_heads_weights" float16 [1, W] (the mean cross-attention weights
// of the manifest's alignment heads) when the manifest names alignment heads.
// The output projection is "proj_out.weight" when stored, else the token embedding. The
// cross-attention keys and values of the last few encoder outputs are kept, found by content.
// Predictions are re-entrant: concurrent decodes of different windows share the model.
#pragma once

#include <memory>

#include "platform/ml/Architecture.h"

namespace ML {

std::unique_ptr<Architecture> makeWhisperDecoder(const ModelManifest& manifest,
                                                 std::shared_ptr<const SafetensorsFile> weights,
                                                 const MLModelConfiguration& configuration);

} // namespace ML
