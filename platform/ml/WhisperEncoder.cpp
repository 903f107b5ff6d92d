#include "platform/ml/WhisperEncoder.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ml/ThreadPool.h"
#include "platform/ml/WhisperLayers.h"

namespace ML {

namespace {

// Query rows one task of the self-attention takes: each thread holds their scores against every
// frame.
constexpr std::int64_t attentionRows = 96;

constexpr std::int64_t framesPerTask = 64;

// Output frames of the second convolution formed at a time.
constexpr std::int64_t convolutionFrames = 384;

// Calls body(t) for every frame t in [0, frames), in blocks of frames over the thread pool.
template <typename Body>
void inBlocksOfFrames(std::int64_t frames, const Body& body) {
    ThreadPool::shared().parallelFor(
        (frames + framesPerTask - 1) / framesPerTask, [&](std::int64_t task) {
            const auto end = std::min(frames, (task + 1) * framesPerTask);
            for (auto t = task * framesPerTask; t < end; ++t)
                body(t);
        });
}

// The inputs of a convolution of width 3 for output frames [first, first + count) as the rows of
// a product: row t - first holds, for every channel c, the input at frames stride * t - 1,
// stride * t and stride * t + 1 (zero outside the input), read from
// in[c * channelStride + frame * frameStride].
void convolutionRows(const float* in, std::int64_t channels, std::int64_t frames,
                     std::int64_t channelStride, std::int64_t frameStride, std::int64_t stride,
                     std::int64_t first, std::int64_t count, float* rows) {
    inBlocksOfFrames(count, [&](std::int64_t row) {
        const auto t = first + row;
        for (std::int64_t c = 0; c < channels; ++c)
            for (std::int64_t k = 0; k < 3; ++k) {
                const auto source = stride * t + k - 1;
                rows[(row * channels + c) * 3 + k] =
                    source < 0 || source >= frames ? 0.0f
                                                   : in[c * channelStride + source * frameStride];
            }
    });
}

struct EncoderLayer {
    AttentionWeights attention;
    FeedForwardWeights feedForward;
};

class WhisperEncoder : public Architecture {
public:
    WhisperEncoder(const ModelManifest& manifest, std::shared_ptr<const SafetensorsFile> weights,
                   Precision products)
        : weights_(std::move(weights)), shape_(TransformerShape::read(manifest)),
          products_(products) {
        mels_ = manifest.integerHyperparameter("n_mels", 1, WhisperLimits::mels);
        frames_ = manifest.integerHyperparameter("n_audio_ctx", 1, WhisperLimits::audioContext);
        manifest.expectInput("melspectrogram_features", MLMultiArrayDataType::float16,
                             {1, mels_, 1, 2 * frames_});
        manifest.expectOutput("encoder_output_embeds", MLMultiArrayDataType::float16,
                              {1, shape_.width, 1, frames_});
        const WeightReader reader(*weights_, products, manifest.weightFormats);
        const auto d = shape_.width;
        conv1_ = {reader.matrix("encoder.conv1.weight", {d, mels_, 3}),
                  reader.vector("encoder.conv1.bias", d), products};
        conv2_ = {reader.matrix("encoder.conv2.weight", {d, d, 3}),
                  reader.vector("encoder.conv2.bias", d), products};
        positions_ = reader.halfMatrix("encoder.embed_positions.weight", frames_, d);
        for (std::int64_t l = 0; l < shape_.layers; ++l) {
            const auto layer = "encoder.layers." + std::to_string(l);
            layers_.push_back({readAttention(reader, layer, "self_attn", "self_attn_layer_norm", d),
                               readFeedForward(reader, layer, shape_)});
        }
        finalNorm_ = reader.layerNorm("encoder.layer_norm", d);
    }

    Features predict(const Features& inputs, Features*) const override {
        const auto d = shape_.width;
        const auto melFrames = 2 * frames_;
        const auto workspace = takeWorkspace();
        float* x = workspace->x();
        // conv1 (stride 1) and conv2 (stride 2), then the sinusoidal positions. conv2 takes its
        // output frames in blocks, so that only one block's rows of inputs are held at a time.
        {
            float* mel = workspace->layer();
            float* rows = mel + mels_ * melFrames;
            float* hidden = rows + convolutionRowsSize();
            copyElements(inputs.at("melspectrogram_features"), mel, MLMultiArrayDataType::float32);
            convolutionRows(mel, mels_, melFrames, melFrames, 1, 1, 0, melFrames, rows);
            applyLinear(conv1_, rows, melFrames, hidden, Activation::gelu);
            const auto block = std::min(frames_, convolutionFrames);
            for (std::int64_t first = 0; first < frames_; first += block) {
                const auto count = std::min(block, frames_ - first);
                convolutionRows(hidden, d, melFrames, 1, d, 2, first, count, rows);
                applyLinear(conv2_, rows, count, x + first * d, Activation::gelu);
            }
        }
        inBlocksOfFrames(frames_, [&](std::int64_t t) {
            for (std::int64_t c = 0; c < d; ++c)
                x[t * d + c] += static_cast<float>(positions_.data[t * d + c]);
        });

        const auto size = frames_ * d;
        float* normed = workspace->layer();
        for (const auto& layer : layers_) {
            addSelfAttention(layer.attention, x, normed, normed + size, normed + 2 * size,
                             normed + 3 * size);
            addFeedForward(layer.feedForward, x, frames_, normed, normed + size);
        }
        applyLayerNorm(finalNorm_, x, frames_, x);

        MLMultiArray output({1, d, 1, frames_}, MLMultiArrayDataType::float16);
        auto* out = static_cast<_Float16*>(output.dataPointer());
        ThreadPool::shared().parallelFor(d, [&](std::int64_t c) {
            for (std::int64_t t = 0; t < frames_; ++t)
                out[c * frames_ + t] = static_cast<_Float16>(x[t * d + c]);
        });
        return {{"encoder_output_embeds", output}};
    }

private:
    // The buffers of one pass, kept for the next: the residual stream x [frames, width], then
    // the layers' normed input, queries, keys and values [frames, width] each (the feed-forward's
    // normed input and hidden units in their place), which the convolutions use before them for
    // the log-mel input, the rows of a convolution's inputs and conv1's output.
    class Workspace {
    public:
        Workspace(std::int64_t residual, std::int64_t layer)
            : residual_(residual), values_(static_cast<std::size_t>(residual + layer)) {}
        float* x() { return values_.data(); }
        float* layer() { return values_.data() + residual_; }

