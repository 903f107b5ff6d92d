#include "platform/ml/WhisperDecoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "platform/ml/MLModelError.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WhisperLayers.h"

namespace ML {

namespace {

// The most cross-attention inputs kept at once, however many encoder outputs still live: enough
// for a few windows decoded at once without recomputing them.
constexpr std::size_t crossAttentionEntries = 4;
// A step's products run in tasks of at most about this many bytes of weights: a task that
// waits for the one before can ask for all of them ahead without crowding its core's cache.
constexpr std::int64_t taskBytes = 192 << 10;
constexpr std::int64_t cacheLine = 64;
// A cache position whose padding mask adds this or less is closed to the step's token.
constexpr float closedMask = -1e4f;
constexpr std::int64_t visibleBlock = 64;
constexpr std::int64_t pageBytes = 4096;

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
    // An array's storage and the version of its contents that matched these inputs.
    struct Served {
        std::weak_ptr<const void> storage;
        std::optional<std::uint64_t> version;
    };

    std::vector<_Float16> encoderOutput;
    std::once_flag computed;
    std::vector<std::vector<_Float16>> keys;
    std::vector<std::vector<_Float16>> values;
    // The arrays these inputs served; guarded by the decoder's mutex.
    std::vector<Served> servedArrays;

    static bool same(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    }
    void forget(const std::weak_ptr<const void>& storage) {
        std::erase_if(servedArrays, [&](const auto& entry) {
            return entry.storage.expired() || same(entry.storage, storage);
        });
    }
    void noteServed(const std::weak_ptr<const void>& storage,
                    std::optional<std::uint64_t> version) {
        forget(storage);
        servedArrays.push_back({storage, version});
    }
    // Whether these inputs served this storage with these very contents: an array whose
    // contents may have changed unseen has no version, and never matches.
    bool serves(const std::weak_ptr<const void>& storage,
                std::optional<std::uint64_t> version) const {
        return version && std::ranges::any_of(servedArrays, [&](const auto& entry) {
                   return entry.version == version && same(entry.storage, storage);
               });
    }
    bool servesLiveArray() const {
        return std::ranges::any_of(servedArrays,
                                   [](const auto& entry) { return !entry.storage.expired(); });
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
        : data_(static_cast<const _Float16*>(cache.readOnlyDataPointer())),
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

        const WeightReader reader(*weights_, products, manifest.weightFormats);
        tokens_ = reader.matrix("decoder.embed_tokens.weight", vocabulary_, d);
        positions_ = reader.halfMatrix("decoder.embed_positions.weight", textContext_, d);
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
        buildSchedule();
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
        Step step(*this, inputs);
        expandWeights(tokens_, token, 0, d, step.x.data());
        halfToFloat(positions_.data + position * d, step.normed.data(), d);
        for (std::int64_t c = 0; c < d; ++c)
            step.x[c] += step.normed[c];
        applyLayerNorm(layers_[0].selfAttention.norm, step.x.data(), 1, step.normed.data());
        step.ready[0] = true;
        ThreadPool::shared().parallelFor(static_cast<std::int64_t>(tasks_.size()),
                                         [&](std::int64_t index) { runTask(step, index); });

        Features outputs{{"logits", halfArray({1, 1, vocabulary_}, step.logits)},
                         {"key_cache_updates", halfArray({1, e, 1, 1}, step.keys)},
                         {"value_cache_updates", halfArray({1, e, 1, 1}, step.values)}};
        if (!alignmentHeads_.empty())
            outputs.emplace("alignment_heads_weights", halfArray({1, frames_}, step.alignment));
        return outputs;
    }

private:
    // A step is one parallel loop over tasks_, phase after phase in the order of the network.
    // A task waits until every task of the phase before its own has ended; the last task of a
    // phase to end does the phase's closing work (a residual sum's layer norm) and opens the
    // next. A thread that must wait first reads the lines its task will read, so that the memory
    // keeps streaming while the last tasks of a phase end.
    enum class Part {
        selfProjection, // query, key and value rows of the step's token
        selfHeads,      // attention over the cache, head by head
        selfOutput,     // output projection rows added onto the residual stream
        crossQuery,
        crossHeads, // attention over the encoder frames, head by head
        crossOutput,
        expand,   // feed-forward hidden units, with GELU
        contract, // feed-forward output rows added onto the residual stream
        vocabulary
    };

