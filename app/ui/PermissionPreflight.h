// Which of the recording permissions are missing, without asking anything, and the settings
// where the user can look into them. There is no consent system here: the microphone, and the
// capture of application and system audio, count as authorized when the sound server answers
// within its connect deadline. Called from the GUI thread; keeps no state.
#pragma once

#include <stdexcept>
#include <string_view>
#include <vector>

namespace Sayloft {

enum class RequiredPermission { microphone, screenRecording };

// "microphone", "screenRecording".
std::string_view rawValue(RequiredPermission permission);

struct PermissionState {
    // Microphone first, then screen recording; empty when nothing is missing.
    std::vector<RequiredPermission> missing;

    friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

// Why the sound settings did not open; what() is the user's message.
class SoundSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace PermissionPreflight {

// What the planned recording lacks; screen recording is looked at only when it is needed.
// Returns within the sound server's connect deadline.
PermissionState probe(bool needsScreenRecording);

// True when the microphone may be recorded; there is nothing to ask, so this is the probe's
// microphone answer.
bool requestMicrophone();

// Start the desktop's sound settings (pavucontrol) on the input devices, or on the recording
// streams. Throw SoundSettingsError when it is not installed or cannot be started.
void openMicrophoneSettings();
void openScreenRecordingSettings();

} // namespace PermissionPreflight
} // namespace Sayloft
