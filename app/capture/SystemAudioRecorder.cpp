#include "app/capture/SystemAudioRecorder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "app/capture/SystemAudioError.h"
#include "app/capture/Trace.h"
#include "platform/sys/System.h"
#include "platform/text/Collation.h"
#include "platform/text/Graphemes.h"

namespace Sayloft {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t blockFrames = 4096;
constexpr const char* clientName = "Sayloft";
constexpr const char* inhibitReason = "Recording system audio";

// An application now playing, with its playback streams in the server's order.
struct PlayingApp {
    AppAudioSource source;
    std::vector<Platform::PlaybackStream> streams;
};

// A client's own text, with invalid UTF-8 repaired.
std::string clientText(const std::string& text) {
    return Platform::toUTF8(Platform::toUTF16(text));
}

std::vector<PlayingApp> playingApps(const std::vector<Platform::PlaybackStream>& streams) {
    // One entry per client name and identity, in the order first heard.
    std::vector<PlayingApp> apps;
    std::map<std::pair<std::string, std::string>, std::size_t> seen;
    for (const auto& stream : streams) {
        const std::string name = clientText(stream.applicationName);
        if (name.empty())
            continue;
        const std::string id = clientText(!stream.processBinary.empty()   ? stream.processBinary
                                          : !stream.applicationId.empty() ? stream.applicationId
                                                                          : stream.applicationName);
        const auto [at, added] = seen.try_emplace({name, id}, apps.size());
        if (added)
            apps.push_back({{id, name, true}, {}});
        apps[at->second].streams.push_back(stream);
    }
    const Platform::Collator collator;
    std::stable_sort(apps.begin(), apps.end(), [&](const PlayingApp& a, const PlayingApp& b) {
        return collator.less(a.source.name, b.source.name);
    });
    // The picker selects by id: one taken by the all-apps entry or an earlier app gets a suffix.
    std::set<std::string> taken = {AppAudioSource::allApps().id};
    for (auto& app : apps) {
        const std::string id = app.source.id;
        for (int n = 2; taken.count(app.source.id); ++n)
            app.source.id = id + " (" + std::to_string(n) + ")";
        taken.insert(app.source.id);
    }
    return apps;
}

// A running capture: its inhibition, the connection and its record stream, which ends first.
struct Capture {
    std::unique_ptr<IdleInhibition> inhibition;
    std::unique_ptr<Platform::SoundServer> server;
    std::unique_ptr<Platform::RecordStream> stream;
};

std::string figures(const char* format, std::size_t count) {
    char text[160];
    std::snprintf(text, sizeof text, format,
                  static_cast<double>(count) / SystemAudioRecorder::sampleRate, count);
    return text;
}

std::string withMemory(const std::string& line) {
    char memory[64];
    std::snprintf(memory, sizeof memory, ", mem=%.0fMB", Platform::residentMemoryMiB());
    return line + memory;
}

} // namespace

// The recorder's state, shared with the stream's handlers, which hold it weakly: a block or an
// end notice that arrives after the recorder was released goes nowhere.
struct SystemAudioRecorder::Core {
    const Options options;
    mutable std::mutex mutex;
    std::unique_ptr<Capture> capture; // present exactly while capturing
    bool starting = false;
    std::vector<float> samples;
    std::optional<Clock::time_point> startTime;
    bool bufferSamples = true;
    bool bufferFull = false;
    SampleSink sampleSink;
    std::size_t lastTraceCount = 0;
    std::uint64_t generation = 0; // of the capture whose blocks are taken

    explicit Core(Options options) : options(std::move(options)) {}

    // Takes the block unless it comes from a capture that has ended (none: from anywhere).
    void append(std::vector<float> block, std::optional<std::uint64_t> from) {
        SampleSink sink;
        std::optional<std::string> progress;
        bool filled = false;
        {
            std::lock_guard lock(mutex);
            if (from && *from != generation)
                return;
            if (bufferSamples) {
                const std::size_t room = options.maxBufferedSamples - samples.size();
                const std::size_t kept = std::min(room, block.size());
                samples.insert(samples.end(), block.begin(),
                               block.begin() + static_cast<std::ptrdiff_t>(kept));
                filled = kept < block.size() && !bufferFull;
                bufferFull = bufferFull || filled;
            }
            sink = sampleSink;
            const std::size_t count = samples.size();
            if (count > lastTraceCount && count - lastTraceCount >= 60 * sampleRate) {
                lastTraceCount = count;
                progress = figures("%.0fs buffered, %zu samples", count);
            }
        }
        if (sink)
            sink(block);
        if (progress)
            Trace::log(withMemory("sysaudio capture \u2014 " + *progress));
        if (filled)
            Trace::log(
                withMemory("sysaudio capture \u2014 " +
                           figures("buffer full at %.0fs, %zu samples: later audio is not kept",
                                   options.maxBufferedSamples)));
    }

    void streamStopped(const std::string& reason, std::optional<std::uint64_t> from) {
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex);
            if (from && *from != generation)
                return;
            count = samples.size();
        }
        Trace::log("sysaudio stream STOPPED mid-recording \u2014 " + reason + " \u2014 " +
                   figures("%.0fs (%zu samples) captured before it died", count));
    }
};

SystemAudioRecorder::SystemAudioRecorder(Options options)
    : core_(std::make_shared<Core>(std::move(options))) {}

SystemAudioRecorder::SystemAudioRecorder() : SystemAudioRecorder(Options{}) {}

