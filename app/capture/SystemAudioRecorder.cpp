/*
 * Records the default sink's monitor as mono blocks and lists the applications that can be
 * followed instead. A shared CaptureBuffer holds the capture state, so most methods only forward
 * to it. start opens the server and the stream inside a callback that the buffer runs; from then
 * on each block goes from the stream's callback, through a follower when one application was
 * chosen, into the buffer. stop pauses the stream and takes the recording out of the buffer.
 * Listing applications is separate: it opens its own short server connection and touches no
 * recorder state.
 */
#include "app/capture/SystemAudioRecorder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "app/capture/AppAudioFollower.h"
#include "app/capture/SystemAudioError.h"
#include "app/capture/Trace.h"
#include "platform/sys/System.h"
#include "platform/text/Collation.h"
#include "platform/text/Graphemes.h"

namespace Sayloft {
namespace {

constexpr std::uint32_t blockFrames = 4096;
constexpr const char* clientName = "Sayloft";
constexpr const char* inhibitReason = "Recording system audio";
constexpr const char* streamName = "sysaudio stream";

// A client's own text, with invalid UTF-8 repaired.
std::string clientText(const std::string& text) {
    return Platform::toUTF8(Platform::toUTF16(text));
}

std::vector<AppAudioSource> playingApps(const std::vector<Platform::PlaybackStream>& streams) {
    // One entry per client name and identity, in the order first heard, with the processes
    // that play for it.
    std::vector<AppAudioSource> apps;
    // Maps a name and identity to an index into apps. An index stays right while apps grows, where
    // a pointer would not; the sort below breaks the indices, so it has to come after the last
    // lookup.
    std::map<std::pair<std::string, std::string>, std::size_t> seen;
    for (const auto& stream : streams) {
        const std::string name = clientText(stream.applicationName);
        if (name.empty())
            continue;
        // The most specific identity that is not empty wins: the binary, then the application id,
        // then the client's name. Two clients of the same name but different binaries therefore
        // stay separate entries.
        const std::string id = clientText(!stream.processBinary.empty()   ? stream.processBinary
                                          : !stream.applicationId.empty() ? stream.applicationId
                                                                          : stream.applicationName);
        // emplace leaves an existing entry alone, and apps.size() is the index the new application
        // is about to get from the push below.
        const auto [entry, added] = seen.emplace(std::pair(name, id), apps.size());
        if (added)
            apps.push_back({id, name, true, {}});
        auto& processes = apps[entry->second].processes;
        // The start time is kept beside the process id because the system reuses ids. A process
        // whose start time cannot be read is left out, so the placeholder 0 is never stored, but
        // its application stays listed, perhaps with no processes.
        const auto start = Platform::processStartTime(stream.processId);
        const AppProcess process{stream.processId, start.value_or(0)};
        if (start && std::find(processes.begin(), processes.end(), process) == processes.end())
            processes.push_back(process);
    }
    const Platform::Collator collator;
    // Stable, so names that compare equal keep the order in which they were first heard. Sorting
    // before the suffixes are given makes their numbers follow the listed order.
    std::stable_sort(apps.begin(), apps.end(),
                     [&](const AppAudioSource& a, const AppAudioSource& b) {
                         return collator.less(a.name, b.name);
                     });
    // The picker selects by id: one taken by the all-apps entry or an earlier app gets a suffix.
    std::set<std::string> taken = {AppAudioSource::allApps().id};
    for (auto& app : apps) {
        // Each suffix is built on the original id, so suffixes do not pile up: three entries with
        // the id "player" become "player", "player (2)" and "player (3)".
        const std::string id = app.id;
        for (int n = 2; taken.count(app.id); ++n)
            app.id = id + " (" + std::to_string(n) + ")";
        taken.insert(app.id);
    }
    return apps;
}

} // namespace

SystemAudioRecorder::SystemAudioRecorder(Options options)
    : inhibitor_(std::move(options.inhibitor)),
      buffer_(std::make_shared<CaptureBuffer>(options.maxBufferedSamples, "sysaudio capture",
                                              sampleRate)) {}

SystemAudioRecorder::SystemAudioRecorder() : SystemAudioRecorder(Options{}) {}

SystemAudioRecorder::~SystemAudioRecorder() {
    // Ended explicitly, because a callback that has just locked its weak pointer can keep the
    // buffer alive a little longer than the recorder.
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

void SystemAudioRecorder::setNoticeSink(NoticeSink sink) {
    buffer_->setNoticeSink(std::move(sink));
}

void SystemAudioRecorder::start(const std::optional<AppAudioSource>& source, bool bufferSamples) {
    // The callback captures by reference, source included, so it has to run before this call
    // returns. The generation it receives is copied into the stream's callbacks and marks what
    // they deliver as belonging to this start.
    buffer_->start(bufferSamples, [&](std::uint64_t generation) {
        auto capture = std::make_unique<CaptureBuffer::Capture>();
        // Stored in the capture at once, so that an exception thrown further down drops it
        // together with the capture.
        capture->inhibition = inhibitor_->inhibit(inhibitReason);
        std::optional<Platform::AudioSource> monitor;
        // The stream's callbacks hold the buffer weakly: the buffer is handed the capture that
        // owns the stream, and a strong pointer back would form a cycle.
        const std::weak_ptr<CaptureBuffer> weakBuffer = buffer_;
        std::shared_ptr<AppAudioFollower> follower;
        try {
            capture->server = std::make_unique<Platform::SoundServer>(clientName);
            // No sink is named, which asks for the default one. Only errors from connecting and
            // from this lookup become permissionDenied; one thrown by record below leaves start
            // unchanged.
            monitor = capture->server->sinkMonitor(std::nullopt);
        } catch (const Platform::SoundServerError&) {
            throw SystemAudioError::permissionDenied();
        }
        if (!monitor)
            throw SystemAudioError::permissionDenied();
        buffer_->restart(sampleRate);
        // The application is followed on the clock of everything played: its streams come and
        // go, and all audio is heard while no process of it runs. What it decides at once is
        // kept for a notice sink installed after the start.
        if (source && source->isSpecificApp)
            follower = std::make_shared<AppAudioFollower>(*source, sampleRate, [=](bool allAudio) {
                if (const auto buffer = weakBuffer.lock())
                    buffer->notify(allAudio ? CaptureNotice::appGone : CaptureNotice::appBack,
                                   generation);
            });
        Platform::RecordOptions options;
        options.format = Platform::AudioFormat::standard(sampleRate, 1);
        options.onEnd = [weakBuffer, generation](const std::string& reason) {
            if (const auto buffer = weakBuffer.lock())
                buffer->streamFailed(streamName, reason, generation);
        };
        capture->stream = capture->server->record(
            *monitor, blockFrames,
            [weakBuffer, generation, follower](std::shared_ptr<Platform::AudioPCMBuffer> pcm) {
                // The format asks for one channel, so channel 0 is the whole signal. Without data
                // the block stays empty but still goes through the follower and the buffer.
                const float* data = pcm->floatChannelData(0);
                std::vector<float> block;
                if (data)
                    block.assign(data, data + pcm->frameLength());
                // The follower takes the block of everything played and returns the one to keep,
                // so the buffer receives a single block per delivery in either case.
                if (follower)
                    block = follower->mix(std::move(block));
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
    // The explicit move is needed: returning the dereferenced optional alone would copy the
    // recording with all its samples.
    return std::move(*recording);
}

void SystemAudioRecorder::appendSamples(std::vector<float> block) {
    // No generation is given, as the block is not tied to a particular start; the stream's own
    // callback passes the one it was opened with.
    buffer_->append(std::move(block), std::nullopt);
}

void SystemAudioRecorder::noteStreamStopped(const std::string& reason) {
    buffer_->streamFailed(streamName, reason, std::nullopt);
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
    // Put in front after playingApps has sorted, so it stays first whatever its name. Its id is
    // already reserved there, so no application can share it.
    std::vector<AppAudioSource> sources = {AppAudioSource::allApps()};
    for (auto& app : playingApps(streams))
        sources.push_back(std::move(app));
    return sources;
}

} // namespace Sayloft
