#include "platform/ml/WhisperDecoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ml/MLModelError.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WhisperLayers.h"

namespace ML {

namespace {

// The most cross-attention inputs kept at once, however many encoder outputs still live: enough
// for a few windows decoded at once without recomputing them.
constexpr std::size_t crossAttentionEntries = 4;
// The feed-forward part of a step runs in about this many slices of its hidden width per
// thread, each a task: enough to even out the threads' speeds, few enough that each streams a
// long span of weights.
constexpr std::int64_t feedForwardSlicesPerThread = 2;

struct DecoderLayer {
    AttentionWeights selfAttention;
    AttentionWeights crossAttention;
    FeedForwardWeights feedForward;
};

// The cross-attention keys and values of one encoder output, per layer [heads, W, D / heads]
// so that each head's lie together, kept in half precision: every step reads them all, so they
// cost time per step as the weights do. They are worth keeping while an array whose content
// matched them lives: its window may still be decoding.
struct CrossAttentionInputs {
    std::vector<_Float16> encoderOutput;
    std::once_flag computed;
    std::vector<std::vector<_Float16>> keys;
    std::vector<std::vector<_Float16>> values;
    // The storages of the arrays these inputs served; guarded by the decoder's mutex.
    std::vector<std::weak_ptr<const void>> servedStorages;

    void noteServed(const std::weak_ptr<const void>& storage) {
        std::erase_if(servedStorages, [](const auto& served) { return served.expired(); });
        const bool known = std::ranges::any_of(servedStorages, [&](const auto& served) {
            return !served.owner_before(storage) && !storage.owner_before(served);
        });
        if (!known)
            servedStorages.push_back(storage);
    }
    bool servesLiveArray() const {
        return std::ranges::any_of(servedStorages,
                                   [](const auto& served) { return !served.expired(); });
    }
};

[[noreturn]] void badInput(const std::string& name, const std::string& reason) {
    throw MLModelError(MLModelError::Code::featureType, "Input \"" + name + "\" " + reason);
}

// A key or value cache [1, E, 1, S] as rows of S positions, one row per channel, read in place:
// a multi-array's last axis always lies contiguously.
class CacheRows {
public:
    explicit CacheRows(const MLMultiArray& cache)
        : data_(static_cast<const _Float16*>(cache.dataPointer())),
          channelStride_(cache.strides()[1]) {}

