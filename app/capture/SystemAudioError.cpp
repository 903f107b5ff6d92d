#include "app/capture/SystemAudioError.h"

namespace Sayloft {

const char* SystemAudioError::what() const noexcept {
    switch (case_) {
    case Case::notRecording:
        return "Not currently recording.";
    case Case::permissionDenied:
        return "Screen Recording permission required. Enable Sayloft in Settings \u2192 Privacy "
               "\u2192 Screen Recording, then relaunch the app.";
    }
    return "";
}

} // namespace Sayloft