    struct Phase {
        Part part;
        std::int64_t layer;
        std::int64_t tasks;
    };

    // Rows [begin, begin + count) of a linear layer, or one head of attention: over the whole
    // cache, or over frames [begin, begin + count) of the encoder output.
    struct Task {
        std::int64_t phase;
        const Linear* linear;
        std::int64_t head;
        std::int64_t begin;
        std::int64_t count;
    };

    struct Step {
        Step(const WhisperDecoder& decoder, const Features& inputs)
            : cross(decoder.crossAttentionInputs(inputs.at("encoder_output_embeds"))),
              keyCache(inputs.at("key_cache")), valueCache(inputs.at("value_cache")),
              padding(static_cast<std::size_t>(decoder.cacheLength_)),
              ready(decoder.phases_.size() + 1), ended(decoder.phases_.size()) {
            const auto d = decoder.shape_.width;
            const auto e = decoder.shape_.layers * d;
            std::vector<std::int32_t> updateMask(static_cast<std::size_t>(decoder.cacheLength_));
            copyElements(inputs.at("kv_cache_update_mask"), updateMask.data(),
                         MLMultiArrayDataType::int32);
            for (std::int64_t j = 0; j < decoder.cacheLength_; ++j)
                if (updateMask[j])
                    written.push_back(j);
            copyElements(inputs.at("decoder_key_padding_mask"), padding.data(),
                         MLMultiArrayDataType::float32);
            visible = decoder.visiblePositions(padding, written);
            for (auto* buffer : {&x, &normed, &query, &attended})
                buffer->resize(static_cast<std::size_t>(d));
            keys.resize(static_cast<std::size_t>(e));
            values.resize(static_cast<std::size_t>(e));
            hidden.resize(static_cast<std::size_t>(decoder.shape_.feedForward));
            crossWeights.resize(static_cast<std::size_t>(decoder.shape_.heads * decoder.frames_));
            const auto spans = decoder.shape_.heads * decoder.framesTasks_;
            spanLargest.resize(static_cast<std::size_t>(spans));
            spanSum.resize(static_cast<std::size_t>(spans));
            spanValues.resize(static_cast<std::size_t>(spans * decoder.shape_.headWidth()));
            alignment.resize(static_cast<std::size_t>(decoder.frames_));
            logits.resize(static_cast<std::size_t>(decoder.vocabulary_));
        }

        std::shared_ptr<const CrossAttentionInputs> cross;
        CacheRows keyCache;
        CacheRows valueCache;
        std::vector<std::int64_t> written; // the positions the step's key and value go to
        std::vector<float> padding;
        std::int64_t visible = 0; // the cache positions the step reads, from the first
        std::vector<float> x, normed, query, attended, keys, values, hidden, crossWeights,
            alignment, logits;
        // Per head and span of frames of the cross-attention: the largest scaled score, the sum
        // of the span's weights and the values they weigh.
        std::vector<float> spanLargest, spanSum, spanValues;
        std::vector<std::atomic<bool>> ready;         // per phase: may start
        std::vector<std::atomic<std::int64_t>> ended; // per phase: tasks ended
        std::atomic<bool> abandoned{false};           // a task failed: the others stop waiting
    };

