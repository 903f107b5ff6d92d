/*
 * Talks to a PulseAudio server: lists sources, playback streams and clients, counts playback
 * changes, and records a source into float buffers. The library runs its callbacks on one event
 * loop thread per connection; a caller takes the loop's lock, starts an operation and sleeps until
 * a callback signals or a deadline passes, with results gathered in a query struct on the caller's
 * stack. For recording, the loop thread splits interleaved samples into buffers and queues them,
 * and a second thread per stream hands them to the handler. Streams share ownership of the
 * connection, so it outlives the server object while a stream remains.
 */
#include "platform/audio/SoundServer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <pulse/pulseaudio.h>

namespace Platform {

namespace {

// One limit for the whole process, read afresh at the start of each wait; it bounds queries and
// stream setup as well as the first connection.
std::atomic<std::int64_t> deadlineMilliseconds{2000};

// Callbacks call this on the loop's own thread; the 0 keeps the loop from blocking until a waiter
// has accepted the signal.
void wake(pa_threaded_mainloop* loop) {
    pa_threaded_mainloop_signal(loop, 0);
}

} // namespace

struct SoundServer::Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool watching = false;                 // under the loop's lock
    std::atomic<std::uint64_t> changes{0}; // of playback streams and clients, once watching

    // Copes with a connection that was set up only in part. It must not run on the loop's own
    // thread, since stopping the loop waits for that thread to finish.
    ~Connection() {
        if (!loop)
            return;
        if (context) {
            pa_threaded_mainloop_lock(loop);
            // The callbacks are cleared first because disconnecting is itself a change of state
            // and would otherwise call back during the teardown.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            pa_threaded_mainloop_unlock(loop);
        }
        // The lock has to be free by now: stopping joins the loop thread, which needs the lock to
        // finish.
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    std::string failure(const std::string& what) const {
        return failure(what, pa_context_errno(context));
    }
    static std::string failure(const std::string& what, int code) {
        return what + ": " + pa_strerror(code);
    }

    // Waits, with the loop locked, until settled() holds or the connect deadline has passed
    // since the wait began; says whether it holds. settled() must hold once the context fails.
    template <typename Settled>
    bool waitUntil(Settled settled) const {
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool rang = false;
        } alarm{loop};
        pa_time_event* timer = pa_context_rttime_new(
            context,
            pa_rtclock_now() +
                static_cast<pa_usec_t>(deadlineMilliseconds.load()) * PA_USEC_PER_MSEC,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
                auto& alarm = *static_cast<Alarm*>(data);
                alarm.rang = true;
                wake(alarm.loop);
            },
            &alarm);
        if (!timer)
            throw SoundServerError("The sound server client could not start");
        // Waiting gives up the lock and lets callbacks run. A signal wakes every waiter on this
        // loop, whatever it was meant for, so both conditions are tested again after each one.
        while (!settled() && !alarm.rang)
            pa_threaded_mainloop_wait(loop);
        // The timer points at the alarm on this stack frame, so it has to go before the function
        // returns.
        pa_threaded_mainloop_get_api(loop)->time_free(timer);
        // Asked once more rather than inferred from the alarm: an answer that came in along with
        // the deadline still counts.
        return settled();
    }
};