    const _Float16* channel(std::int64_t index) const { return data_ + index * channelStride_; }
    std::int64_t channelStride() const { return channelStride_; }

private:
    const _Float16* data_;
    std::int64_t channelStride_;
};

// Whether a and b hold the same count halves, compared in parallel blocks.
bool sameHalves(const _Float16* a, const _Float16* b, std::int64_t count) {
    constexpr std::int64_t blockHalves = 64 << 10;
    std::atomic<bool> same{true};
    ThreadPool::shared().parallelFor((count + blockHalves - 1) / blockHalves, [&](std::int64_t i) {
        const auto begin = i * blockHalves;
        const auto size = std::min(blockHalves, count - begin);
        if (same.load(std::memory_order_relaxed) &&
            std::memcmp(a + begin, b + begin, static_cast<std::size_t>(size) * sizeof(_Float16)) !=
                0)
            same = false;
    });
    return same;
}

class WhisperDecoder : public Architecture {
public:
    WhisperDecoder(const ModelManifest& manifest, std::shared_ptr<const SafetensorsFile> weights,
                   Precision products)
        : weights_(std::move(weights)), shape_(TransformerShape::read(manifest)) {
        vocabulary_ = manifest.integerHyperparameter("n_vocab", 1, WhisperLimits::vocabulary);
        textContext_ = manifest.integerHyperparameter("n_text_ctx", 1, WhisperLimits::textContext);
        cacheLength_ = manifest.integerHyperparameter("kv_cache_length", 1, textContext_);
        frames_ = manifest.integerHyperparameter("n_audio_ctx", 1, WhisperLimits::audioContext);
        const auto d = shape_.width;
        const auto e = shape_.layers * d;
        manifest.expectInput("input_ids", MLMultiArrayDataType::int32, {1});
        manifest.expectInput("cache_length", MLMultiArrayDataType::int32, {1});
        manifest.expectInput("key_cache", MLMultiArrayDataType::float16, {1, e, 1, cacheLength_});
        manifest.expectInput("value_cache", MLMultiArrayDataType::float16, {1, e, 1, cacheLength_});
        manifest.expectInput("kv_cache_update_mask", MLMultiArrayDataType::int32,
                             {1, cacheLength_});
        manifest.expectInput("encoder_output_embeds", MLMultiArrayDataType::float16,
                             {1, d, 1, frames_});
        manifest.expectInput("decoder_key_padding_mask", MLMultiArrayDataType::float16,
                             {1, cacheLength_});
        manifest.expectOutput("logits", MLMultiArrayDataType::float16, {1, 1, vocabulary_});
        manifest.expectOutput("key_cache_updates", MLMultiArrayDataType::float16, {1, e, 1, 1});
        manifest.expectOutput("value_cache_updates", MLMultiArrayDataType::float16, {1, e, 1, 1});
        for (const auto& [layer, head] : manifest.alignmentHeads)
            if (layer >= shape_.layers || head >= shape_.heads)
                throw MLModelError(MLModelError::Code::io,
                                   "The whisper-decoder model names the alignment head [" +
                                       std::to_string(layer) + ", " + std::to_string(head) +
                                       "], which it does not have");
        alignmentHeads_ = manifest.alignmentHeads;
        if (!alignmentHeads_.empty())
            manifest.expectOutput("alignment_heads_weights", MLMultiArrayDataType::float16,
                                  {1, frames_});

        const WeightReader reader(*weights_, products);
        tokens_ = reader.matrix("decoder.embed_tokens.weight", vocabulary_, d);
        positions_ = reader.matrix("decoder.embed_positions.weight", textContext_, d);
        for (std::int64_t l = 0; l < shape_.layers; ++l) {
            const auto layer = "decoder.layers." + std::to_string(l);
            layers_.push_back(
                {readAttention(reader, layer, "self_attn", "self_attn_layer_norm", d),
                 readAttention(reader, layer, "encoder_attn", "encoder_attn_layer_norm", d),
                 readFeedForward(reader, layer, shape_)});
        }
        finalNorm_ = reader.layerNorm("decoder.layer_norm", d);
        projection_.weight = reader.contains("proj_out.weight")
                                 ? reader.matrix("proj_out.weight", vocabulary_, d)
                                 : tokens_;
    }