    void buildSchedule() {
        const auto frameBytes = 2 * shape_.headWidth() * 2; // a key and a value
        framesTasks_ = (frames_ * frameBytes + taskBytes - 1) / taskBytes;
        framesPerTask_ = (frames_ + framesTasks_ - 1) / framesTasks_;
        framesTasks_ = (frames_ + framesPerTask_ - 1) / framesPerTask_;
        const std::int64_t threads = ThreadPool::shared().workerCount() + 1;
        const auto addPhase = [&](Part part, std::int64_t layer,
                                  std::initializer_list<const Linear*> linears) {
            const auto phase = static_cast<std::int64_t>(phases_.size());
            const auto first = tasks_.size();
            if (part == Part::selfHeads)
                for (std::int64_t head = 0; head < shape_.heads; ++head)
                    tasks_.push_back({phase, nullptr, head, 0, 0});
            if (part == Part::crossHeads)
                for (std::int64_t head = 0; head < shape_.heads; ++head)
                    for (std::int64_t begin = 0; begin < frames_; begin += framesPerTask_)
                        tasks_.push_back({phase, nullptr, head, begin,
                                          std::min(framesPerTask_, frames_ - begin)});
            for (const auto* linear : linears) {
                const auto rows = linear->weight.rows;
                const auto step = rowsPerTask(rows, linear->weight.bytesPerRow(), threads);
                for (std::int64_t begin = 0; begin < rows; begin += step)
                    tasks_.push_back({phase, linear, 0, begin, std::min(step, rows - begin)});
            }
            phases_.push_back({part, layer, static_cast<std::int64_t>(tasks_.size() - first)});
        };
        for (std::int64_t l = 0; l < shape_.layers; ++l) {
            const auto& layer = layers_[l];
            addPhase(
                Part::selfProjection, l,
                {&layer.selfAttention.query, &layer.selfAttention.key, &layer.selfAttention.value});
            addPhase(Part::selfHeads, l, {});
            addPhase(Part::selfOutput, l, {&layer.selfAttention.output});
            addPhase(Part::crossQuery, l, {&layer.crossAttention.query});
            addPhase(Part::crossHeads, l, {});
            addPhase(Part::crossOutput, l, {&layer.crossAttention.output});
            addPhase(Part::expand, l, {&layer.feedForward.expand});
            addPhase(Part::contract, l, {&layer.feedForward.contract});
        }
        addPhase(Part::vocabulary, shape_.layers, {&projection_});
    }

    // Rows per task of a one-row product: at most about taskBytes of weights, and enough tasks
    // for every thread; a multiple of the four rows the product takes at a time.
    static std::int64_t rowsPerTask(std::int64_t rows, std::int64_t rowBytes,
                                    std::int64_t threads) {
        const auto bySize = std::max<std::int64_t>(4, taskBytes / rowBytes / 4 * 4);
        const auto byThreads = ((rows + threads - 1) / threads + 3) / 4 * 4;
        return std::min(bySize, byThreads);
    }

    void runTask(Step& step, std::int64_t index) const {
        const auto& task = tasks_[index];
        const auto& phase = phases_[task.phase];
        const auto& ready = step.ready[task.phase];
        if (!ready.load(std::memory_order_acquire)) {
            touch(step, task, ready);
            awaitPhase(step, task.phase);
            if (step.abandoned.load(std::memory_order_relaxed))
                return;
        }
        try {
            runPart(step, task);
            if (step.ended[task.phase].fetch_add(1, std::memory_order_acq_rel) + 1 == phase.tasks) {
                close(step, phase);
                step.ready[task.phase + 1].store(true, std::memory_order_release);
            }
        } catch (...) {
            step.abandoned = true;
            throw;
        }
    }

    static void awaitPhase(const Step& step, std::int64_t phase) {
        const auto start = std::chrono::steady_clock::now();
        for (int polls = 0; !step.ready[phase].load(std::memory_order_acquire); ++polls) {
            if (step.abandoned.load(std::memory_order_relaxed))
                return;
            _mm_pause();
            // On a busy machine the thread being waited for may need this processor.
            if (polls % 256 == 255 &&
                std::chrono::steady_clock::now() - start > std::chrono::microseconds(40))
                std::this_thread::yield();
        }
    }

