// The pieces the Whisper encoder and decoder share: the weights of a pre-norm transformer
// block's attention and feed-forward parts, read from a network's weights file under the
// checkpoint's names, and the feed-forward step. Immutable once read; used from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ml/ModelManifest.h"
#include "platform/ml/NeuralKernels.h"

namespace ML {

struct AttentionWeights {
    LayerNorm norm;
    Linear query;
    Linear key; // no bias
    Linear value;
    Linear output;
};

struct FeedForwardWeights {
    LayerNorm norm;
    Linear expand;
    Linear contract;
};

// The largest dimensions the Whisper networks load; the model tools refuse larger ones before
// they write anything.
struct WhisperLimits {
    static constexpr std::int64_t mels = 1024;
    static constexpr std::int64_t samples = 1 << 28;
    static constexpr std::int64_t audioContext = 1 << 20;
    static constexpr std::int64_t width = 1 << 16;
    static constexpr std::int64_t layers = 256;
    static constexpr std::int64_t feedForward = 16 * width;
    static constexpr std::int64_t vocabulary = 1 << 24;
    static constexpr std::int64_t textContext = 1 << 16;
};

// The widths every Whisper transformer reads from its manifest's hyperparameters: "n_state"
// (width), "n_head" (heads, dividing the width), "n_layer" and "n_ffn" (feed-forward width).
struct TransformerShape {
    std::int64_t width = 0;
    std::int64_t heads = 0;
    std::int64_t layers = 0;
    std::int64_t feedForward = 0;

    static TransformerShape read(const ModelManifest& manifest);
    std::int64_t headWidth() const { return width / heads; }
};

// "<layer>.<kind>" (e.g. "encoder.layers.0.self_attn") with its norm "<layer>.<normName>".
AttentionWeights readAttention(const WeightReader& reader, const std::string& layer,
                               const std::string& kind, const std::string& normName,
                               std::int64_t width);
FeedForwardWeights readFeedForward(const WeightReader& reader, const std::string& layer,
                                   const TransformerShape& shape);

// x [rows, width] += contract(gelu(expand(norm(x)))) in the caller's buffers normed
// [rows, width] and hidden [rows, hidden units]: each product one parallel loop over all rows.
void addFeedForward(const FeedForwardWeights& weights, float* x, std::int64_t rows, float* normed,
                    float* hidden);

} // namespace ML
