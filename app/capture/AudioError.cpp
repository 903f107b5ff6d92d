/*
 * Gives each error case a fixed literal text, so what() neither allocates nor throws.
 */
#include "app/capture/AudioError.h"

namespace Sayloft {

const char* AudioError::what() const noexcept {
    switch (case_) {
    case Case::notRecording:
        return "Not currently recording.";
    case Case::permissionDenied:
        return "Microphone access denied.";
    }
    return "";
}

} // namespace Sayloft