    // Reads one byte of every cache line a task will read, so that they are in this core's cache
    // when it starts; stops once the task's phase is open. (Prefetch hints in its place made
    // steps slower.)
    void touch(const Step& step, const Task& task, const std::atomic<bool>& ready) const {
        const auto lines = [&](const void* data, std::int64_t bytes) {
            const auto* p = static_cast<const char*>(data);
            for (std::int64_t offset = 0; offset < bytes; offset += cacheLine) {
                (void)*reinterpret_cast<const volatile char*>(p + offset);
                if (offset % pageBytes == 0 && ready.load(std::memory_order_relaxed))
                    return;
            }
        };
        if (task.linear) {
            const auto& w = task.linear->weight;
            if (w.format == WeightFormat::f16) {
                lines(w.halves + task.begin * w.columns, task.count * w.columns * 2);
                return;
            }
            lines(w.codes + task.begin * w.codeBytesPerRow(), task.count * w.codeBytesPerRow());
            lines(w.scales + task.begin * w.scalesPerRow(), task.count * w.scalesPerRow() * 2);
            return;
        }
        const auto& phase = phases_[task.phase];
        const auto width = shape_.headWidth();
        if (phase.part == Part::crossHeads) {
            const auto first = (task.head * frames_ + task.begin) * width;
            lines(step.cross->keys[phase.layer].data() + first, task.count * width * 2);
            lines(step.cross->values[phase.layer].data() + first, task.count * width * 2);
            return;
        }
        const auto row = phase.layer * shape_.width + task.head * width;
        for (std::int64_t c = row; c < row + width; ++c) {
            lines(step.keyCache.channel(c), step.visible * 2);
            lines(step.valueCache.channel(c), step.visible * 2);
        }
    }

    void runPart(Step& step, const Task& task) const {
        const auto& phase = phases_[task.phase];
        const auto d = shape_.width;
        const auto l = phase.layer;
        // Rows added onto the residual stream.
        const auto addRows = [&](const float* input) {
            float* rows = threadScratch(0, task.count);
            applyLinearRowsOnThisThread(*task.linear, input, task.begin, task.count, rows);
            for (std::int64_t i = 0; i < task.count; ++i)
                step.x[task.begin + i] += rows[i];
        };
        switch (phase.part) {
        case Part::selfProjection: {
            const auto& self = layers_[l].selfAttention;
            float* out = task.linear == &self.query ? step.query.data()
                         : task.linear == &self.key ? step.keys.data() + l * d
                                                    : step.values.data() + l * d;
            applyLinearRowsOnThisThread(*task.linear, step.normed.data(), task.begin, task.count,
                                        out + task.begin);
            break;
        }
        case Part::selfHeads:
            attendCache(step, l, task.head);
            break;
        case Part::crossQuery:
            applyLinearRowsOnThisThread(*task.linear, step.normed.data(), task.begin, task.count,
                                        step.query.data() + task.begin);
            break;
        case Part::crossHeads:
            attendFrames(step, l, task);
            break;
        case Part::selfOutput:
        case Part::crossOutput:
            addRows(step.attended.data());
            break;
        case Part::expand:
            applyLinearRowsOnThisThread(*task.linear, step.normed.data(), task.begin, task.count,
                                        step.hidden.data() + task.begin);
            gelu(step.hidden.data() + task.begin, task.count);
            break;
        case Part::contract:
            addRows(step.hidden.data());
            break;
        case Part::vocabulary:
            applyLinearRowsOnThisThread(*task.linear, step.normed.data(), task.begin, task.count,
                                        step.logits.data() + task.begin);
            break;
        }
    }

    // The work that waits for a whole phase: the join of the cross-attention's spans, or the
    // layer norm of the residual stream that the next phase reads.
    void close(Step& step, const Phase& phase) const {
        const auto l = phase.layer;
        switch (phase.part) {
        case Part::crossHeads:
            joinSpans(step, l);
            break;
        case Part::selfOutput:
            applyLayerNorm(layers_[l].crossAttention.norm, step.x.data(), 1, step.normed.data());
            break;
        case Part::crossOutput:
            applyLayerNorm(layers_[l].feedForward.norm, step.x.data(), 1, step.normed.data());
            break;
        case Part::contract:
            applyLayerNorm(l + 1 < shape_.layers ? layers_[l + 1].selfAttention.norm : finalNorm_,
                           step.x.data(), 1, step.normed.data());
            break;
        default:
            break;
        }
    }

