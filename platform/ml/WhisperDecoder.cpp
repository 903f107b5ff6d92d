#include "platform/ml/WhisperDecoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ml/HalfPrecision.h"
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

// Numbers the runs of decoder steps, so that a thread tells what it derived for one from what it
// derived for another.
std::atomic<std::uint64_t> nextSerial{1};

// What this thread derived last for the tasks of a phase of a step's run.
thread_local struct {
    std::uint64_t serial = 0;
    std::int64_t phase = -1;
    std::vector<float> values;
} lastDerived;

struct DecoderLayer {
    AttentionWeights selfAttention;
    AttentionWeights crossAttention;
    FeedForwardWeights feedForward;
};

// The cross-attention keys and values of one encoder output: every step reads them all, so they
// cost time per step as the weights do. A decoder of half-precision weights keeps them in half
// precision, per layer [heads, W, D / heads] so that each head's lie together; one of compressed
// weights keeps them in q8, half the bytes, per layer and head: the keys [W, D / heads] with a
// scale per frame, laid in blocks of frames (compressRows), and the values [W, D / heads] with a
// scale per channel, laid in groups of frames (compressFrames). They are worth keeping while an
// array whose content matched them lives: its window may still be decoding.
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
    std::vector<CompressedRows> compressedKeys;     // per layer and head
    std::vector<CompressedFrames> compressedValues; // per layer and head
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
    CacheRows() = default;
    explicit CacheRows(const MLMultiArray& cache)
        : data_(static_cast<const _Float16*>(cache.readOnlyDataPointer())),
          channelStride_(cache.strides()[1]) {}

    const _Float16* channel(std::int64_t index) const { return data_ + index * channelStride_; }
    std::int64_t channelStride() const { return channelStride_; }

private:
    const _Float16* data_ = nullptr;
    std::int64_t channelStride_ = 0;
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
        compressedCross_ = layers_[0].crossAttention.key.weight.format != WeightFormat::f16;
        buildSchedule();
    }

    ~WhisperDecoder() override {
        // Helpers that were away when a step ended may still be inside it.
        std::unique_lock lock(stepsMutex_);
        stepsReturned_.wait(lock, [&] { return stepsOut_ == 0; });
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
        const auto step = takeStep();
        step->begin(inputs, crossAttentionInputs(inputs.at("encoder_output_embeds")));
        float* x = step->x(0);
        expandWeights(tokens_, token, 0, d, x);
        float* embedded = threadScratch(0, d);
        halfToFloat(positions_.data + position * d, embedded, d);
        for (std::int64_t c = 0; c < d; ++c)
            x[c] += embedded[c];
        ThreadPool::shared().share(step);
        // The caller may write its caches as soon as this returns.
        step->awaitCachesLeft();
        if (const auto error = step->failure())
            std::rethrow_exception(error);

        Features outputs{{"logits", halfArray({1, 1, vocabulary_}, step->logits)},
                         {"key_cache_updates", halfArray({1, e, 1, 1}, step->keys)},
                         {"value_cache_updates", halfArray({1, e, 1, 1}, step->values)}};
        if (!alignmentHeads_.empty())
            outputs.emplace("alignment_heads_weights", halfArray({1, frames_}, step->alignment));
        return outputs;
    }