namespace {

using Connection = SoundServer::Connection;

// Holds the event loop's lock, which every call into the client library needs.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// Waits, with the loop locked, until the operation is done, the connection failed or the
// deadline passed; a late answer then goes nowhere.
void await(const Connection& connection, pa_operation* operation, const std::string& what) {
    if (!operation)
        throw SoundServerError(connection.failure(what));
    const bool settled = connection.waitUntil([&] {
        return pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
               !PA_CONTEXT_IS_GOOD(pa_context_get_state(connection.context));
    });
    // Once cancelled, the operation no longer calls its callback, which could otherwise write to a
    // query whose stack frame is gone after the throw below.
    if (!settled)
        pa_operation_cancel(operation);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    if (!settled)
        throw SoundServerError(Connection::failure(what, PA_ERR_TIMEOUT));
    if (!done)
        throw SoundServerError(connection.failure(what));
}

struct SourceQuery {
    pa_threaded_mainloop* loop;
    std::vector<AudioSource> sources;
    bool failed = false;
};

// Called once per source with end at 0, then once more with end positive for a finished list or
// negative for an error; info must not be read in that last call.
void addSource(pa_context*, const pa_source_info* info, int end, void* data) {
    auto& query = *static_cast<SourceQuery*>(data);
    if (end < 0)
        query.failed = true;
    if (end != 0) {
        wake(query.loop);
        return;
    }
    if (info->sample_spec.channels == 0)
        return;
    // The format says float whatever the source's own sample type is, because recording asks the
    // server for float samples; only the rate and channel count are the source's.
    query.sources.push_back({info->index,
                             info->name ? info->name : "",
                             info->description ? info->description : "",
                             {static_cast<double>(info->sample_spec.rate),
                              info->sample_spec.channels, CommonFormat::pcmFormatFloat32}});
}

std::int64_t processIdIn(const pa_proplist* properties) {
    const char* value = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
    if (!value)
        return 0;
    char* end = nullptr;
    const long long id = std::strtoll(value, &end, 10);
    // Accepts only a whole positive number: "1234" gives 1234, while "12a" and "-5" give 0, the
    // same as a missing property.
    return end != value && *end == '\0' && id > 0 ? id : 0;
}

std::string propertyIn(const pa_proplist* properties, const char* key) {
    const char* value = pa_proplist_gets(properties, key);
    return value ? value : "";
}

struct PlaybackQuery {
    pa_threaded_mainloop* loop;
    std::vector<PlaybackStream> streams;
    bool failed = false;
};

// Follows the same protocol as addSource: the closing call only wakes the caller, and each call
// with end at 0 adds one stream.
void addPlayback(pa_context*, const pa_sink_input_info* info, int end, void* data) {
    auto& query = *static_cast<PlaybackQuery*>(data);
    if (end < 0)
        query.failed = true;
    if (end != 0) {
        wake(query.loop);
        return;
    }
    query.streams.push_back(
        {info->index, info->sink, propertyIn(info->proplist, PA_PROP_APPLICATION_NAME),
         propertyIn(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
         propertyIn(info->proplist, PA_PROP_APPLICATION_ID), processIdIn(info->proplist)});
}

struct ClientQuery {
    pa_threaded_mainloop* loop;
    std::vector<Client> clients;
    bool failed = false;
};

void addClient(pa_context*, const pa_client_info* info, int end, void* data) {
    auto& query = *static_cast<ClientQuery*>(data);
    if (end < 0)
        query.failed = true;
    if (end != 0) {
        wake(query.loop);
        return;
    }
    query.clients.push_back({info->index, propertyIn(info->proplist, PA_PROP_APPLICATION_NAME),
                             propertyIn(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                             propertyIn(info->proplist, PA_PROP_APPLICATION_ID),
                             processIdIn(info->proplist)});
}

// Has no failure flag: an unknown sink and a sink without a monitor both leave monitor empty.
struct SinkQuery {
    pa_threaded_mainloop* loop;
    std::optional<std::uint32_t> monitor;
};

void noteMonitor(pa_context*, const pa_sink_info* info, int end, void* data) {
    auto& query = *static_cast<SinkQuery*>(data);
    if (end != 0) {
        wake(query.loop);
        return;
    }
    if (info->monitor_source != PA_INVALID_INDEX)
        query.monitor = info->monitor_source;
}

} // namespace

SoundServer::SoundServer(const std::string& clientName) {
    // Stays local until the server is ready: a throw below destroys it, and ~Connection undoes as
    // much as was set up.
    auto connection = std::make_shared<Connection>();
    connection->loop = pa_threaded_mainloop_new();
    if (!connection->loop)
        throw SoundServerError("The sound server client could not start");
    connection->context =
        pa_context_new(pa_threaded_mainloop_get_api(connection->loop), clientName.c_str());
    if (!connection->context)
        throw SoundServerError("The sound server client could not start");
    pa_context_set_state_callback(
        connection->context,
        [](pa_context*, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); },
        connection->loop);
    // The loop thread does not run yet, so the calls up to here need no lock. The flag keeps the
    // library from launching a server when none is running.
    if (pa_context_connect(connection->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw SoundServerError(connection->failure("The sound server does not answer"));
    if (pa_threaded_mainloop_start(connection->loop) < 0)
        throw SoundServerError("The sound server client could not start");
    {
        // Declared after the connection, so a throw from this block releases the lock before
        // ~Connection takes it again and stops the loop.
        LoopLock lock(connection->loop);
        const auto state = [&] { return pa_context_get_state(connection->context); };
        // A server that takes the connection and never answers is torn down at the deadline.
        if (!connection->waitUntil(
                [&] { return !PA_CONTEXT_IS_GOOD(state()) || state() == PA_CONTEXT_READY; }))
            throw SoundServerError(
                Connection::failure("The sound server does not answer", PA_ERR_TIMEOUT));
        if (state() != PA_CONTEXT_READY)
            throw SoundServerError(connection->failure("The sound server does not answer"));
    }
    connection_ = std::move(connection);
}

std::chrono::milliseconds SoundServer::connectDeadline() {
    return std::chrono::milliseconds(deadlineMilliseconds.load());
}

void SoundServer::setConnectDeadline(std::chrono::milliseconds deadline) {
    // Negative deadlines are raised to 0, since -5 converted to the unsigned time type in
    // waitUntil would become an enormous delay.
    deadlineMilliseconds = std::max<std::int64_t>(0, deadline.count());
}

SoundServer::~SoundServer() = default;

std::vector<AudioSource> SoundServer::sources() const {
    LoopLock lock(connection_->loop);
    SourceQuery query{connection_->loop, {}};
    await(*connection_, pa_context_get_source_info_list(connection_->context, addSource, &query),
          "The sound server did not list its sources");
    // An operation counts as done even when the server answered with an error, so the flag set by
    // addSource has to be checked separately.
    if (query.failed)
        throw SoundServerError(connection_->failure("The sound server did not list its sources"));
    return query.sources;
}

std::optional<AudioSource> SoundServer::source(std::optional<std::uint32_t> index) const {
    LoopLock lock(connection_->loop);
    SourceQuery query{connection_->loop, {}};
    pa_operation* operation =
        index ? pa_context_get_source_info_by_index(connection_->context, *index, addSource, &query)
              : pa_context_get_source_info_by_name(connection_->context, "@DEFAULT_SOURCE@",
                                                   addSource, &query);
    await(*connection_, operation, "The sound server did not describe its source");
    // A missing source ends the query with an error of its own; the connection stays good.
    if (query.sources.empty())
        return std::nullopt;
    return query.sources.front();
}

std::vector<PlaybackStream> SoundServer::playbackStreams() const {
    LoopLock lock(connection_->loop);
    PlaybackQuery query{connection_->loop, {}};
    await(*connection_,
          pa_context_get_sink_input_info_list(connection_->context, addPlayback, &query),
          "The sound server did not list what plays");
    if (query.failed)
        throw SoundServerError(connection_->failure("The sound server did not list what plays"));
    return query.streams;
}

std::vector<Client> SoundServer::clients() const {
    LoopLock lock(connection_->loop);
    ClientQuery query{connection_->loop, {}};
    await(*connection_, pa_context_get_client_info_list(connection_->context, addClient, &query),
          "The sound server did not list its clients");
    if (query.failed)
        throw SoundServerError(connection_->failure("The sound server did not list its clients"));
    return query.clients;
}

// The first call subscribes, and later ones just read the counter. The result is a running count
// of events, so a caller learns something only by comparing two results; equal ones mean that no
// event was received in between.
std::uint64_t SoundServer::playbackChanges() const {
    LoopLock lock(connection_->loop);
    if (!connection_->watching) {
        // The callback goes in before the subscription is requested, so that the first events are
        // counted too.
        pa_context_set_subscribe_callback(
            connection_->context,
            [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
                ++static_cast<Connection*>(data)->changes;
            },
            connection_.get());
        await(*connection_,
              pa_context_subscribe(
                  connection_->context,
                  static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                      PA_SUBSCRIPTION_MASK_CLIENT),
                  [](pa_context*, int, void* loop) {
                      wake(static_cast<pa_threaded_mainloop*>(loop));
                  },
                  connection_->loop),
              "The sound server did not tell what plays");
        // Reached only when await did not throw; after a failure the next call tries to subscribe
        // again.
        connection_->watching = true;
    }
    return connection_->changes.load();
}

std::optional<AudioSource> SoundServer::sinkMonitor(std::optional<std::uint32_t> sink) const {
    SinkQuery query{connection_->loop, {}};
    {
        // The inner scope gives up the lock before source() below takes it for a second query.
        LoopLock lock(connection_->loop);
        pa_operation* operation =
            sink ? pa_context_get_sink_info_by_index(connection_->context, *sink, noteMonitor,
                                                     &query)
                 : pa_context_get_sink_info_by_name(connection_->context, "@DEFAULT_SINK@",
                                                    noteMonitor, &query);
        await(*connection_, operation, "The sound server did not describe its sink");
    }
    if (!query.monitor)
        return std::nullopt;
    return source(query.monitor);
}

std::unique_ptr<RecordStream>
SoundServer::record(const AudioSource& source, std::uint32_t bufferFrames,
                    std::function<void(std::shared_ptr<AudioPCMBuffer>)> handler,
                    RecordOptions options) const {
    const auto format =
        options.format
            ? AudioFormat::standard(options.format->sampleRate, options.format->channelCount)
            : AudioFormat::standard(source.format.sampleRate, source.format.channelCount);
    // A buffer size of zero would leave receive looping forever, with a buffer that takes no
    // frames.
    if (!format || bufferFrames == 0)
        throw SoundServerError("The source's format cannot be recorded");
    std::unique_ptr<RecordStream> stream(new RecordStream(
        connection_, *format, bufferFrames, std::move(handler), std::move(options.onEnd)));
    stream->connect(source, options.playbackStream);
    return stream;
}

// The buffers on their way to the handler, then the notice of the stream's end, and the thread
// that hands them over one at a time.
struct RecordStream::Delivery {
    // Guards the queue, endReason and ending. The handler and onEnd need no lock because they are
    // set before the thread starts and not changed afterwards.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<AudioPCMBuffer>> queue;
    std::optional<std::string> endReason;
    bool ending = false;
    Handler handler;
    std::function<void(const std::string&)> onEnd;
    std::thread thread;

    static void run(const std::shared_ptr<Delivery>& delivery) {
        for (;;) {
            std::shared_ptr<AudioPCMBuffer> buffer;
            std::optional<std::string> endReason;
            {
                std::unique_lock lock(delivery->mutex);
                delivery->ready.wait(lock, [&] {
                    return delivery->ending || !delivery->queue.empty() || delivery->endReason;
                });
                // Ending wins over anything queued: a stream being destroyed discards the buffers
                // still waiting.
                if (delivery->ending)
                    return;
                if (!delivery->queue.empty()) {
                    buffer = std::move(delivery->queue.front());
                    delivery->queue.pop_front();
                } else {
                    endReason = std::move(delivery->endReason);
                    // Moving out of an optional leaves it engaged, so without the reset the wait
                    // would return at once and report the end again.
                    delivery->endReason.reset();
                }
            }
            // Runs with the mutex free, so the loop thread can go on queueing while a slow handler
            // works.
            if (buffer)
                delivery->handler(std::move(buffer));
            else if (delivery->onEnd)
                delivery->onEnd(*endReason);
        }
    }
};

RecordStream::RecordStream(std::shared_ptr<SoundServer::Connection> connection,
                           const AudioFormat& format, std::uint32_t bufferFrames, Handler handler,
                           std::function<void(const std::string&)> onEnd)
    : connection_(std::move(connection)), format_(format), bufferFrames_(bufferFrames),
      delivery_(std::make_shared<Delivery>()) {
    delivery_->handler = std::move(handler);
    delivery_->onEnd = std::move(onEnd);
    delivery_->thread = std::thread([delivery = delivery_] { Delivery::run(delivery); });
}

RecordStream::~RecordStream() {
    // The stream is null when connect failed before creating it. Clearing the callbacks under the
    // loop's lock means that none is still running, or will run later, with a pointer to this
    // object.
    if (stream_) {
        LoopLock lock(connection_->loop);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    {
        // The loop's lock is free again by now: a handler in progress may be waiting for it in
        // pause or resume, and joining its thread while holding that lock would deadlock.
        std::lock_guard lock(delivery_->mutex);
        delivery_->ending = true;
    }
    delivery_->ready.notify_all();
    // The delivery thread keeps its own share of the delivery, so a handler that ends its own
    // stream may return safely.
    if (delivery_->thread.get_id() == std::this_thread::get_id())
        delivery_->thread.detach();
    else
        delivery_->thread.join();
}

void RecordStream::connect(const AudioSource& source, std::optional<std::uint32_t> playbackStream) {
    LoopLock lock(connection_->loop);
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE,
                                      static_cast<std::uint32_t>(format_.sampleRate),
                                      static_cast<std::uint8_t>(format_.channelCount)};
    if (!pa_sample_spec_valid(&sampleFormat))
        throw SoundServerError("The source's format cannot be recorded");
    // The standard positions, with auxiliary ones beyond those it names (8 channels, say).
    pa_channel_map positions;
    pa_channel_map_init_extend(&positions, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(connection_->context, "Capture", &sampleFormat, &positions);
    if (!stream_)
        throw SoundServerError(connection_->failure("The sound server refused a record stream"));
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* self) { static_cast<RecordStream*>(self)->stateChanged(); },
        this);
    // Narrows the recording to one playback stream of the monitored sink; the library takes this
    // setting only before the stream connects.
    if (playbackStream && pa_stream_set_monitor_stream(stream_, *playbackStream) < 0)
        throw SoundServerError(connection_->failure("The sound server refused a record stream"));
    pa_stream_set_read_callback(
        stream_,
        [](pa_stream* stream, std::size_t, void* self) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Peeking leaves a fragment in place until it is dropped; a size of zero means that
            // nothing is left, and then there is nothing to drop. As an example, 7680 bytes of
            // stereo float make 7680 / 8 = 960 frames.
            while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
                // A hole in the stream carries no data and is passed over.
                if (data) {
                    auto& recorder = *static_cast<RecordStream*>(self);
                    recorder.receive(static_cast<const float*>(data),
                                     bytes / (sizeof(float) * recorder.format_.channelCount));
                }
                pa_stream_drop(stream);
            }
        },
        this);
    pa_buffer_attr attributes{};
    // The largest value leaves a field to the server's default. Only fragsize is chosen here: 1024
    // stereo float frames ask for 1024 * 8 = 8192 bytes per fragment. The product is taken in 64
    // bits and capped to fit the field.
    attributes.maxlength = UINT32_MAX;
    attributes.tlength = UINT32_MAX;
    attributes.prebuf = UINT32_MAX;
    attributes.minreq = UINT32_MAX;
    attributes.fragsize = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        UINT32_MAX, std::uint64_t{bufferFrames_} * pa_frame_size(&sampleFormat)));
    if (pa_stream_connect_record(stream_, source.name.c_str(), &attributes,
                                 PA_STREAM_ADJUST_LATENCY) < 0)
        throw SoundServerError(connection_->failure("The sound server refused a record stream"));
    const auto state = [&] { return pa_stream_get_state(stream_); };
    if (!connection_->waitUntil(
            [&] { return !PA_STREAM_IS_GOOD(state()) || state() == PA_STREAM_READY; }))
        throw SoundServerError(
            Connection::failure("The sound server refused a record stream", PA_ERR_TIMEOUT));
    if (state() != PA_STREAM_READY)
        throw SoundServerError(connection_->failure("The sound server refused a record stream"));
    // From here on stateChanged reports a failure through the delivery thread; until now it only
    // woke the wait above, and the failure was thrown to the caller.
    running_ = true;
}