    static MLMultiArray halfArray(std::vector<std::int64_t> shape,
                                  const std::vector<float>& values) {
        MLMultiArray array(std::move(shape), MLMultiArrayDataType::float16);
        floatToHalf(values.data(), static_cast<_Float16*>(array.dataPointer()),
                    static_cast<std::int64_t>(values.size()));
        return array;
    }

    // The cache positions a step reads: through the last one that the padding mask leaves open
    // or that the step writes, in whole blocks of 64 positions from the first. A position the
    // mask closes (adding closedMask or less to its score) weighs exactly nothing, read or not;
    // in blocks of 64 every position read falls in the same vector lanes and blocks of the
    // products and of the softmax as over the whole cache, so the sums run in the same order
    // and the results are the same to the bit.
    std::int64_t visiblePositions(const std::vector<float>& padding,
                                  const std::vector<std::int64_t>& written) const {
        std::int64_t last = written.empty() ? 0 : *std::ranges::max_element(written);
        for (std::int64_t j = cacheLength_ - 1; j > last; --j)
            if (padding[j] > closedMask) {
                last = j;
                break;
            }
        return std::min(cacheLength_, (last + visibleBlock) / visibleBlock * visibleBlock);
    }

    // One head of self-attention over the cache, the step's key and value standing in at the
    // positions being written; writes the head's slice of the attended values.
    void attendCache(Step& step, std::int64_t layer, std::int64_t head) const {
        const auto s = step.visible;
        const auto width = shape_.headWidth();
        const auto offset = head * width;
        const auto row = layer * shape_.width + offset;
        const float* query = step.query.data() + offset;
        const float* key = step.keys.data() + row;
        float* scores = threadScratch(1, s);
        multiplyVectorOnThisThread(step.keyCache.channel(row), step.keyCache.channelStride(), width,
                                   s, true, query, scores);
        const float own = dot(query, key, width);
        for (const auto j : step.written)
            scores[j] = own;
        const float scale = 1.0f / std::sqrt(static_cast<float>(width));
        for (std::int64_t j = 0; j < s; ++j)
            scores[j] = scores[j] * scale + step.padding[j];
        softmax(scores, s);
        // The written positions' weights go to the step's own value, not to the cache's.
        float ownWeight = 0;
        for (const auto j : step.written) {
            ownWeight += scores[j];
            scores[j] = 0;
        }
        float* out = step.attended.data() + offset;
        multiplyVectorOnThisThread(step.valueCache.channel(row), step.valueCache.channelStride(),
                                   width, s, false, scores, out);
        addScaled(out, step.values.data() + row, ownWeight, width);
    }

    // Cross-attention of one head over a span of the encoder frames: the span's scores
    // become e^(score - its largest score), kept with their sum and the values they weigh,
    // until the phase's close puts the spans of each head together.
    void attendFrames(Step& step, std::int64_t layer, const Task& task) const {
        const auto width = shape_.headWidth();
        const auto first = (task.head * frames_ + task.begin) * width;
        const auto span = task.head * framesTasks_ + task.begin / framesPerTask_;
        float* weights = step.crossWeights.data() + task.head * frames_ + task.begin;
        multiplyVectorOnThisThread(step.cross->keys[layer].data() + first, width, task.count, width,
                                   false, step.query.data() + task.head * width, weights);
        const float scale = 1.0f / std::sqrt(static_cast<float>(width));
        const float largest = maximum(weights, task.count) * scale;
        step.spanLargest[span] = largest;
        step.spanSum[span] = exponentiate(weights, task.count, scale, largest);
        multiplyVectorOnThisThread(step.cross->values[layer].data() + first, width, task.count,
                                   width, true, weights, step.spanValues.data() + span * width);
    }

