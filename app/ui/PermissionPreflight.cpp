/*
 * Answers both recording permissions from a single question to the sound server, and opens
 * pavucontrol on the tab that matches the permission. The probe hands back its findings as a list,
 * while trouble with pavucontrol reaches the caller as a SoundSettingsError. No answer is kept
 * here between calls.
 */
#include "app/ui/PermissionPreflight.h"

#include <QStandardPaths>

#include <string>

#include "app/capture/AudioRecorder.h"
#include "platform/sys/Process.h"

namespace Sayloft {
namespace {

bool soundServerAnswers() {
    return AudioRecorder::serverAnswers();
}

// pavucontrol numbers its tabs from 1: playback, recording, output devices, input devices.
void openSoundSettings(int tab) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pavucontrol"));
    if (program.isEmpty())
        throw SoundSettingsError("No sound settings program is installed (pavucontrol).");
    // Callers need to catch only SoundSettingsError: a failed start is turned into one, with the
    // process error's own text at its end.
    try {
        Platform::startDetached(program.toStdString(),
                                {program.toStdString(), "--tab=" + std::to_string(tab)});
    } catch (const Platform::ProcessError& error) {
        throw SoundSettingsError(std::string("Could not start the sound settings (pavucontrol): ") +
                                 error.what());
    }
}

} // namespace

std::string_view rawValue(RequiredPermission permission) {
    return permission == RequiredPermission::microphone ? "microphone" : "screenRecording";
}

namespace PermissionPreflight {

PermissionState probe(bool needsScreenRecording) {
    // One answer serves both: audio capture of every kind goes through the sound server.
    const bool answers = soundServerAnswers();
    PermissionState state;
    if (!answers)
        state.missing.push_back(RequiredPermission::microphone);
    // With no answer, probe(true) lists both permissions and probe(false) the microphone alone.
    if (needsScreenRecording && !answers)
        state.missing.push_back(RequiredPermission::screenRecording);
    return state;
}

bool requestMicrophone() {
    return soundServerAnswers();
}

void openMicrophoneSettings() {
    openSoundSettings(4);
}

void openScreenRecordingSettings() {
    openSoundSettings(2);
}

} // namespace PermissionPreflight
} // namespace Sayloft