    Features predict(const Features& inputs, Features*) const override {
        const auto d = shape_.width;
        const auto e = shape_.layers * d;
        const auto token = static_cast<std::int64_t>(double(inputs.at("input_ids")[0]));
        if (token < 0 || token >= vocabulary_)
            badInput("input_ids", "holds the token " + std::to_string(token) +
                                      ", outside the vocabulary of " + std::to_string(vocabulary_));
        const auto position = static_cast<std::int64_t>(double(inputs.at("cache_length")[0]));
        if (position < 0 || position >= cacheLength_)
            badInput("cache_length", "is " + std::to_string(position) + ", outside the cache of " +
                                         std::to_string(cacheLength_) + " positions");
        std::vector<std::int32_t> updateMask(static_cast<std::size_t>(cacheLength_));
        copyElements(inputs.at("kv_cache_update_mask"), updateMask.data(),
                     MLMultiArrayDataType::int32);
        std::vector<std::int64_t> written;
        for (std::int64_t j = 0; j < cacheLength_; ++j)
            if (updateMask[j])
                written.push_back(j);
        std::vector<float> padding(static_cast<std::size_t>(cacheLength_));
        copyElements(inputs.at("decoder_key_padding_mask"), padding.data(),
                     MLMultiArrayDataType::float32);
        const auto cross = crossAttentionInputs(inputs.at("encoder_output_embeds"));
        const CacheRows keyCache(inputs.at("key_cache"));
        const CacheRows valueCache(inputs.at("value_cache"));

        std::vector<float> x(static_cast<std::size_t>(d)), row(static_cast<std::size_t>(d));
        halfToFloat(tokens_.data + token * d, x.data(), d);
        halfToFloat(positions_.data + position * d, row.data(), d);
        for (std::int64_t c = 0; c < d; ++c)
            x[c] += row[c];

        // Every layer is three parallel loops, one per part: its self-attention and its
        // cross-attention head by head, each head's task forming its own query (key, value)
        // and its share of the output projection, and its feed-forward part slice by slice of
        // the hidden width. The shares add up on this thread.
        const auto heads = shape_.heads;
        const auto width = shape_.headWidth();
        const auto sliceWidth = feedForwardSliceWidth();
        const auto slices = (shape_.feedForward + sliceWidth - 1) / sliceWidth;
        std::vector<float> keyUpdates(static_cast<std::size_t>(e));
        std::vector<float> valueUpdates(static_cast<std::size_t>(e));
        std::vector<float> alignment(static_cast<std::size_t>(frames_));
        std::vector<float> normed(static_cast<std::size_t>(d)), query(static_cast<std::size_t>(d));
        std::vector<float> attended(static_cast<std::size_t>(d));
        std::vector<float> hidden(static_cast<std::size_t>(shape_.feedForward));
        std::vector<float> crossWeights(static_cast<std::size_t>(heads * frames_));
        std::vector<float> shares(static_cast<std::size_t>(std::max(heads, slices) * d));
        auto& pool = ThreadPool::shared();
        for (std::int64_t l = 0; l < shape_.layers; ++l) {
            const auto& layer = layers_[l];
            const auto& self = layer.selfAttention;
            float* key = keyUpdates.data() + l * d;
            float* value = valueUpdates.data() + l * d;
            applyLayerNorm(self.norm, x.data(), 1, normed.data());
            pool.parallelFor(heads, [&](std::int64_t head) {
                const auto offset = head * width;
                applyLinearRowsOnThisThread(self.query, normed.data(), offset, width,
                                            query.data() + offset);
                applyLinearRowsOnThisThread(self.key, normed.data(), offset, width, key + offset);
                applyLinearRowsOnThisThread(self.value, normed.data(), offset, width,
                                            value + offset);
                attendCache(l * d, head, query.data(), key, value, keyCache, valueCache, written,
                            padding, attended.data());
                multiplyLinearColumnsOnThisThread(self.output, attended.data() + offset, offset,
                                                  width, shares.data() + head * d);
            });
            addShares(self.output, shares.data(), heads, x.data());

            const auto& crossAttention = layer.crossAttention;
            applyLayerNorm(crossAttention.norm, x.data(), 1, normed.data());
            pool.parallelFor(heads, [&](std::int64_t head) {
                const auto offset = head * width;
                applyLinearRowsOnThisThread(crossAttention.query, normed.data(), offset, width,
                                            query.data() + offset);
                attendFrames(*cross, l, head, query.data(), crossWeights.data() + head * frames_,
                             attended.data());
                multiplyLinearColumnsOnThisThread(crossAttention.output, attended.data() + offset,
                                                  offset, width, shares.data() + head * d);
            });
            addShares(crossAttention.output, shares.data(), heads, x.data());
            addAlignment(l, crossWeights.data(), alignment.data());

            const auto& feedForward = layer.feedForward;
            applyLayerNorm(feedForward.norm, x.data(), 1, normed.data());
            pool.parallelFor(slices, [&](std::int64_t slice) {
                const auto begin = slice * sliceWidth;
                const auto count = std::min(shape_.feedForward, begin + sliceWidth) - begin;
                float* part = hidden.data() + begin;
                applyLinearRowsOnThisThread(feedForward.expand, normed.data(), begin, count, part);
                gelu(part, count);
                multiplyLinearColumnsOnThisThread(feedForward.contract, part, begin, count,
                                                  shares.data() + slice * d);
            });
            addShares(feedForward.contract, shares.data(), slices, x.data());
        }
        applyLayerNorm(finalNorm_, x.data(), 1, normed.data());
        std::vector<float> logits(static_cast<std::size_t>(vocabulary_));
        applyLinear(projection_, normed.data(), 1, logits.data());

        Features outputs{{"logits", halfArray({1, 1, vocabulary_}, logits)},
                         {"key_cache_updates", halfArray({1, e, 1, 1}, keyUpdates)},
                         {"value_cache_updates", halfArray({1, e, 1, 1}, valueUpdates)}};
        if (!alignmentHeads_.empty())
            outputs.emplace("alignment_heads_weights", halfArray({1, frames_}, alignment));
        return outputs;
    }

private:
    static MLMultiArray halfArray(std::vector<std::int64_t> shape,
                                  const std::vector<float>& values) {
        MLMultiArray array(std::move(shape), MLMultiArrayDataType::float16);
        floatToHalf(values.data(), static_cast<_Float16*>(array.dataPointer()),
                    static_cast<std::int64_t>(values.size()));
        return array;
    }

