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

// A stream a program plays on a sink, with what its client says of itself (empty when unset).
struct PlaybackStream {
    std::uint32_t index = 0; // the server's index of the stream
    std::uint32_t sink = 0;  // the sink it plays on
    std::string applicationName;
    std::string processBinary;
    std::string applicationId;
    std::int64_t processId = 0; // 0 when its client gives none
};

// A program connected to the server, with what it says of itself (empty or 0 when unset).
struct Client {
    std::uint32_t index = 0;
    std::string applicationName;
    std::string processBinary;
    std::string applicationId;
    std::int64_t processId = 0;
};

// How a record stream runs, beyond its source.
struct RecordOptions {
    // The rate and channels asked of the server, which converts; none: the source's own.
    std::optional<AudioFormat> format;
    // Only this playback stream, recorded from the monitor of its sink (the source given).
    std::optional<std::uint32_t> playbackStream;
    // Called once, on the delivery thread after the buffers before it, when the server ends or
    // fails the running stream (the server gone, the recorded playback stream ended), with the
    // reason; never after the stream was released.
    std::function<void(const std::string& reason)> onEnd;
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

    // The streams programs play now, in the server's order. Throws SoundServerError.
    std::vector<PlaybackStream> playbackStreams() const;
    // The programs connected now, in the server's order. Throws SoundServerError.
    std::vector<Client> clients() const;
    // A count that grows each time a playback stream or a client comes, goes or changes, from
    // the first call on (which asks the server to tell). Throws SoundServerError.
    std::uint64_t playbackChanges() const;
    // The monitor of the sink with that index, or of the default sink when none is given:
    // everything played there. Nothing when there is no such sink. Throws SoundServerError.
    std::optional<AudioSource> sinkMonitor(std::optional<std::uint32_t> sink) const;

    // Records the source as 32-bit float in buffers of bufferFrames frames, running at once; the
    // handler must not throw. Throws SoundServerError when the stream cannot be set up.
    std::unique_ptr<RecordStream>
    record(const AudioSource& source, std::uint32_t bufferFrames,
           std::function<void(std::shared_ptr<AudioPCMBuffer>)> handler,
           RecordOptions options = {}) const;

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
                 std::uint32_t bufferFrames, Handler handler,
                 std::function<void(const std::string&)> onEnd);
    void connect(const AudioSource& source, std::optional<std::uint32_t> playbackStream);
    // On the server's event thread: a running stream that failed or ended is announced.
    void stateChanged();
    void cork(bool paused);
    // On the server's event thread: the frames read so far, cut into whole buffers.
    void receive(const float* interleaved, std::size_t frames);

    std::shared_ptr<SoundServer::Connection> connection_;
    AudioFormat format_;
    std::uint32_t bufferFrames_;
    pa_stream* stream_ = nullptr;
    bool running_ = false; // under the event loop's lock
    std::shared_ptr<AudioPCMBuffer> pending_;
    std::shared_ptr<Delivery> delivery_;
};

} // namespace Platform