    private:
        std::int64_t residual_;
        std::vector<float> values_;
    };

    std::int64_t convolutionRowsSize() const {
        return std::max(2 * frames_ * mels_ * 3,
                        std::min(frames_, convolutionFrames) * shape_.width * 3);
    }

    // A workspace of its own for each pass running at once: made on first need, given back
    // when the pass ends.
    std::shared_ptr<Workspace> takeWorkspace() const {
        std::unique_ptr<Workspace> workspace;
        {
            std::lock_guard lock(workspacesMutex_);
            if (!freeWorkspaces_.empty()) {
                workspace = std::move(freeWorkspaces_.back());
                freeWorkspaces_.pop_back();
            }
        }
        if (!workspace) {
            const auto size = frames_ * shape_.width;
            const auto ffn = frames_ * shape_.feedForward;
            const auto convolutions =
                2 * frames_ * mels_ + convolutionRowsSize() + 2 * frames_ * shape_.width;
            workspace =
                std::make_unique<Workspace>(size, std::max({4 * size, size + ffn, convolutions}));
        }
        return {workspace.release(), [this](Workspace* done) {
                    std::lock_guard lock(workspacesMutex_);
                    freeWorkspaces_.emplace_back(done);
                }};
    }

    // x += out(attention(norm(x))) over all frames, every head and block of query rows in
    // parallel, in the buffers normed, query, key and value [frames, width].
    void addSelfAttention(const AttentionWeights& weights, float* x, float* normed, float* query,
                          float* key, float* value) const {
        const auto d = shape_.width;
        const auto headWidth = shape_.headWidth();
        const auto rows = frames_;
        applyLayerNorm(weights.norm, x, rows, normed);
        const LinearOutput projections[] = {
            {&weights.query, query}, {&weights.key, key}, {&weights.value, value}};
        applyLinears(projections, normed, rows);

        const auto blocks = (rows + attentionRows - 1) / attentionRows;
        const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
        ThreadPool::shared().parallelFor(shape_.heads * blocks, [&](std::int64_t task) {
            const auto head = task / blocks;
            const auto row = (task % blocks) * attentionRows;
            const auto count = std::min(attentionRows, rows - row);
            float* scores = threadScratch(1, count * rows);
            const auto offset = head * headWidth;
            multiplyOnThisThread(query + row * d + offset, d, key + offset, d, true, scores, rows,
                                 count, rows, headWidth, products_);
            // Each row's weights are normalised after the product, on its head-width outputs
            // rather than on its scores.
            float inverseSums[attentionRows];
            for (std::int64_t r = 0; r < count; ++r) {
                float* rowScores = scores + r * rows;
                inverseSums[r] =
                    1.0f / exponentiate(rowScores, rows, scale, maximum(rowScores, rows) * scale);
            }
            float* out = normed + row * d + offset;
            multiplyOnThisThread(scores, rows, value + offset, d, false, out, d, count, headWidth,
                                 rows, products_);
            for (std::int64_t r = 0; r < count; ++r)
                for (std::int64_t c = 0; c < headWidth; ++c)
                    out[r * d + c] *= inverseSums[r];
        });
        addLinear(weights.output, normed, rows, x);
    }

    std::shared_ptr<const SafetensorsFile> weights_;
    TransformerShape shape_;
    Precision products_;
    std::int64_t mels_ = 0;
    std::int64_t frames_ = 0;
    Linear conv1_;
    Linear conv2_;
    HalfMatrix positions_;
    std::vector<EncoderLayer> layers_;
    LayerNorm finalNorm_;

    mutable std::mutex workspacesMutex_;
    mutable std::vector<std::unique_ptr<Workspace>> freeWorkspaces_; // guarded by workspacesMutex_
};

} // namespace

std::unique_ptr<Architecture> makeWhisperEncoder(const ModelManifest& manifest,
                                                 std::shared_ptr<const SafetensorsFile> weights,
                                                 const MLModelConfiguration& configuration) {
    return std::make_unique<WhisperEncoder>(manifest, std::move(weights),
                                            productPrecision(configuration));
}

} // namespace ML