    // One head of self-attention over the cache, the step's key and value standing in at the
    // positions being written; writes the head's slice of out.
    void attendCache(std::int64_t layerRow, std::int64_t head, const float* query, const float* key,
                     const float* value, const CacheRows& keyCache, const CacheRows& valueCache,
                     const std::vector<std::int64_t>& written, const std::vector<float>& padding,
                     float* out) const {
        const auto s = cacheLength_;
        const auto width = shape_.headWidth();
        const auto offset = head * width;
        float* scores = threadScratch(1, s);
        multiplyVectorOnThisThread(keyCache.channel(layerRow + offset), keyCache.channelStride(),
                                   width, s, true, query + offset, scores);
        const float own = dot(query + offset, key + offset, width);
        for (const auto j : written)
            scores[j] = own;
        const float scale = 1.0f / std::sqrt(static_cast<float>(width));
        for (std::int64_t j = 0; j < s; ++j)
            scores[j] = scores[j] * scale + padding[j];
        softmax(scores, s);
        // The written positions' weights go to the step's own value, not to the cache's.
        float ownWeight = 0;
        for (const auto j : written) {
            ownWeight += scores[j];
            scores[j] = 0;
        }
        multiplyVectorOnThisThread(valueCache.channel(layerRow + offset),
                                   valueCache.channelStride(), width, s, false, scores,
                                   out + offset);
        addScaled(out + offset, value + offset, ownWeight, width);
    }

    // Cross-attention of one head over every encoder frame: writes the head's normalised
    // weights [W] and its slice of out.
    void attendFrames(const CrossAttentionInputs& cross, std::int64_t layer, std::int64_t head,
                      const float* query, float* weights, float* out) const {
        const auto width = shape_.headWidth();
        const auto offset = head * width;
        const auto first = head * frames_ * width;
        multiplyVectorOnThisThread(cross.keys[layer].data() + first, width, frames_, width, false,
                                   query + offset, weights);
        softmax(weights, frames_, 1.0f / std::sqrt(static_cast<float>(width)));
        multiplyVectorOnThisThread(cross.values[layer].data() + first, width, frames_, width, true,
                                   weights, out + offset);
    }

    // x += b + the sum of the shares [count, D] of a layer's inputs in its product.
    void addShares(const Linear& layer, const float* shares, std::int64_t count, float* x) const {
        const auto d = shape_.width;
        if (!layer.bias.empty())
            addScaled(x, layer.bias.data(), 1.0f, d);
        for (std::int64_t i = 0; i < count; ++i)
            addScaled(x, shares + i * d, 1.0f, d);
    }

    // alignment += the weights [heads, W] of the layer's alignment heads, each its share of
    // their mean.
    void addAlignment(std::int64_t layer, const float* weights, float* alignment) const {
        for (const auto& [alignmentLayer, head] : alignmentHeads_)
            if (alignmentLayer == layer)
                addScaled(alignment, weights + head * frames_,
                          1.0f / static_cast<float>(alignmentHeads_.size()), frames_);
    }

    // Hidden units per task of a step's feed-forward part: a multiple of sixteen where the width
    // allows, so that the products run on whole vectors.
    std::int64_t feedForwardSliceWidth() const {
        const std::int64_t threads = ThreadPool::shared().workerCount() + 1;
        const auto slices = feedForwardSlicesPerThread * threads;
        const auto width = (shape_.feedForward + slices - 1) / slices;
        return width < 16 ? width : (width + 15) / 16 * 16;
    }