    // Each head's spans of frames as one softmax: its attended values, and the share of the
    // layer's alignment heads in the mean of their weights.
    void joinSpans(Step& step, std::int64_t layer) const {
        const auto width = shape_.headWidth();
        // Per head and span: what its weights are multiplied by to become the head's softmax.
        std::vector<float> factors(static_cast<std::size_t>(shape_.heads * framesTasks_));
        for (std::int64_t head = 0; head < shape_.heads; ++head) {
            const auto first = head * framesTasks_;
            float* own = factors.data() + first;
            const float largest = *std::max_element(
                step.spanLargest.begin() + first, step.spanLargest.begin() + first + framesTasks_);
            float sum = 0;
            for (std::int64_t s = 0; s < framesTasks_; ++s) {
                own[s] = std::exp(step.spanLargest[first + s] - largest);
                sum += own[s] * step.spanSum[first + s];
            }
            float* out = step.attended.data() + head * width;
            std::fill(out, out + width, 0.0f);
            for (std::int64_t s = 0; s < framesTasks_; ++s) {
                own[s] /= sum;
                addScaled(out, step.spanValues.data() + (first + s) * width, own[s], width);
            }
        }
        const float share = 1.0f / static_cast<float>(alignmentHeads_.size());
        for (const auto& [alignmentLayer, head] : alignmentHeads_) {
            if (alignmentLayer != layer)
                continue;
            const float* weights = step.crossWeights.data() + head * frames_;
            for (std::int64_t s = 0; s < framesTasks_; ++s) {
                const auto begin = s * framesPerTask_;
                addScaled(step.alignment.data() + begin, weights + begin,
                          factors[head * framesTasks_ + s] * share,
                          std::min(framesPerTask_, frames_ - begin));
            }
        }
    }

    std::shared_ptr<const CrossAttentionInputs>
    crossAttentionInputs(const MLMultiArray& encoderOutput) const {
        const auto storage = encoderOutput.storageLifetime();
        const auto version = encoderOutput.contentVersion();
        std::shared_ptr<CrossAttentionInputs> entry;
        {
            // The array of an earlier step, its contents unchanged since: recognised without
            // reading them.
            std::lock_guard lock(mutex_);
            const auto known = std::ranges::find_if(
                entries_, [&](const auto& kept) { return kept->serves(storage, version); });
            if (known != entries_.end()) {
                entry = *known;
                entries_.erase(known);
                entries_.push_front(entry);
            }
        }
        if (!entry)
            entry = matchContents(encoderOutput, storage, version);
        std::call_once(entry->computed, [&] { compute(*entry); });
        return entry;
    }

    // The entry whose encoder output holds the same contents as this one, or a new entry.
    std::shared_ptr<CrossAttentionInputs>
    matchContents(const MLMultiArray& encoderOutput, const std::weak_ptr<const void>& storage,
                  std::optional<std::uint64_t> version) const {
        const auto count = static_cast<std::size_t>(shape_.width * frames_);
        // Compared where it lies when stored contiguously in half precision, as it usually is:
        // a step then reads it only once.
        const auto& strides = encoderOutput.strides();
        const auto* contents = static_cast<const _Float16*>(encoderOutput.readOnlyDataPointer());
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
        // New content starts a window: the entries no live array matched belong to windows
        // that are done, and go before the new entry's keys and values take their place.
        std::lock_guard lock(mutex_);
        if (!found)
            std::erase_if(entries_, [](const auto& kept) { return !kept->servesLiveArray(); });
        std::erase(entries_, entry);
        // The array holds this entry's contents now, whichever it held before.
        for (const auto& kept : entries_)
            kept->forget(storage);
        entry->noteServed(storage, version);
        entries_.push_front(entry);
        if (entries_.size() > crossAttentionEntries)
            entries_.pop_back();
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
    WeightMatrix tokens_;
    HalfMatrix positions_;
    std::vector<DecoderLayer> layers_;
    LayerNorm finalNorm_;
    Linear projection_;
    std::vector<Phase> phases_;
    std::vector<Task> tasks_;
    std::int64_t framesPerTask_ = 0; // frames per cross-attention task
    std::int64_t framesTasks_ = 0;   // cross-attention tasks per head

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
