// Follows one application on the sound server: records each of its playback streams, present at
// the start or appearing later, through a monitor stream of its own, and mixes them on the clock
// of the blocks it is given (those of the default sink's monitor), so that the mix is silent
// while the application plays nothing. Once no process of it runs, the given blocks themselves,
// all audio, pass through. mix() is called on one thread at a time; the streams' handlers run on
// their own delivery threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/values/RecordingChoices.h"
#include "platform/audio/SoundServer.h"

namespace Sayloft {

class AppAudioFollower {
public:
    // Connects to the server for the source's application at `sampleRate` mono; `onGone` runs
    // once, inside mix(), when no process of it runs any more. Throws Platform::SoundServerError
    // when the server does not answer.
    AppAudioFollower(AppAudioSource source, double sampleRate, std::function<void()> onGone);
    // Ends the streams it records.
    ~AppAudioFollower();

    // The application's sound over the span of the block (at least its length), or the block
    // itself once the application is gone.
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

    // Opens a lane for each stream of the application not yet recorded, and finds whether it
    // still runs. The server's failures leave things as they are.
    void refresh();

    const AppAudioSource source_;
    const double sampleRate_;
    std::function<void()> onGone_;
    Platform::SoundServer server_;
    std::uint64_t seenChanges_ = 0;
    std::size_t sinceRefresh_ = 0;                         // samples mixed since the last refresh
    std::map<std::uint32_t, std::shared_ptr<Lane>> lanes_; // by playback stream
    std::set<std::int64_t> processes_;                     // every process of it seen
    bool gone_ = false;
};

} // namespace Sayloft