private:
    // A step is a sequence of phases in the order of the network, each of tasks that may run in
    // any order on any thread once the phase before has ended. What a phase's tasks all derive
    // from the phase before (a residual sum's layer norm, the join of the cross-attention's spans)
    // each thread derives once for itself (see derived) rather than in a phase of one task, which
    // would hold every other thread up for it. A task computes into its thread's scratch and
    // only the first of its runs to end stores the result, so a task whose thread is away for
    // long is run again by a waiting one (see Step) and the step never waits for a thread the
    // machine took away. Every stored value is computed by one task in a fixed order, so a step's
    // result does not depend on which thread ran what, nor on how often.
    enum class Part {
        selfHeads,  // the token's query, key and value rows of a head, its attention over the cache
        selfOutput, // output projection rows added onto the residual stream
        crossQuery, // the cross-attention's query rows
        crossHeads, // attention over spans of the encoder frames, head by head
        crossOutput, // the spans joined, output projection rows added onto the residual stream
        expand,      // feed-forward hidden units, with GELU
        contract,    // feed-forward output rows added onto the residual stream
        vocabulary
    };

    struct Phase {
        Part part;
        std::int64_t layer;
        std::int64_t first; // its first task
        std::int64_t tasks;
    };

    // Rows [begin, begin + count) of a linear layer, one head of attention over the whole cache
    // or over frames [begin, begin + count) of the encoder output, or a phase's closing work.
    struct Task {
        std::int64_t phase;
        const Linear* linear;
        std::int64_t head;
        std::int64_t begin;
        std::int64_t count;
    };

    // One step's inputs, intermediate values and schedule; made once and used again by later
    // steps. Threads take part through run(): each claims the open phase's tasks one at a time,
    // then waits for the phase to end. A waiting thread reads the lines of a task of the next
    // phase meanwhile, so that the memory keeps streaming across the phases' ends, and runs again
    // a task that another thread claimed more than lateAfter ago and has not ended. Every value of
    // the step's own is written once per step, so a task that ends late reads nothing that changed
    // under it. The caller's key and value caches are its own again once predict returns: a
    // thread enters them only while its task has not ended, and predict waits for those inside.
    struct Step : ThreadPool::Job {
        using Clock = std::chrono::steady_clock;

        explicit Step(const WhisperDecoder& owner) : decoder(owner) {
            const auto& shape = decoder.shape_;
            const auto d = shape.width;
            const auto layers = shape.layers;
            const auto sized = [](std::vector<float>& buffer, std::int64_t count) {
                buffer.resize(static_cast<std::size_t>(count));
            };
            sized(residuals, (3 * layers + 1) * d);
            sized(crossQueries, layers * d);
            sized(attended, layers * d);
            sized(keys, layers * d);
            sized(values, layers * d);
            sized(hidden, layers * shape.feedForward);
            const auto spans = layers * shape.heads * decoder.framesTasks_;
            sized(spanLargest, spans);
            sized(spanSum, spans);
            sized(spanValues, spans * shape.headWidth());
            sized(crossWeights, decoder.alignmentWeightsCount_ * decoder.frames_);
            sized(alignment, decoder.frames_);
            sized(logits, decoder.vocabulary_);
            sized(padding, decoder.cacheLength_);
            tasks = std::vector<TaskState>(decoder.tasks_.size());
            phases = std::vector<PhaseState>(decoder.phases_.size());
        }

        void begin(const Features& inputs, std::shared_ptr<const CrossAttentionInputs> entry) {
            cross = std::move(entry);
            keyArray = inputs.at("key_cache");
            valueArray = inputs.at("value_cache");
            keyCache = CacheRows(*keyArray);
            valueCache = CacheRows(*valueArray);
            std::vector<std::int32_t> updateMask(static_cast<std::size_t>(decoder.cacheLength_));
            copyElements(inputs.at("kv_cache_update_mask"), updateMask.data(),
                         MLMultiArrayDataType::int32);
            written.clear();
            for (std::int64_t j = 0; j < decoder.cacheLength_; ++j)
                if (updateMask[j])
                    written.push_back(j);
            copyElements(inputs.at("decoder_key_padding_mask"), padding.data(),
                         MLMultiArrayDataType::float32);
            visible = decoder.visiblePositions(padding, written);
            std::fill(alignment.begin(), alignment.end(), 0.0f);
            for (auto& task : tasks)
                task.state.store(TaskState::free, std::memory_order_relaxed);
            for (auto& phase : phases) {
                phase.next.store(0, std::memory_order_relaxed);
                phase.ended.store(0, std::memory_order_relaxed);
            }
            error = nullptr;
            serial = nextSerial++;
            open.store(0);
        }

        // Lets go of what the step borrowed, once no thread is inside it.
        void end() {
            cross.reset();
            keyArray.reset();
            valueArray.reset();
        }

        float* x(std::int64_t index) { return residuals.data() + index * decoder.shape_.width; }

        std::exception_ptr failure() {
            std::lock_guard lock(errorMutex);
            return error;
        }

        bool wantsHelp() const override {
            return open.load() < static_cast<std::int64_t>(phases.size());
        }

        void run() override {
            const auto count = static_cast<std::int64_t>(phases.size());
            try {
                for (auto k = open.load(); k < count; k = open.load()) {
                    const auto& phase = decoder.phases_[k];
                    for (auto i = phases[k].next++; i < phase.tasks; i = phases[k].next++)
                        if (claim(phase.first + i))
                            execute(phase.first + i);
                    awaitEnd(k);
                }
            } catch (...) {
                {
                    std::lock_guard lock(errorMutex);
                    if (!error)
                        error = std::current_exception();
                }
                open.store(count);
                changed.notify();
            }
        }

        bool claim(std::int64_t task) {
            auto expected = TaskState::free;
            if (!tasks[task].state.compare_exchange_strong(expected, TaskState::running))
                return false;
            tasks[task].claimed.store(Clock::now().time_since_epoch().count(),
                                      std::memory_order_relaxed);
            return true;
        }

        // Runs the task into this thread's scratch; the first run to end stores its result, and
        // the one that ends its phase opens the next.
        void execute(std::int64_t index) {
            const auto& task = decoder.tasks_[index];
            float* out = threadScratch(0, decoder.outputSize(task));
            {
                CacheVisit visit(*this, decoder.phases_[task.phase].part == Part::selfHeads,
                                 [&] { return tasks[index].state.load() == TaskState::ended; });
                if (!visit.entered())
                    return;
                decoder.runPart(*this, task, out);
            }
            if (tasks[index].state.exchange(TaskState::ended) == TaskState::ended)
                return;
            decoder.store(*this, task, out);
            const auto& phase = decoder.phases_[task.phase];
            if (phases[task.phase].ended.fetch_add(1) + 1 == phase.tasks) {
                open.store(task.phase + 1);
                changed.notify();
            }
        }

        // Waits until phase k has ended, meanwhile reading ahead into a task of the next phase
        // and running the tasks of phase k that are still free or late.
        void awaitEnd(std::int64_t k) {
            const auto count = static_cast<std::int64_t>(phases.size());
            // A phase of one task is left to the thread that ends this phase: it runs it at once.
            std::int64_t ahead = -1;
            if (k + 1 < count && decoder.phases_[k + 1].tasks > 1) {
                const auto& next = decoder.phases_[k + 1];
                if (const auto i = phases[k + 1].next++; i < next.tasks)
                    ahead = next.first + i;
            }
            const auto moved = [&] { return open.load() != k; };
            if (ahead >= 0)
                decoder.touch(*this, decoder.tasks_[ahead], moved);
            auto look = Clock::now();
            while (!moved()) {
                if (!changed.wait(moved, pollFor, look)) {
                    if (const auto task = lateTask(k); task >= 0)
                        execute(task);
                    look = Clock::now() + lateAfter / 2;
                }
            }
            // The task read ahead is this thread's unless another took it meanwhile.
            if (ahead >= 0 && open.load() == k + 1 && claim(ahead))
                execute(ahead);
        }

        // A thread's work that reads the caller's caches (when reads holds), counted in
        // cacheReaders for as long as it lives. Counted first and only then is done() read, so
        // either the step's end waits for it or done() holds and the work must be left undone
        // (entered() is false): the step no longer needs it.
        class CacheVisit {
        public:
            template <typename Done>
            CacheVisit(Step& step, bool reads, const Done& done) : step_(step), counted_(reads) {
                if (!counted_)
                    return;
                step_.cacheReaders.fetch_add(1);
                if (done()) {
                    leave();
                    counted_ = false;
                    entered_ = false;
                }
            }
            ~CacheVisit() {
                if (counted_)
                    leave();
            }
            CacheVisit(const CacheVisit&) = delete;
            CacheVisit& operator=(const CacheVisit&) = delete;

            bool entered() const { return entered_; }

        private:
            void leave() {
                if (step_.cacheReaders.fetch_sub(1) == 1)
                    step_.cachesLeft.notify();
            }

            Step& step_;
            bool counted_;
            bool entered_ = true;
        };

        void awaitCachesLeft() {
            cachesLeft.wait([&] { return cacheReaders.load() == 0; }, pollFor);
        }

        // A task of phase k that is free (its claimer is away) or was claimed more than
        // lateAfter ago, now claimed again by this thread; -1 when there is none.
        std::int64_t lateTask(std::int64_t k) {
            const auto& phase = decoder.phases_[k];
            const auto now = Clock::now().time_since_epoch().count();
            const auto late = std::chrono::duration_cast<Clock::duration>(lateAfter).count();
            for (auto t = phase.first; t < phase.first + phase.tasks; ++t) {
                auto& state = tasks[t];
                const auto seen = state.state.load();
                if (seen == TaskState::free && claim(t))
                    return t;
                auto claimed = state.claimed.load(std::memory_order_relaxed);
                if (seen == TaskState::running && now - claimed > late &&
                    state.claimed.compare_exchange_strong(claimed, now))
                    return t;
            }
            return -1;
        }

        // How long a waiting thread polls before it sleeps, and when a claimed task counts as
        // late: several times a task's usual time.
        static constexpr auto pollFor = std::chrono::microseconds(20);
        static constexpr auto lateAfter = std::chrono::microseconds(200);

        struct TaskState {
            enum Value : std::uint8_t { free, running, ended };
            std::atomic<Value> state{free};
            std::atomic<Clock::rep> claimed{0};
        };
        struct PhaseState {
            std::atomic<std::int64_t> next{0}; // the next task to hand out
            std::atomic<std::int64_t> ended{0};
        };

        const WhisperDecoder& decoder;
        std::shared_ptr<const CrossAttentionInputs> cross;
        std::optional<MLMultiArray> keyArray, valueArray; // held while the step reads them
        CacheRows keyCache;
        CacheRows valueCache;
        std::vector<std::int64_t> written; // the positions the step's key and value go to
        std::vector<float> padding;
        std::int64_t visible = 0; // the cache positions the step reads, from the first
        // The residual stream after the embedding and after each layer's three parts.
        std::vector<float> residuals;
        // Per layer: the cross-attention's queries, the self-attention's attended values.
        std::vector<float> crossQueries, attended;
        std::vector<float> keys, values, hidden, alignment, logits;
        // Per layer, head and span of frames of the cross-attention: the largest scaled score,
        // the sum of the span's weights and the values they weigh; the weights of the alignment
        // heads.
        std::vector<float> spanLargest, spanSum, spanValues, crossWeights;

        std::vector<TaskState> tasks;
        std::vector<PhaseState> phases;
        std::uint64_t serial = 0;          // this run of the step, unlike any other run of any step
        std::atomic<std::int64_t> open{0}; // the phase whose tasks may run
        Signal changed;                    // open moved
        alignas(cacheLine) std::atomic<int> cacheReaders{0}; // threads inside the caller's caches
        Signal cachesLeft;                                   // cacheReaders fell to 0
        std::mutex errorMutex;
        std::exception_ptr error;
    };

    // A step to run, made or taken from those that ended, and given back once no thread is
    // inside it any more.
    std::shared_ptr<Step> takeStep() const {
        std::unique_ptr<Step> step;
        {
            std::lock_guard lock(stepsMutex_);
            ++stepsOut_;
            if (!freeSteps_.empty()) {
                step = std::move(freeSteps_.back());
                freeSteps_.pop_back();
            }
        }
        if (!step)
            step = std::make_unique<Step>(*this);
        return {step.release(), [this](Step* ended) {
                    ended->end();
                    std::lock_guard lock(stepsMutex_);
                    freeSteps_.emplace_back(ended);
                    --stepsOut_;
                    stepsReturned_.notify_all();
                }};
    }

    void buildSchedule() {
        const auto frameBytes = 2 * shape_.headWidth() * 2; // a key and a value
        framesTasks_ = (frames_ * frameBytes + taskBytes - 1) / taskBytes;
        framesPerTask_ = (frames_ + framesTasks_ - 1) / framesTasks_;
        framesTasks_ = (frames_ + framesPerTask_ - 1) / framesPerTask_;
        alignmentSlots_.assign(static_cast<std::size_t>(shape_.layers * shape_.heads), -1);
        for (const auto& [layer, head] : alignmentHeads_)
            if (auto& slot = alignmentSlots_[layer * shape_.heads + head]; slot < 0)
                slot = alignmentWeightsCount_++;
        const std::int64_t threads = ThreadPool::shared().workerCount() + 1;
        const auto addPhase = [&](Part part, std::int64_t layer,
                                  std::initializer_list<const Linear*> linears) {
            const auto phase = static_cast<std::int64_t>(phases_.size());
            const auto first = static_cast<std::int64_t>(tasks_.size());
            if (part == Part::selfHeads)
                for (std::int64_t head = 0; head < shape_.heads; ++head)
                    tasks_.push_back({phase, nullptr, head, 0, 0});
            else if (part == Part::crossHeads)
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
            phases_.push_back(
                {part, layer, first, static_cast<std::int64_t>(tasks_.size()) - first});
        };
        for (std::int64_t l = 0; l < shape_.layers; ++l) {
            const auto& layer = layers_[l];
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

    // The floats a task's result takes in its thread's scratch.
    std::int64_t outputSize(const Task& task) const {
        switch (phases_[task.phase].part) {
        case Part::selfHeads:
            return 4 * shape_.headWidth();
        case Part::crossHeads:
            return 2 + shape_.headWidth() + task.count;
        case Part::crossOutput:
            return task.count + shape_.heads * framesTasks_;
        default:
            return task.count;
        }
    }

    // Reads one byte of every cache line a task will read, so that they are in this core's cache
    // when it starts; stops once moved() holds. (Prefetch hints in its place made steps slower.)
    template <typename Moved>
    void touch(Step& step, const Task& task, const Moved& moved) const {
        const auto lines = [&](const void* data, std::int64_t bytes) {
            const auto* p = static_cast<const char*>(data);
            for (std::int64_t offset = 0; offset < bytes; offset += cacheLine) {
                (void)*reinterpret_cast<const volatile char*>(p + offset);
                if (offset % pageBytes == 0 && moved())
                    return;
            }
        };
        // Rows [begin, begin + count) of a layer's weights, in whichever format it has them.
        const auto rows = [&](const Linear& linear, std::int64_t begin, std::int64_t count) {
            const auto& w = linear.weight;
            if (w.format == WeightFormat::f16) {
                lines(w.halves + begin * w.columns, count * w.columns * 2);
                return;
            }
            lines(w.codes + begin * w.codeBytesPerRow(), count * w.codeBytesPerRow());
            lines(w.scales + begin * w.scalesPerRow(), count * w.scalesPerRow() * 2);
        };
        if (task.linear) {
            rows(*task.linear, task.begin, task.count);
            return;
        }
        const auto& phase = phases_[task.phase];
        const auto width = shape_.headWidth();
        if (phase.part == Part::crossHeads && compressedCross_) {
            const auto& keys = step.cross->compressedKeys[phase.layer * shape_.heads + task.head];
            const auto& values =
                step.cross->compressedValues[phase.layer * shape_.heads + task.head];
            const auto columns = keys.paddedColumns();
            lines(keys.codes.data() + task.begin / q8BlockRows * q8BlockRows * columns,
                  task.count * columns);
            lines(keys.scales.data() + task.begin, task.count * 2);
            const auto group = values.paddedChannels() * q8FrameGroup;
            const auto firstGroup = task.begin / q8FrameGroup;
            const auto endGroup = (task.begin + task.count + q8FrameGroup - 1) / q8FrameGroup;
            lines(values.codes.data() + firstGroup * group, (endGroup - firstGroup) * group);
            return;
        }
        if (phase.part == Part::crossHeads) {
            const auto first = (task.head * frames_ + task.begin) * width;
            lines(step.cross->keys[phase.layer].data() + first, task.count * width * 2);
            lines(step.cross->values[phase.layer].data() + first, task.count * width * 2);
            return;
        }
        if (phase.part != Part::selfHeads)
            return;
        const auto& self = layers_[phase.layer].selfAttention;
        for (const auto* linear : {&self.query, &self.key, &self.value})
            rows(*linear, task.head * width, width);
        const Step::CacheVisit visit(step, true, moved);
        if (!visit.entered())
            return;
        const auto row = phase.layer * shape_.width + task.head * width;
        for (std::int64_t c = row; c < row + width && !moved(); ++c) {
            lines(step.keyCache.channel(c), step.visible * 2);
            lines(step.valueCache.channel(c), step.visible * 2);
        }
    }

    // What every task of a phase derives alike from what earlier phases stored, derived once per
    // thread and run of a step: derive(values) writes count floats. The values stay the thread's
    // until it derives another phase's.
    template <typename Derive>
    static const float* derived(const Step& step, std::int64_t phase, std::int64_t count,
                                const Derive& derive) {
        auto& kept = lastDerived;
        if (kept.serial != step.serial || kept.phase != phase) {
            kept.values.resize(static_cast<std::size_t>(count));
            derive(kept.values.data());
            kept.serial = step.serial;
            kept.phase = phase;
        }
        return kept.values.data();
    }

    // The layer norm of residual stream index of a step, derived for the tasks of a phase.
    const float* normed(const Step& step, std::int64_t phase, const LayerNorm& norm,
                        std::int64_t index) const {
        return derived(step, phase, shape_.width, [&](float* values) {
            applyLayerNorm(norm, step.residuals.data() + index * shape_.width, 1, values);
        });
    }

    // Computes a task's result into out, reading only what earlier phases stored.
    void runPart(Step& step, const Task& task, float* out) const {
        const auto& phase = phases_[task.phase];
        const auto l = phase.layer;
        const auto rows = [&](const float* input) {
            applyLinearRowsOnThisThread(*task.linear, input, task.begin, task.count, out);
        };
        switch (phase.part) {
        case Part::selfHeads:
            attendCache(step, l, task.head,
                        normed(step, task.phase, layers_[l].selfAttention.norm, 3 * l), out);
            break;
        case Part::selfOutput:
            rows(step.attended.data() + l * shape_.width);
            break;
        case Part::crossQuery:
            rows(normed(step, task.phase, layers_[l].crossAttention.norm, 3 * l + 1));
            break;
        case Part::crossHeads:
            attendFrames(step, l, task, out);
            break;
        case Part::crossOutput: {
            const auto factors = shape_.heads * framesTasks_;
            const float* joined = derived(step, task.phase, shape_.width + factors,
                                          [&](float* values) { joinSpans(step, l, values); });
            rows(joined);
            std::copy(joined + shape_.width, joined + shape_.width + factors, out + task.count);
            break;
        }
        case Part::expand:
            rows(normed(step, task.phase, layers_[l].feedForward.norm, 3 * l + 2));
            gelu(out, task.count);
            break;
        case Part::contract:
            rows(step.hidden.data() + l * shape_.feedForward);
            break;
        case Part::vocabulary:
            rows(normed(step, task.phase, finalNorm_, 3 * l));
            break;
        }
    }

    // Stores the result of a task's first run to end where the later phases and the outputs
    // read it.
    void store(Step& step, const Task& task, const float* out) const {
        const auto& phase = phases_[task.phase];
        const auto l = phase.layer;
        const auto d = shape_.width;
        const auto width = shape_.headWidth();
        const auto copy = [&](float* to) { std::copy(out, out + task.count, to + task.begin); };
        // Rows added onto the residual stream before them.
        const auto addRows = [&](std::int64_t residual) {
            const float* before = step.x(residual - 1);
            float* after = step.x(residual);
            for (std::int64_t i = 0; i < task.count; ++i)
                after[task.begin + i] = before[task.begin + i] + out[i];
        };
        switch (phase.part) {
        case Part::selfHeads: {
            const auto offset = task.head * width;
            std::copy(out, out + width, step.attended.data() + l * d + offset);
            std::copy(out + 2 * width, out + 3 * width, step.keys.data() + l * d + offset);
            std::copy(out + 3 * width, out + 4 * width, step.values.data() + l * d + offset);
            break;
        }
        case Part::selfOutput:
            addRows(3 * l + 1);
            break;
        case Part::crossQuery:
            copy(step.crossQueries.data() + l * d);
            break;
        case Part::crossHeads: {
            const auto span =
                (l * shape_.heads + task.head) * framesTasks_ + task.begin / framesPerTask_;
            step.spanLargest[span] = out[0];
            step.spanSum[span] = out[1];
            std::copy(out + 2, out + 2 + width, step.spanValues.data() + span * width);
            if (const auto slot = alignmentSlots_[l * shape_.heads + task.head]; slot >= 0)
                std::copy(out + 2 + width, out + 2 + width + task.count,
                          step.crossWeights.data() + slot * frames_ + task.begin);
            break;
        }
        case Part::crossOutput:
            addRows(3 * l + 2);
            // The alignment is added once per layer, in the order of the layers.
            if (task.begin == 0)
                addAlignment(step, l, out + task.count);
            break;
        case Part::expand:
            copy(step.hidden.data() + l * shape_.feedForward);
            break;
        case Part::contract:
            addRows(3 * l + 3);
            break;
        case Part::vocabulary:
            copy(step.logits.data());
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
    // positions being written. out: the head's slice of the attended values, then the token's
    // query, key and value rows of the head.
    void attendCache(const Step& step, std::int64_t layer, std::int64_t head, const float* normed,
                     float* out) const {
        const auto s = step.visible;
        const auto d = shape_.width;
        const auto width = shape_.headWidth();
        const auto offset = head * width;
        const auto row = layer * d + offset;
        const auto& self = layers_[layer].selfAttention;
        float* query = out + width;
        float* key = out + 2 * width;
        float* value = out + 3 * width;
        // The head's cache is short runs of many channels, which the processor does not fetch
        // ahead by itself: asked for now, it arrives while the products below stream.
        const auto ask = [&](const CacheRows& cache, std::int64_t channel) {
            const auto* bytes = reinterpret_cast<const char*>(cache.channel(channel));
            for (std::int64_t offset = 0; offset < s * 2; offset += cacheLine)
                __builtin_prefetch(bytes + offset);
        };
        for (std::int64_t c = row; c < row + width; ++c) {
            ask(step.keyCache, c);
            ask(step.valueCache, c);
        }
        applyLinearRowsOnThisThread(self.query, normed, offset, width, query);
        applyLinearRowsOnThisThread(self.key, normed, offset, width, key);
        applyLinearRowsOnThisThread(self.value, normed, offset, width, value);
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
        multiplyVectorOnThisThread(step.valueCache.channel(row), step.valueCache.channelStride(),
                                   width, s, false, scores, out);
        addScaled(out, value, ownWeight, width);
    }

    // Cross-attention of one head over a span of the encoder frames: the span's scores become
    // e^(score - its largest score), kept with their sum and the values they weigh, until the
    // join puts the spans of each head together. out: the largest scaled score, the sum, the
    // weighed values and the weights.
    void attendFrames(const Step& step, std::int64_t layer, const Task& task, float* out) const {
        const auto width = shape_.headWidth();
        const auto first = (task.head * frames_ + task.begin) * width;
        const float* query = step.crossQueries.data() + layer * shape_.width + task.head * width;
        float* weights = out + 2 + width;
        if (compressedCross_) {
            multiplyRowBlocks(step.cross->compressedKeys[layer * shape_.heads + task.head],
                              task.begin, task.count, query, weights);
        } else
            multiplyVectorOnThisThread(step.cross->keys[layer].data() + first, width, task.count,
                                       width, false, query, weights);
        const float scale = 1.0f / std::sqrt(static_cast<float>(width));
        const float largest = maximum(weights, task.count) * scale;
        out[0] = largest;
        out[1] = exponentiate(weights, task.count, scale, largest);
        if (compressedCross_)
            weighFrames(step.cross->compressedValues[layer * shape_.heads + task.head], task.begin,
                        task.count, weights, out + 2);
        else
            multiplyVectorOnThisThread(step.cross->values[layer].data() + first, width, task.count,
                                       width, true, weights, out + 2);
    }

    // Each head's spans of frames as one softmax: into out its attended values, then per head
    // and span what the span's weights are multiplied by to become the head's softmax.
    void joinSpans(const Step& step, std::int64_t layer, float* out) const {
        const auto width = shape_.headWidth();
        const auto spans = layer * shape_.heads * framesTasks_;
        float* factors = out + shape_.width;
        for (std::int64_t head = 0; head < shape_.heads; ++head) {
            const auto first = head * framesTasks_;
            float* own = factors + first;
            const auto* largests = step.spanLargest.data() + spans + first;
            const float largest = *std::max_element(largests, largests + framesTasks_);
            float sum = 0;
            for (std::int64_t s = 0; s < framesTasks_; ++s) {
                own[s] = std::exp(largests[s] - largest);
                sum += own[s] * step.spanSum[spans + first + s];
            }
            float* attended = out + head * width;
            std::fill(attended, attended + width, 0.0f);
            for (std::int64_t s = 0; s < framesTasks_; ++s) {
                own[s] /= sum;
                addScaled(attended, step.spanValues.data() + (spans + first + s) * width, own[s],
                          width);
            }
        }
    }

    // The layer's alignment heads' share in the mean of their weights, added in the manifest's
    // order of the heads.
    void addAlignment(Step& step, std::int64_t layer, const float* factors) const {
        const float share = 1.0f / static_cast<float>(alignmentHeads_.size());
        for (const auto& [alignmentLayer, head] : alignmentHeads_) {
            if (alignmentLayer != layer)
                continue;
            const float* weights =
                step.crossWeights.data() + alignmentSlots_[layer * shape_.heads + head] * frames_;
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

    // Each layer's keys and values of the encoder frames, both products in one parallel loop:
    // in half precision by head, each block as it is formed, or compressed per head after them.
    void compute(CrossAttentionInputs& entry) const {
        const auto d = shape_.width;
        // The encoder output [width, frames] as rows of frames, in blocks of frames over the pool.
        std::vector<float> frames(static_cast<std::size_t>(frames_ * d));
        constexpr std::int64_t framesPerBlock = 64;
        ThreadPool::shared().parallelFor(
            (frames_ + framesPerBlock - 1) / framesPerBlock, [&](std::int64_t block) {
                const auto first = block * framesPerBlock;
                const auto end = std::min(frames_, first + framesPerBlock);
                for (std::int64_t c = 0; c < d; ++c)
                    for (auto t = first; t < end; ++t)
                        frames[t * d + c] =
                            static_cast<float>(entry.encoderOutput[c * frames_ + t]);
            });
        std::vector<float> keys(frames.size()), values(frames.size());
        const auto width = shape_.headWidth();
        const auto heads = shape_.heads;
        if (compressedCross_) {
            entry.compressedKeys.resize(static_cast<std::size_t>(shape_.layers * heads));
            entry.compressedValues.resize(static_cast<std::size_t>(shape_.layers * heads));
            for (std::int64_t l = 0; l < shape_.layers; ++l) {
                const auto& layer = layers_[l].crossAttention;
                const LinearOutput projections[] = {{&layer.key, keys.data()},
                                                    {&layer.value, values.data()}};
                applyLinears(projections, frames.data(), frames_);
                ThreadPool::shared().parallelFor(2 * heads, [&](std::int64_t task) {
                    const auto h = task / 2;
                    const auto& projected = task % 2 == 0 ? keys : values;
                    thread_local std::vector<float> head;
                    head.resize(static_cast<std::size_t>(frames_ * width));
                    for (std::int64_t t = 0; t < frames_; ++t)
                        std::copy_n(projected.data() + t * d + h * width, width,
                                    head.data() + t * width);
                    const auto slot = static_cast<std::size_t>(l * heads + h);
                    if (task % 2 == 0)
                        entry.compressedKeys[slot] = compressRows(head.data(), frames_, width);
                    else
                        entry.compressedValues[slot] = compressFrames(head.data(), frames_, width);
                });
            }
            return;
        }
        entry.keys.assign(layers_.size(), std::vector<_Float16>(frames.size()));
        entry.values.assign(layers_.size(), std::vector<_Float16>(frames.size()));
        // Rows [row, row + rows) and columns [column, column + columns) of projected into result
        // [heads, frames, head width].
        const auto byHead = [&](const std::vector<float>& projected,
                                std::vector<_Float16>& result) {
            return [&](std::int64_t row, std::int64_t rows, std::int64_t column,
                       std::int64_t columns) {
                for (auto t = row; t < row + rows; ++t)
                    for (auto c = column; c < column + columns;) {
                        const auto head = c / width;
                        const auto end = std::min(column + columns, (head + 1) * width);
                        floatToHalf(projected.data() + t * d + c,
                                    result.data() + (head * frames_ + t) * width + c - head * width,
                                    end - c);
                        c = end;
                    }
            };
        };
        for (std::size_t l = 0; l < layers_.size(); ++l) {
            const auto& layer = layers_[l].crossAttention;
            const LinearOutput projections[] = {
                {&layer.key, keys.data(), byHead(keys, entry.keys[l])},
                {&layer.value, values.data(), byHead(values, entry.values[l])}};
            applyLinears(projections, frames.data(), frames_);
        }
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
    // Per layer and head: where a step keeps its cross-attention weights, -1 unless it is an
    // alignment head.
    std::vector<std::int64_t> alignmentSlots_;
    std::int64_t alignmentWeightsCount_ = 0;
    // Whether the cross-attention keys and values are kept in q8: in a decoder whose
    // cross-attention projections are compressed.
    bool compressedCross_ = false;

    mutable std::mutex stepsMutex_;
    mutable std::condition_variable stepsReturned_;
    mutable std::vector<std::unique_ptr<Step>> freeSteps_; // guarded by stepsMutex_
    mutable std::int64_t stepsOut_ = 0;                    // guarded by stepsMutex_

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
