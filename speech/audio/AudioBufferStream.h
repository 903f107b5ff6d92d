// A stream of captured sample buffers from live capture to one reader: the capture yields
// buffers and finishes the stream (perhaps with an error), the reader takes them in order with a
// blocking call that a stop token interrupts. Every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace Sonalet {

class AudioBufferStream {
public:
    AudioBufferStream() = default;
    // Dropping the stream terminates it.
    ~AudioBufferStream();

    // The next buffer, waiting for one. Nothing once the stream finished and every buffer was
    // read, or when a stop is requested; the error the stream finished with is thrown instead,
    // once, after the buffers before it.
    std::optional<std::vector<float>> next(std::stop_token stop = {});

    // Adds a buffer (unbounded); ignored once the stream finished.
    void yield(std::vector<float> buffer);
    // Ends the stream, with an error for its reader when one is given. Only the first call counts.
    void finish(std::exception_ptr error = nullptr);
    // Called once when the stream terminates: it finished, or was dropped unfinished.
    void setOnTermination(std::function<void()> handler);

    AudioBufferStream(const AudioBufferStream&) = delete;
    AudioBufferStream& operator=(const AudioBufferStream&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::vector<float>> buffers_;
    bool finished_ = false;
    std::exception_ptr error_;
    std::function<void()> onTermination_;
};

} // namespace Sonalet
