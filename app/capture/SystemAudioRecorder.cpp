#include "app/capture/SystemAudioRecorder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "app/capture/SystemAudioError.h"
#include "app/capture/Trace.h"
#include "platform/text/Collation.h"
#include "platform/text/Graphemes.h"

namespace Sayloft {
namespace {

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

// The server ended the stream of that capture (none: of any): traced unless it is over.
void traceStreamStopped(const CaptureBuffer& buffer, const std::string& reason,
                        std::optional<std::uint64_t> from) {
    const auto count = buffer.countFrom(from);
    if (!count)
        return;
    char figures[96];
    std::snprintf(figures, sizeof figures, "%.0fs (%zu samples) captured before it died",
                  static_cast<double>(*count) / SystemAudioRecorder::sampleRate, *count);
    Trace::log("sysaudio stream STOPPED mid-recording \u2014 " + reason + " \u2014 " + figures);
}

} // namespace

SystemAudioRecorder::SystemAudioRecorder(Options options)
    : inhibitor_(std::move(options.inhibitor)),
      buffer_(std::make_shared<CaptureBuffer>(options.maxBufferedSamples, "sysaudio capture",
                                              sampleRate)) {}

SystemAudioRecorder::SystemAudioRecorder() : SystemAudioRecorder(Options{}) {}

SystemAudioRecorder::~SystemAudioRecorder() {
    buffer_->end();
}

bool SystemAudioRecorder::isCapturing() const {
    return buffer_->isCapturing();
}

bool SystemAudioRecorder::bufferSamples() const {
    return buffer_->bufferSamples();
}

std::size_t SystemAudioRecorder::bufferedSampleCount() const {
    return buffer_->bufferedSampleCount();
}

std::size_t SystemAudioRecorder::lastTraceCount() const {
    return buffer_->lastTraceCount();
}

void SystemAudioRecorder::setSampleSink(SampleSink sink) {
    buffer_->setSampleSink(std::move(sink));
}

void SystemAudioRecorder::start(const std::optional<AppAudioSource>& source, bool bufferSamples) {
    buffer_->start(bufferSamples, [&](std::uint64_t generation) {
        auto capture = std::make_unique<CaptureBuffer::Capture>();
        capture->inhibition = inhibitor_->inhibit(inhibitReason);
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
        buffer_->restart(sampleRate);
        const std::weak_ptr<CaptureBuffer> weakBuffer = buffer_;
        options.onEnd = [weakBuffer, generation](const std::string& reason) {
            if (const auto buffer = weakBuffer.lock())
                traceStreamStopped(*buffer, reason, generation);
        };
        capture->stream = capture->server->record(
            *monitor, blockFrames,
            [weakBuffer, generation](std::shared_ptr<Platform::AudioPCMBuffer> pcm) {
                const float* data = pcm->floatChannelData(0);
                std::vector<float> block;
                if (data)
                    block.assign(data, data + pcm->frameLength());
                if (const auto buffer = weakBuffer.lock())
                    buffer->append(std::move(block), generation);
            },
            std::move(options));
        return capture;
    });
}

CapturedRecording SystemAudioRecorder::stop() {
    // The server stops sending before the stream goes; one that no longer answers is traced and
    // what came before is kept.
    auto recording = buffer_->stop([](CaptureBuffer::Capture& capture) {
        try {
            capture.stream->pause();
        } catch (const std::exception& error) {
            Trace::log(std::string("sysaudio stopCapture failed, salvaging buffer \u2014 ") +
                       error.what());
        }
    });
    if (!recording)
        throw SystemAudioError::notRecording();
    return std::move(*recording);
}

void SystemAudioRecorder::appendSamples(std::vector<float> block) {
    buffer_->append(std::move(block), std::nullopt);
}

void SystemAudioRecorder::noteStreamStopped(const std::string& reason) {
    traceStreamStopped(*buffer_, reason, std::nullopt);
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
