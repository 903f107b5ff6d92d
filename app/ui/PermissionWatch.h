// The sound server's last word on the recording permissions, and fresh readings of it taken on a
// background thread: the probe may wait for a server that never answers up to its connect
// deadline, and the interface shows the last answer meanwhile. One reading per kind of recording
// at a time. GUI thread only; the probe runs on a thread of its own.
#pragma once

#include <QObject>

#include <functional>
#include <optional>

#include "app/ui/PermissionPreflight.h"

namespace Sayloft {

class PermissionWatch : public QObject {
    Q_OBJECT

public:
    using Probe = std::function<PermissionState(bool needsScreenRecording)>;

    // What the windows say while no permission can be had: the sound server is not answering.
    static constexpr const char* noSoundServer = "No sound server is answering";
    static constexpr const char* startOne =
        "No sound server (PulseAudio or PipeWire) is answering, so nothing can be recorded. "
        "Start one, for example with \u201csystemctl --user start pipewire pipewire-pulse\u201d "
        "or \u201cpulseaudio --start\u201d, then press Try Again.";

    // `probe` runs on a background thread; the sound server's answer unless set.
    explicit PermissionWatch(Probe probe = {});

    // The last answer for a recording with or without other programs' audio; none before the
    // first reading of that kind answered.
    std::optional<PermissionState> last(bool needsScreenRecording) const {
        return last_[needsScreenRecording];
    }
    bool isReading(bool needsScreenRecording) const { return reading_[needsScreenRecording]; }

    // Reads again; returns at once. Asked while a reading of that kind is under way, one more
    // follows it, so that the answer is never older than the request.
    void refresh(bool needsScreenRecording);

signals:
    // A reading answered; last() holds its answer.
    void answered(bool needsScreenRecording);

private:
    void read(bool needsScreenRecording);
    void apply(bool needsScreenRecording, const PermissionState& state);

    Probe probe_;
    std::optional<PermissionState> last_[2];
    bool reading_[2] = {false, false};
    bool again_[2] = {false, false};
};

} // namespace Sayloft