void RecordStream::stateChanged() {
    wake(connection_->loop);
    if (!running_ || PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
        return;
    // Cleared under the loop's lock, which callbacks run with, so the end is reported at most
    // once.
    running_ = false;
    {
        std::lock_guard lock(delivery_->mutex);
        delivery_->endReason = pa_strerror(pa_context_errno(connection_->context));
    }
    delivery_->ready.notify_one();
}

// Turns fragments of any size into buffers of exactly bufferFrames_ frames. With 1024 per buffer
// and 900 already filled, 480 more frames are split: 124 complete the current buffer, which is
// queued, and 356 start the next, which waits in pending_ for later calls.
void RecordStream::receive(const float* interleaved, std::size_t frames) {
    const std::uint32_t channels = format_.channelCount;
    while (frames > 0) {
        if (!pending_) {
            pending_ = AudioPCMBuffer::make(format_, bufferFrames_);
            if (!pending_)
                return; // out of memory: these frames are lost
        }
        const std::uint32_t filled = pending_->frameLength();
        const auto count =
            static_cast<std::uint32_t>(std::min<std::size_t>(frames, bufferFrames_ - filled));
        for (std::uint32_t c = 0; c < channels; ++c) {
            float* out = pending_->floatChannelData(c) + filled;
            // Interleaved samples run frame by frame: in stereo, frame 3 of channel 1 is at 3 * 2
            // + 1 = 7.
            for (std::uint32_t i = 0; i < count; ++i)
                out[i] = interleaved[std::size_t{i} * channels + c];
        }
        pending_->setFrameLength(filled + count);
        interleaved += std::size_t{count} * channels;
        frames -= count;
        if (pending_->frameLength() == bufferFrames_) {
            {
                std::lock_guard lock(delivery_->mutex);
                delivery_->queue.push_back(std::move(pending_));
            }
            delivery_->ready.notify_one();
            pending_.reset();
        }
    }
}

// Blocks until the server has answered, so it must not be called on the loop thread; a handler may
// call it, as it runs on the delivery thread. Buffers already queued still reach the handler after
// a pause, and a partly filled pending_ is continued after resuming, so one buffer can span the
// gap.
void RecordStream::cork(bool paused) {
    LoopLock lock(connection_->loop);
    await(*connection_,
          pa_stream_cork(
              stream_, paused ? 1 : 0,
              [](pa_stream*, int, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); },
              connection_->loop),
          paused ? "The sound server did not pause the stream"
                 : "The sound server did not resume the stream");
}

void RecordStream::pause() {
    cork(true);
}

void RecordStream::resume() {
    cork(false);
}

} // namespace Platform