    std::shared_ptr<const CrossAttentionInputs>
    crossAttentionInputs(const MLMultiArray& encoderOutput) const {
        const auto count = static_cast<std::size_t>(shape_.width * frames_);
        // Compared where it lies when stored contiguously in half precision, as it usually is:
        // a step then reads it only once.
        const auto& strides = encoderOutput.strides();
        const _Float16* contents = static_cast<const _Float16*>(encoderOutput.dataPointer());
        std::vector<_Float16> copy;
        if (encoderOutput.dataType() != MLMultiArrayDataType::float16 || strides[3] != 1 ||
            strides[1] != frames_) {
            copy.resize(count);
            copyElements(encoderOutput, copy.data(), MLMultiArrayDataType::float16);
            contents = copy.data();
        }
        // Compared outside the lock, since a comparison reads megabytes: two steps that bring
        // the same new output at once may each compute its keys and values, never wrongly.
        decltype(entries_) seen;
        {
            std::lock_guard lock(mutex_);
            seen = entries_;
        }
        std::shared_ptr<CrossAttentionInputs> entry;
        for (const auto& candidate : seen)
            if (sameHalves(candidate->encoderOutput.data(), contents,
                           static_cast<std::int64_t>(count))) {
                entry = candidate;
                break;
            }
        seen.clear();
        const bool found = entry != nullptr;
        if (!found) {
            entry = std::make_shared<CrossAttentionInputs>();
            entry->encoderOutput.assign(contents, contents + count);
        }
        {
            // New content starts a window: the entries no live array matched belong to windows
            // that are done, and go before the new entry's keys and values take their place.
            std::lock_guard lock(mutex_);
            if (!found)
                std::erase_if(entries_, [](const auto& kept) { return !kept->servesLiveArray(); });
            std::erase(entries_, entry);
            entry->noteServed(encoderOutput.storageLifetime());
            entries_.push_front(entry);
            if (entries_.size() > crossAttentionEntries)
                entries_.pop_back();
        }
        std::call_once(entry->computed, [&] { compute(*entry); });
        return entry;
    }

    void compute(CrossAttentionInputs& entry) const {
        const auto d = shape_.width;
        std::vector<float> frames(static_cast<std::size_t>(frames_ * d));
        for (std::int64_t c = 0; c < d; ++c)
            for (std::int64_t t = 0; t < frames_; ++t)
                frames[t * d + c] = static_cast<float>(entry.encoderOutput[c * frames_ + t]);
        std::vector<float> projected(frames.size());
        const auto width = shape_.headWidth();
        const auto byHead = [&](std::vector<_Float16>& result) {
            result.resize(frames.size());
            for (std::int64_t head = 0; head < shape_.heads; ++head)
                for (std::int64_t t = 0; t < frames_; ++t)
                    floatToHalf(projected.data() + t * d + head * width,
                                result.data() + (head * frames_ + t) * width, width);
        };
        std::vector<std::vector<_Float16>> keys(layers_.size()), values(layers_.size());
        for (std::size_t l = 0; l < layers_.size(); ++l) {
            applyLinear(layers_[l].crossAttention.key, frames.data(), frames_, projected.data());
            byHead(keys[l]);
            applyLinear(layers_[l].crossAttention.value, frames.data(), frames_, projected.data());
            byHead(values[l]);
        }
        entry.keys = std::move(keys);
        entry.values = std::move(values);
    }

    std::shared_ptr<const SafetensorsFile> weights_;
    TransformerShape shape_;
    std::int64_t vocabulary_ = 0;
    std::int64_t textContext_ = 0;
    std::int64_t cacheLength_ = 0;
    std::int64_t frames_ = 0;
    std::vector<std::pair<int, int>> alignmentHeads_;
    HalfMatrix tokens_;
    HalfMatrix positions_;
    std::vector<DecoderLayer> layers_;
    LayerNorm finalNorm_;
    Linear projection_;

    mutable std::mutex mutex_;
    mutable std::deque<std::shared_ptr<CrossAttentionInputs>> entries_;
};

} // namespace

std::unique_ptr<Architecture> makeWhisperDecoder(const ModelManifest& manifest,
                                                 std::shared_ptr<const SafetensorsFile> weights,
                                                 const MLModelConfiguration& configuration) {
    return std::make_unique<WhisperDecoder>(manifest, std::move(weights),
                                            productPrecision(configuration));
}

} // namespace ML
