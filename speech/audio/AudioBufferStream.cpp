/*
 * A mutex-guarded queue joins the side that yields buffers to a reader blocked in next, and
 * finishing sets a flag under the same lock, so buffers queued earlier are still handed out before
 * the end or the error.
 */
#include "speech/audio/AudioBufferStream.h"

#include <utility>

namespace Sonalet {

AudioBufferStream::~AudioBufferStream() {
    finish();
}

std::optional<std::vector<float>> AudioBufferStream::next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // A stop only ends the wait: a buffer that is already queued is still returned.
    ready_.wait(lock, stop, [&] { return finished_ || !buffers_.empty(); });
    if (!buffers_.empty()) {
        auto buffer = std::move(buffers_.front());
        buffers_.pop_front();
        return buffer;
    }
    if (error_)
        std::rethrow_exception(std::exchange(error_, nullptr));
    return std::nullopt;
}

void AudioBufferStream::yield(std::vector<float> buffer) {
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        buffers_.push_back(std::move(buffer));
    }
    ready_.notify_all();
}

void AudioBufferStream::finish(std::exception_ptr error) {
    std::function<void()> onTermination;
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        error_ = std::move(error);
        // Taken out under the lock but run after it, since a handler that called back into the
        // stream would otherwise lock mutex_ twice.
        onTermination = std::move(onTermination_);
    }
    ready_.notify_all();
    if (onTermination)
        onTermination();
}

void AudioBufferStream::setOnTermination(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onTermination_ = std::move(handler);
}

} // namespace Sonalet
