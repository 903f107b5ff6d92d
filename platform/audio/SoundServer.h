// A client of the PulseAudio sound server (PipeWire serves the same protocol): a connection with
// its own event thread, the capture sources, and record streams that hand their buffers, in
// order, to a handler on a delivery thread of their own. Every member may be called from any
// thread, a stream's members also from inside its own handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/AudioPCMBuffer.h"

struct pa_stream;

namespace Platform {

// The server does not answer, or refused a request.
class SoundServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A source that can be recorded from: an input device or a sink's monitor.
struct AudioSource {
    std::uint32_t index = 0;
    std::string name;        // the server's name for it
    std::string description; // the name shown to people
    AudioFormat format;      // its own rate and channel count, as 32-bit float
};

class RecordStream;

class SoundServer {
public:
    // Connects to the server the environment names (PULSE_SERVER), else the user's own; never
    // starts a server. Throws SoundServerError when none answers within the connect deadline.
    explicit SoundServer(const std::string& clientName);
    ~SoundServer();

    // How long a connection, and each request made on it, may wait for the server's answer;
    // past it the request fails as if no server answered. 2 s unless set; applies to waits that
    // begin after the change.
    static std::chrono::milliseconds connectDeadline();
    static void setConnectDeadline(std::chrono::milliseconds deadline);

    // The sources that have at least one channel, in the server's order. Throws SoundServerError.
    std::vector<AudioSource> sources() const;
    // The source with that index, or the default source when none is given; nothing when there
    // is no such source. Throws SoundServerError when the server fails.
    std::optional<AudioSource> source(std::optional<std::uint32_t> index) const;

    // Records the source in its own format (32-bit float) in buffers of bufferFrames frames,
    // running at once; the handler must not throw. Throws SoundServerError when the stream cannot
    // be set up.
    std::unique_ptr<RecordStream>
    record(const AudioSource& source, std::uint32_t bufferFrames,
           std::function<void(std::shared_ptr<AudioPCMBuffer>)> handler) const;

    struct Connection;

    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

private:
    std::shared_ptr<Connection> connection_;
};

class RecordStream {
public:
    using Handler = std::function<void(std::shared_ptr<AudioPCMBuffer>)>;

    // Disconnects; buffers not yet handed over are dropped. Waits for a running handler to
    // return, unless it is the handler that ends the stream.
    ~RecordStream();

    const AudioFormat& format() const { return format_; }
    // Pauses the stream (corks it) and resumes it. Throw SoundServerError.
    void pause();
    void resume();

    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

private:
    friend class SoundServer;
    struct Delivery;

    RecordStream(std::shared_ptr<SoundServer::Connection> connection, const AudioFormat& format,
                 std::uint32_t bufferFrames, Handler handler);
    void connect(const AudioSource& source);
    void cork(bool paused);
    // On the server's event thread: the frames read so far, cut into whole buffers.
    void receive(const float* interleaved, std::size_t frames);

    std::shared_ptr<SoundServer::Connection> connection_;
    AudioFormat format_;
    std::uint32_t bufferFrames_;
    pa_stream* stream_ = nullptr;
    std::shared_ptr<AudioPCMBuffer> pending_;
    std::shared_ptr<Delivery> delivery_;
};

} // namespace Platform
