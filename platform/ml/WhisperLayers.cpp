#include "platform/ml/WhisperLayers.h"

#include <algorithm>

#include "platform/ml/MLModelError.h"

namespace ML {

namespace {

// The most hidden values a feed-forward step holds at once, unless a slice of the width's units
// over its rows takes more.
constexpr std::int64_t hiddenValuesAtOnce = 1 << 20;

} // namespace

TransformerShape TransformerShape::read(const ModelManifest& manifest) {
    TransformerShape shape;
    shape.width = manifest.integerHyperparameter("n_state", 1, WhisperLimits::width);
    shape.heads = manifest.integerHyperparameter("n_head", 1, shape.width);
    shape.layers = manifest.integerHyperparameter("n_layer", 1, WhisperLimits::layers);
    shape.feedForward = manifest.integerHyperparameter("n_ffn", 1, WhisperLimits::feedForward);
    if (shape.width % shape.heads != 0)
        throw MLModelError(MLModelError::Code::io,
                           "The " + manifest.architecture + " model's width " +
                               std::to_string(shape.width) + " is not a multiple of its " +
                               std::to_string(shape.heads) + " heads");
    return shape;
}

AttentionWeights readAttention(const WeightReader& reader, const std::string& layer,
                               const std::string& kind, const std::string& normName,
                               std::int64_t width) {
    const auto prefix = layer + "." + kind + ".";
    return {reader.layerNorm(layer + "." + normName, width),
            reader.linear(prefix + "q_proj", width, width, true),
            reader.linear(prefix + "k_proj", width, width, false),
            reader.linear(prefix + "v_proj", width, width, true),
            reader.linear(prefix + "out_proj", width, width, true)};
}

FeedForwardWeights readFeedForward(const WeightReader& reader, const std::string& layer,
                                   const TransformerShape& shape) {
    return {reader.layerNorm(layer + ".final_layer_norm", shape.width),
            reader.linear(layer + ".fc1", shape.feedForward, shape.width, true),
            reader.linear(layer + ".fc2", shape.width, shape.feedForward, true)};
}

std::int64_t feedForwardSlice(const FeedForwardWeights& weights, std::int64_t rows) {
    const auto width = weights.contract.weight.rows;
    const auto hidden = weights.expand.weight.rows;
    // Every slice is at least the width, which keeps its products as large as the attention's.
    auto slice = std::clamp(hiddenValuesAtOnce / std::max<std::int64_t>(1, rows),
                            std::min(width, hidden), hidden);
    // A 4-bit contraction is taken in whole groups of its inputs.
    if (weights.contract.weight.format == WeightFormat::q4)
        slice = std::max(q4GroupSize, slice / q4GroupSize * q4GroupSize);
    return slice;
}

void addFeedForward(const FeedForwardWeights& weights, float* x, std::int64_t rows, float* normed,
                    float* expanded) {
    const auto hidden = weights.expand.weight.rows;
    // Each slice's expansion and its share of the contraction.
    const auto slice = feedForwardSlice(weights, rows);
    applyLayerNorm(weights.norm, x, rows, normed);
    for (std::int64_t begin = 0; begin < hidden; begin += slice) {
        const auto count = std::min(slice, hidden - begin);
        applyLinearOutputs(weights.expand, normed, rows, begin, count, expanded, Activation::gelu);
        addLinearInputs(weights.contract, expanded, rows, begin, count, x, begin == 0);
    }
}

} // namespace ML
