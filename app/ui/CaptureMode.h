// The three ways of working the capture panel offers, remembered by their raw values in the
// user's settings. Plain values: any thread.
#pragma once

#include <string_view>

namespace Sayloft {

enum class CaptureMode { live, record, transcribeFile };

// "live", "record", "transcribeFile".
std::string_view rawValue(CaptureMode mode);
// A remembered mode: the one with exactly that raw value, else live.
CaptureMode captureModeFrom(std::string_view settingsValue);

} // namespace Sayloft