SystemAudioRecorder::~SystemAudioRecorder() {
    std::unique_ptr<Capture> capture;
    {
        std::lock_guard lock(core_->mutex);
        capture = std::move(core_->capture);
    }
    // Ends here, outside the lock, which a block being handed over may be waiting for.
}

bool SystemAudioRecorder::isCapturing() const {
    std::lock_guard lock(core_->mutex);
    return core_->capture != nullptr;
}

bool SystemAudioRecorder::bufferSamples() const {
    std::lock_guard lock(core_->mutex);
    return core_->bufferSamples;
}

std::size_t SystemAudioRecorder::bufferedSampleCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->samples.size();
}

std::size_t SystemAudioRecorder::lastTraceCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->lastTraceCount;
}

void SystemAudioRecorder::setSampleSink(SampleSink sink) {
    std::lock_guard lock(core_->mutex);
    core_->sampleSink = std::move(sink);
}

void SystemAudioRecorder::start(const std::optional<AppAudioSource>& source, bool bufferSamples) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->capture || core_->starting)
            return;
        core_->starting = true;
        core_->bufferSamples = bufferSamples;
        generation = ++core_->generation;
    }
    auto capture = std::make_unique<Capture>();
    try {
        capture->inhibition = core_->options.inhibitor->inhibit(inhibitReason);
        std::optional<Platform::AudioSource> monitor;
        Platform::RecordOptions options;
        options.format = Platform::AudioFormat::standard(sampleRate, 1);
        try {
            capture->server = std::make_unique<Platform::SoundServer>(clientName);
            if (source && source->isSpecificApp) {
                for (const auto& app : playingApps(capture->server->playbackStreams())) {
                    if (app.source.id != source->id)
                        continue;
                    const auto& stream = app.streams.front();
                    monitor = capture->server->sinkMonitor(stream.sink);
                    if (monitor)
                        options.playbackStream = stream.index;
                    break;
                }
            }
            if (!monitor)
                monitor = capture->server->sinkMonitor(std::nullopt);
        } catch (const Platform::SoundServerError&) {
            throw SystemAudioError::permissionDenied();
        }
        if (!monitor)
            throw SystemAudioError::permissionDenied();
        {
            std::lock_guard lock(core_->mutex);
            core_->samples = {};
            core_->bufferFull = false;
        }
        const std::weak_ptr<Core> weakCore = core_;
        options.onEnd = [weakCore, generation](const std::string& reason) {
            if (const auto core = weakCore.lock())
                core->streamStopped(reason, generation);
        };
        capture->stream = capture->server->record(
            *monitor, blockFrames,
            [weakCore, generation](std::shared_ptr<Platform::AudioPCMBuffer> buffer) {
                const float* data = buffer->floatChannelData(0);
                std::vector<float> block;
                if (data)
                    block.assign(data, data + buffer->frameLength());
                if (const auto core = weakCore.lock())
                    core->append(std::move(block), generation);
            },
            std::move(options));
    } catch (...) {
        std::lock_guard lock(core_->mutex);
        core_->starting = false;
        throw;
    }
    std::lock_guard lock(core_->mutex);
    core_->capture = std::move(capture);
    core_->startTime = Clock::now();
    core_->starting = false;
}

CapturedRecording SystemAudioRecorder::stop() {
    std::unique_ptr<Capture> capture;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->capture || !core_->startTime)
            throw SystemAudioError::notRecording();
        capture = std::move(core_->capture);
        generation = core_->generation;
    }
    // The server stops sending before the stream goes; one that no longer answers is traced and
    // what came before is kept.
    try {
        capture->stream->pause();
    } catch (const Platform::SoundServerError& error) {
        Trace::log(std::string("sysaudio stopCapture failed, salvaging buffer \u2014 ") +
                   error.what());
    }
    capture.reset();
    CapturedRecording recording;
    std::vector<float> samples;
    {
        std::lock_guard lock(core_->mutex);
        recording.duration =
            std::chrono::duration<double>(Clock::now() - *core_->startTime).count();
        samples = std::move(core_->samples);
        core_->samples = {};
        core_->startTime.reset();
        if (core_->generation == generation)
            ++core_->generation;
    }
    recording.sampleRate = sampleRate;
    recording.wavData = makeWAVData(samples, sampleRate, 1);
    return recording;
}

void SystemAudioRecorder::appendSamples(std::vector<float> block) {
    core_->append(std::move(block), std::nullopt);
}

void SystemAudioRecorder::noteStreamStopped(const std::string& reason) {
    core_->streamStopped(reason, std::nullopt);
}

std::vector<AppAudioSource> SystemAudioRecorder::listApps() {
    std::vector<Platform::PlaybackStream> streams;
    try {
        const Platform::SoundServer server(clientName);
        if (!server.sinkMonitor(std::nullopt))
            throw SystemAudioError::permissionDenied();
        streams = server.playbackStreams();
    } catch (const Platform::SoundServerError&) {
        throw SystemAudioError::permissionDenied();
    }
    return appsFrom(streams);
}

std::vector<AppAudioSource>
SystemAudioRecorder::appsFrom(const std::vector<Platform::PlaybackStream>& streams) {
    std::vector<AppAudioSource> sources = {AppAudioSource::allApps()};
    for (auto& app : playingApps(streams))
        sources.push_back(std::move(app.source));
    return sources;
}

} // namespace Sayloft
