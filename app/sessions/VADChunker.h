// Cuts the mono sample stream of a live recording into speech chunks at pauses: each block is
// speech or silence by its RMS, and a chunk is cut when a long enough pause follows speech or
// when it grows too long; each chunk leaves as a 16-bit WAV image at the capture rate.
// Every member may be called from any thread; calls take effect one at a time, in the order
// they take the chunker's lock, and chunks reach the callback in the order they were cut.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace Sayloft {

class VADChunker {
public:
    // Receives one chunk as a WAV image. It runs on the thread whose feed or flush cut the chunk,
    // before that call returns and outside the chunker's lock, and must not feed or flush it.
    using ChunkCallback = std::function<void(std::vector<std::uint8_t> wavData)>;

    explicit VADChunker(double sampleRate);

    // A block whose RMS is at least this is speech.
    float silenceThreshold() const;
    void setSilenceThreshold(float threshold);
    // Seconds of pause after speech that end a chunk.
    double silenceGap() const;
    void setSilenceGap(double seconds);
    // A pause ends a chunk only when the chunk is at least this long (seconds).
    double minChunkDuration() const;
    void setMinChunkDuration(double seconds);
    // A chunk this long (seconds) is cut whatever it holds.
    double maxChunkDuration() const;
    void setMaxChunkDuration(double seconds);
    double sampleRate() const { return sampleRate_; }

    // Installs the chunk callback, or removes it with nullptr: cuts then discard their chunks.
    void setOnChunk(ChunkCallback callback);
    // Takes one block of any length; a cut it causes reaches the callback before it returns.
    void feed(std::span<const float> block);
    // Cuts what is buffered as a last chunk, however short, when it holds speech.
    void flush();

    VADChunker(const VADChunker&) = delete;
    VADChunker& operator=(const VADChunker&) = delete;

private:
    // With the lock held: cuts the buffer, then hands the chunk over after every earlier one.
    void emitChunk(std::unique_lock<std::mutex>& lock);

    const double sampleRate_;
    mutable std::mutex mutex_;
    std::condition_variable handedOver_;
    float silenceThreshold_ = 0.008f;
    double silenceGap_ = 0.8;
    double minChunkDuration_ = 1.5;
    double maxChunkDuration_ = 25.0;
    std::vector<float> buffer_;
    std::int64_t silenceSamples_ = 0;
    bool hasSpeech_ = false;
    ChunkCallback onChunk_;
    std::uint64_t chunksCut_ = 0;
    std::uint64_t chunksHandedOver_ = 0;
};

} // namespace Sayloft
