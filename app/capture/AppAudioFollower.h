// Follows one application on the sound server: records each playback stream of any process of
// it, present at the start or appearing later, through a monitor stream of its own, and mixes
// them on the clock of the blocks it is given (those of the default sink's monitor), so that the
// mix is silent while the application plays nothing. While no process of it runs (none its
// listing found, none seen since, and no stream or client of it on the server) the given blocks
// themselves, all audio, pass through; a process of it that comes back is followed again. mix()
// is called on one thread at a time; the streams' handlers run on their own delivery threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/values/RecordingChoices.h"
#include "platform/audio/SoundServer.h"

namespace Sayloft {

class AppAudioFollower {
public:
    // Connects to the server for the source's application at `sampleRate` mono. `onSwitch` runs
    // each time the follower turns to all audio (true) or back to the application (false): in
    // the constructor when no process of it runs at the start, later inside mix(). Throws
    // Platform::SoundServerError when the server does not answer.
    AppAudioFollower(AppAudioSource source, double sampleRate,
                     std::function<void(bool allAudio)> onSwitch);
    // Ends the streams it records.
    ~AppAudioFollower();

    // The application's sound over the span of the block (at least its length), or the block
    // itself while no process of the application runs.
    std::vector<float> mix(std::vector<float> block);

    // Whether the stream or client with these texts is the source's application: the same
    // name, and the identity its listing gave (binary, else the client's id, else the name),
    // with or without the suffix that told two applications apart.
    static bool belongs(const AppAudioSource& source, const std::string& name,
                        const std::string& binary, const std::string& id);

    AppAudioFollower(const AppAudioFollower&) = delete;
    AppAudioFollower& operator=(const AppAudioFollower&) = delete;

private:
    struct Lane;

    // Opens a lane for each stream of the application not yet recorded, and finds whether a
    // process of it runs. The server's failures leave things as they are.
    void refresh();
    // Keeps the process as one of the application's, when it runs.
    void note(std::int64_t process);

    const AppAudioSource source_;
    const double sampleRate_;
    std::function<void(bool)> onSwitch_;
    Platform::SoundServer server_;
    std::uint64_t seenChanges_ = 0;
    std::size_t sinceRefresh_ = 0;                         // samples mixed since the last refresh
    std::map<std::uint32_t, std::shared_ptr<Lane>> lanes_; // by playback stream
    std::map<std::int64_t, std::uint64_t> processes_;      // its processes' start times, by id
    bool allAudio_ = false;
};

} // namespace Sayloft
