#include "platform/ml/WhisperEncoder.h"

#include <cmath>
#include <vector>

#include "platform/ml/ThreadPool.h"
#include "platform/ml/WhisperLayers.h"

namespace ML {

namespace {

constexpr std::int64_t attentionRows = 192;

struct EncoderLayer {
    AttentionWeights attention;
    FeedForwardWeights feedForward;
};

class WhisperEncoder : public Architecture {
public:
    WhisperEncoder(const ModelManifest& manifest, std::shared_ptr<const SafetensorsFile> weights)
        : weights_(std::move(weights)), shape_(TransformerShape::read(manifest)) {
        mels_ = manifest.integerHyperparameter("n_mels", 1, 1024);
        frames_ = manifest.integerHyperparameter("n_audio_ctx", 1, 1 << 20);
        manifest.expectInput("melspectrogram_features", MLMultiArrayDataType::float16,
                             {1, mels_, 1, 2 * frames_});
        manifest.expectOutput("encoder_output_embeds", MLMultiArrayDataType::float16,
                              {1, shape_.width, 1, frames_});
        const WeightReader reader(*weights_);
        const auto d = shape_.width;
        conv1_ = {reader.matrix("encoder.conv1.weight", {d, mels_, 3}),
                  reader.vector("encoder.conv1.bias", d)};
        conv2_ = {reader.matrix("encoder.conv2.weight", {d, d, 3}),
                  reader.vector("encoder.conv2.bias", d)};
        positions_ = reader.matrix("encoder.embed_positions.weight", frames_, d);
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
        std::vector<float> mel(static_cast<std::size_t>(mels_ * melFrames));
        copyElements(inputs.at("melspectrogram_features"), mel.data(),
                     MLMultiArrayDataType::float32);

        // conv1 (stride 1) as a product over the three neighbouring frames of every channel.
        std::vector<float> columns(static_cast<std::size_t>(melFrames * mels_ * 3));
        for (std::int64_t t = 0; t < melFrames; ++t)
            for (std::int64_t c = 0; c < mels_; ++c)
                for (std::int64_t k = 0; k < 3; ++k) {
                    const auto source = t + k - 1;
                    columns[(t * mels_ + c) * 3 + k] =
                        source < 0 || source >= melFrames ? 0.0f : mel[c * melFrames + source];
                }
        std::vector<float> hidden(static_cast<std::size_t>(melFrames * d));
        applyLinear(conv1_, columns.data(), melFrames, hidden.data(), Activation::gelu);

        // conv2 (stride 2).
        columns.assign(static_cast<std::size_t>(frames_ * d * 3), 0.0f);
        for (std::int64_t t = 0; t < frames_; ++t)
            for (std::int64_t k = 0; k < 3; ++k) {
                const auto source = 2 * t + k - 1;
                if (source < 0 || source >= melFrames)
                    continue;
                for (std::int64_t c = 0; c < d; ++c)
                    columns[(t * d + c) * 3 + k] = hidden[source * d + c];
            }
        std::vector<float> x(static_cast<std::size_t>(frames_ * d));
        applyLinear(conv2_, columns.data(), frames_, x.data(), Activation::gelu);
        columns = {};
        hidden = {};

        std::vector<float> position(static_cast<std::size_t>(d));
        for (std::int64_t t = 0; t < frames_; ++t) {
            halfToFloat(positions_.data + t * d, position.data(), d);
            for (std::int64_t c = 0; c < d; ++c)
                x[t * d + c] += position[c];
        }

        for (const auto& layer : layers_) {
            addSelfAttention(layer.attention, x.data());
            addFeedForward(layer.feedForward, x.data(), frames_);
        }
        applyLayerNorm(finalNorm_, x.data(), frames_, x.data());

        MLMultiArray output({1, d, 1, frames_}, MLMultiArrayDataType::float16);
        auto* out = static_cast<_Float16*>(output.dataPointer());
        ThreadPool::shared().parallelFor(d, [&](std::int64_t c) {
            for (std::int64_t t = 0; t < frames_; ++t)
                out[c * frames_ + t] = static_cast<_Float16>(x[t * d + c]);
        });
        return {{"encoder_output_embeds", output}};
    }

private:
    // x += out(attention(norm(x))) over all frames, every head and block of query rows in
    // parallel.
    void addSelfAttention(const AttentionWeights& weights, float* x) const {
        const auto d = shape_.width;
        const auto headWidth = shape_.headWidth();
        const auto rows = frames_;
        const auto size = static_cast<std::size_t>(rows * d);
        std::vector<float> normed(size), query(size), key(size), value(size);
        applyLayerNorm(weights.norm, x, rows, normed.data());
        applyLinear(weights.query, normed.data(), rows, query.data());
        applyLinear(weights.key, normed.data(), rows, key.data());
        applyLinear(weights.value, normed.data(), rows, value.data());

        const auto blocks = (rows + attentionRows - 1) / attentionRows;
        const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
        ThreadPool::shared().parallelFor(shape_.heads * blocks, [&](std::int64_t task) {
            const auto head = task / blocks;
            const auto row = (task % blocks) * attentionRows;
            const auto count = std::min(attentionRows, rows - row);
            float* scores = threadScratch(1, count * rows);
            const auto offset = head * headWidth;
            multiplyOnThisThread(query.data() + row * d + offset, d, key.data() + offset, d, true,
                                 scores, rows, count, rows, headWidth);
            // Each row's weights are normalised after the product, on its head-width outputs
            // rather than on its scores.
            float inverseSums[attentionRows];
            for (std::int64_t r = 0; r < count; ++r) {
                float* rowScores = scores + r * rows;
                inverseSums[r] =
                    1.0f / exponentiate(rowScores, rows, scale, maximum(rowScores, rows) * scale);
            }
            float* out = normed.data() + row * d + offset;
            multiplyOnThisThread(scores, rows, value.data() + offset, d, false, out, d, count,
                                 headWidth, rows);
            for (std::int64_t r = 0; r < count; ++r)
                for (std::int64_t c = 0; c < headWidth; ++c)
                    out[r * d + c] *= inverseSums[r];
        });
        applyLinear(weights.output, normed.data(), rows, query.data());
        for (std::size_t i = 0; i < size; ++i)
            x[i] += query[i];
    }

    std::shared_ptr<const SafetensorsFile> weights_;
    TransformerShape shape_;
    std::int64_t mels_ = 0;
    std::int64_t frames_ = 0;
    Linear conv1_;
    Linear conv2_;
    HalfMatrix positions_;
    std::vector<EncoderLayer> layers_;
    LayerNorm finalNorm_;
};

} // namespace

std::unique_ptr<Architecture> makeWhisperEncoder(const ModelManifest& manifest,
                                                 std::shared_ptr<const SafetensorsFile> weights,
                                                 const MLModelConfiguration&) {
    return std::make_unique<WhisperEncoder>(manifest, std::move(weights));
}

} // namespace ML
