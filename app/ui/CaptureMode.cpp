/*
 * Turns modes into settings strings and back, both directions resting on the one switch in
 * rawValue().
 */
#include "app/ui/CaptureMode.h"

namespace Sayloft {

std::string_view rawValue(CaptureMode mode) {
    switch (mode) {
    case CaptureMode::live:
        return "live";
    case CaptureMode::record:
        return "record";
    case CaptureMode::transcribeFile:
        return "transcribeFile";
    }
    return "live";
}

CaptureMode captureModeFrom(std::string_view settingsValue) {
    // A mode missing from this list would still have a raw value but read back as live.
    for (const auto mode : {CaptureMode::live, CaptureMode::record, CaptureMode::transcribeFile})
        if (rawValue(mode) == settingsValue)
            return mode;
    return CaptureMode::live;
}

} // namespace Sayloft
