/*
 * Gives each error case a fixed literal as its message, so the pointer stays valid after the
 * exception is gone.
 */
#include "app/capture/SystemAudioError.h"

namespace Sayloft {

const char* SystemAudioError::what() const noexcept {
    switch (case_) {
    case Case::notRecording:
        return "Not currently recording.";
    case Case::permissionDenied:
        return "Other apps' audio cannot be captured: no sound server (PulseAudio or PipeWire) "
               "is answering, or it has no output to listen to.";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

} // namespace Sayloft
