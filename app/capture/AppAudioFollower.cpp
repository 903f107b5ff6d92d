#include "app/capture/AppAudioFollower.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "app/capture/Trace.h"
#include "platform/sys/System.h"
#include "platform/text/Graphemes.h"

namespace Sayloft {
namespace {

constexpr std::uint32_t laneFrames = 1024;
constexpr const char* clientName = "Sayloft";

// A client's own text, with invalid UTF-8 repaired.
std::string clientText(const std::string& text) {
    return Platform::toUTF8(Platform::toUTF16(text));
}

} // namespace

// One playback stream's samples on their way into the mix.
struct AppAudioFollower::Lane {
    std::mutex mutex;
    std::deque<float> samples;
    bool ended = false;
    std::unique_ptr<Platform::RecordStream> stream; // set and released by the follower only
};

AppAudioFollower::AppAudioFollower(AppAudioSource source, double sampleRate,
                                   std::function<void(bool)> onSwitch)
    : source_(std::move(source)), sampleRate_(sampleRate), onSwitch_(std::move(onSwitch)),
      server_(clientName) {
    for (const AppProcess& process : source_.processes)
        processes_[process.id] = process.startTime;
    seenChanges_ = server_.playbackChanges();
    refresh();
}

AppAudioFollower::~AppAudioFollower() {
    // Each lane's stream ends before its samples: its handler holds the lane.
    for (auto& [index, lane] : lanes_)
        lane->stream.reset();
}

bool AppAudioFollower::belongs(const AppAudioSource& source, const std::string& name,
                               const std::string& binary, const std::string& id) {
    if (clientText(name) != source.name)
        return false;
    const std::string identity = clientText(!binary.empty() ? binary : !id.empty() ? id : name);
    if (source.id == identity)
        return true;
    const std::string prefix = identity + " (";
    if (!source.id.starts_with(prefix) || !source.id.ends_with(")") ||
        source.id.size() < prefix.size() + 2)
        return false;
    const std::string number =
        source.id.substr(prefix.size(), source.id.size() - prefix.size() - 1);
    return number.find_first_not_of("0123456789") == std::string::npos;
}

void AppAudioFollower::note(std::int64_t process) {
    if (const auto start = Platform::processStartTime(process))
        processes_[process] = *start;
}

void AppAudioFollower::refresh() {
    sinceRefresh_ = 0;
    try {
        bool heard = false; // a stream or client of it is on the server
        for (const auto& stream : server_.playbackStreams()) {
            if (!belongs(source_, stream.applicationName, stream.processBinary,
                         stream.applicationId))
                continue;
            heard = true;
            note(stream.processId);
            if (lanes_.count(stream.index))
                continue;
            const auto monitor = server_.sinkMonitor(stream.sink);
            if (!monitor)
                continue;
            auto lane = std::make_shared<Lane>();
            Platform::RecordOptions options;
            options.format = Platform::AudioFormat::standard(sampleRate_, 1);
            options.playbackStream = stream.index;
            options.onEnd = [lane](const std::string&) {
                std::lock_guard lock(lane->mutex);
                lane->ended = true;
            };
            try {
                lane->stream = server_.record(
                    *monitor, laneFrames,
                    [lane](std::shared_ptr<Platform::AudioPCMBuffer> pcm) {
                        const float* data = pcm->floatChannelData(0);
                        if (!data)
                            return;
                        std::lock_guard lock(lane->mutex);
                        lane->samples.insert(lane->samples.end(), data, data + pcm->frameLength());
                    },
                    std::move(options));
            } catch (const Platform::SoundServerError& error) {
                // It ended before it could be recorded.
                Trace::log(std::string("sysaudio app stream not recorded \u2014 ") + error.what());
                continue;
            }
            lanes_.emplace(stream.index, std::move(lane));
        }
        for (const auto& client : server_.clients()) {
            if (!belongs(source_, client.applicationName, client.processBinary,
                         client.applicationId))
                continue;
            heard = true;
            note(client.processId);
        }
        // A process is the one seen only while it has the start it had then: its id may have
        // gone to another program since.
        const bool runs =
            heard || !lanes_.empty() ||
            std::any_of(processes_.begin(), processes_.end(), [](const auto& process) {
                return Platform::processStartTime(process.first) == process.second;
            });
        if (runs != allAudio_)
            return;
        allAudio_ = !runs;
        Trace::log(allAudio_ ? "sysaudio app gone \u2014 no process of " + source_.name +
                                   " runs: capturing all audio"
                             : "sysaudio app back \u2014 " + source_.name +
                                   " runs again: capturing it alone");
        if (onSwitch_)
            onSwitch_(allAudio_);
    } catch (const Platform::SoundServerError&) {
        // The server is going: the capture's own stream tells.
    }
}

std::vector<float> AppAudioFollower::mix(std::vector<float> block) {
    std::uint64_t changes = seenChanges_;
    try {
        changes = server_.playbackChanges();
    } catch (const Platform::SoundServerError&) {
    }
    // A process that no longer plays nor talks to the server ends unannounced: looked for once
    // a second.
    if (changes != seenChanges_ || static_cast<double>(sinceRefresh_) >= sampleRate_) {
        seenChanges_ = changes;
        refresh();
    }
    sinceRefresh_ += block.size();
    if (allAudio_)
        return block;

    // The lanes run on the sink's clock like the block, a little behind or ahead: a lane that
    // has fallen far behind is caught up rather than left to grow.
    std::size_t length = block.size();
    for (auto& [index, lane] : lanes_) {
        std::lock_guard lock(lane->mutex);
        if (lane->samples.size() > 3 * block.size())
            length = std::max(length, lane->samples.size() - 2 * block.size());
    }
    std::vector<float> mixed(length, 0.0f);
    std::vector<std::uint32_t> drained;
    for (auto& [index, lane] : lanes_) {
        std::lock_guard lock(lane->mutex);
        const std::size_t count = std::min(length, lane->samples.size());
        for (std::size_t i = 0; i < count; ++i)
            mixed[i] += lane->samples[i];
        lane->samples.erase(lane->samples.begin(),
                            lane->samples.begin() + static_cast<std::ptrdiff_t>(count));
        if (lane->ended && lane->samples.empty())
            drained.push_back(index);
    }
    for (const std::uint32_t index : drained) {
        lanes_.at(index)->stream.reset();
        lanes_.erase(index);
    }
    return mixed;
}

} // namespace Sayloft
