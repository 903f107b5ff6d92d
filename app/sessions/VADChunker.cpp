/*
 * Collects samples in a buffer and cuts it into WAV chunks. feed() rates each block as speech or
 * silence and decides on a cut, flush() cuts what remains, and both leave the work to emitChunk().
 * The mutex guards the settings, the buffer and the turn counters, but is released while a chunk
 * is encoded and while the callback runs.
 */
#include "app/sessions/VADChunker.h"

#include <cmath>
#include <string>
#include <utility>

#include "app/capture/WAVEncoding.h"
#include "core/support/ContractError.h"

namespace Sayloft {
namespace {

// The root mean square of the block in single precision, summed in four lanes; 0 when empty.
float rms(std::span<const float> block) {
    if (block.empty())
        return 0;
    float lanes[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= block.size(); i += 4)
        for (std::size_t lane = 0; lane < 4; ++lane)
            lanes[lane] += block[i + lane] * block[i + lane];
    float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < block.size(); ++i)
        sum += block[i] * block[i];
    return std::sqrt(sum / static_cast<float>(block.size()));
}

} // namespace

VADChunker::VADChunker(double sampleRate) : sampleRate_(sampleRate) {
    if (!(std::isfinite(sampleRate) && sampleRate > 0))
        throw OndrelCore::ContractError("A chunker needs a positive sample rate, not " +
                                        std::to_string(sampleRate));
}

float VADChunker::silenceThreshold() const {
    std::lock_guard lock(mutex_);
    return silenceThreshold_;
}

void VADChunker::setSilenceThreshold(float threshold) {
    std::lock_guard lock(mutex_);
    silenceThreshold_ = threshold;
}

double VADChunker::silenceGap() const {
    std::lock_guard lock(mutex_);
    return silenceGap_;
}

void VADChunker::setSilenceGap(double seconds) {
    std::lock_guard lock(mutex_);
    silenceGap_ = seconds;
}

double VADChunker::minChunkDuration() const {
    std::lock_guard lock(mutex_);
    return minChunkDuration_;
}

void VADChunker::setMinChunkDuration(double seconds) {
    std::lock_guard lock(mutex_);
    minChunkDuration_ = seconds;
}

double VADChunker::maxChunkDuration() const {
    std::lock_guard lock(mutex_);
    return maxChunkDuration_;
}

void VADChunker::setMaxChunkDuration(double seconds) {
    std::lock_guard lock(mutex_);
    maxChunkDuration_ = seconds;
}

void VADChunker::setOnChunk(ChunkCallback callback) {
    std::lock_guard lock(mutex_);
    onChunk_ = std::move(callback);
}

void VADChunker::feed(std::span<const float> block) {
    // Measured before locking, as it reads only the caller's block.
    const float energy = rms(block);
    std::unique_lock lock(mutex_);
    buffer_.insert(buffer_.end(), block.begin(), block.end());
    const double bufferSeconds = static_cast<double>(buffer_.size()) / sampleRate_;
    const bool full = bufferSeconds >= maxChunkDuration_;
    bool cut = full;
    if (energy >= silenceThreshold_) {
        hasSpeech_ = true;
        silenceSamples_ = 0;
    } else {
        // Silence, and a block whose energy is not a number.
        silenceSamples_ += static_cast<std::int64_t>(block.size());
        // Silence is counted in samples over successive blocks. At a rate of 16000 the default gap
        // of 0.8 s is reached at 12800 silent samples, and the buffer must then hold at least
        // 24000 samples for 1.5 s. A shorter buffer keeps growing until a later silent block finds
        // both limits met.
        if (hasSpeech_ && static_cast<double>(silenceSamples_) / sampleRate_ >= silenceGap_ &&
            bufferSeconds >= minChunkDuration_)
            cut = true;
    }
    if (cut)
        emitChunk(lock);
}

void VADChunker::flush() {
    std::unique_lock lock(mutex_);
    if (hasSpeech_)
        emitChunk(lock);
}

void VADChunker::emitChunk(std::unique_lock<std::mutex>& lock) {
    if (buffer_.empty())
        return;
    std::vector<float> samples = std::move(buffer_);
    buffer_.clear();
    silenceSamples_ = 0;
    hasSpeech_ = false;
    // Turns are numbered under the lock, so they follow the order of the cuts even when a later
    // chunk is encoded sooner.
    const std::uint64_t turn = ++chunksCut_;
    ChunkCallback callback = onChunk_;
    lock.unlock();

    std::vector<std::uint8_t> wavData;
    if (callback)
        wavData = makeWAVData(samples, sampleRate_, 1);
    lock.lock();
    // Turn 3 waits here until chunksHandedOver_ is 2.
    handedOver_.wait(lock, [&] { return chunksHandedOver_ + 1 == turn; });
    // The next chunk's turn comes when this one is handed over, even if the callback throws.
    struct TurnEnd {
        VADChunker& chunker;
        std::unique_lock<std::mutex>& lock;
        std::uint64_t turn;
        ~TurnEnd() {
            lock.lock();
            chunker.chunksHandedOver_ = turn;
            chunker.handedOver_.notify_all();
        }
    } end{*this, lock, turn};
    // The lock must be free when the scope ends, because TurnEnd takes it again; the caller thus
    // gets it back held.
    lock.unlock();
    if (callback)
        callback(std::move(wavData));
}

} // namespace Sayloft
