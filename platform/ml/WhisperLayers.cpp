/*
 * Reads the shape and layer weights of a transformer block from a manifest and a weights file, and
 * runs its feed-forward step. The shape is read first, since its widths give the matrix dimensions
 * that the two weight readers ask for. The step then works in buffers the caller owns.
 */
#include "platform/ml/WhisperLayers.h"

#include "platform/ml/MLModelError.h"

namespace ML {

TransformerShape TransformerShape::read(const ModelManifest& manifest) {
    TransformerShape shape;
    shape.width = manifest.integerHyperparameter("n_state", 1, WhisperLimits::width);
    // Bounded by the width just read, so that headWidth() is at least 1.
    shape.heads = manifest.integerHyperparameter("n_head", 1, shape.width);
    shape.layers = manifest.integerHyperparameter("n_layer", 1, WhisperLimits::layers);
    shape.feedForward = manifest.integerHyperparameter("n_ffn", 1, WhisperLimits::feedForward);
    // Heads split the width evenly: 384 over 6 heads gives 64 each, while 7 heads would leave 6
    // columns over and throws.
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
    // Filled by position, so the order must follow the fields of AttentionWeights; swapped
    // projections would still compile.
    return {reader.layerNorm(layer + "." + normName, width),
            reader.linear(prefix + "q_proj", width, width, true),
            reader.linear(prefix + "k_proj", width, width, false),
            reader.linear(prefix + "v_proj", width, width, true),
            reader.linear(prefix + "out_proj", width, width, true)};
}

FeedForwardWeights readFeedForward(const WeightReader& reader, const std::string& layer,
                                   const TransformerShape& shape) {
    // Dimensions are given as outputs, then inputs, hence the reversed pair for fc2.
    return {reader.layerNorm(layer + ".final_layer_norm", shape.width),
            reader.linear(layer + ".fc1", shape.feedForward, shape.width, true),
            reader.linear(layer + ".fc2", shape.width, shape.feedForward, true)};
}

void addFeedForward(const FeedForwardWeights& weights, float* x, std::int64_t rows, float* normed,
                    float* hidden) {
    // The norm goes to its own buffer because x must stay intact as the residual that the last
    // step adds to.
    applyLayerNorm(weights.norm, x, rows, normed);
    applyLinear(weights.expand, normed, rows, hidden, Activation::gelu);
    addLinear(weights.contract, hidden, rows, x);
}

} // namespace ML
