// The values with which a recording is described: what to record, how, and the model choice the
// user makes and the application remembers. Plain values: copies are independent and may cross
// threads freely.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Sayloft {

enum class RecordingMode {
    live,       // transcribe speech chunks while recording
    recordOnly, // keep everything and save a WAV recording at the end
};

// "live" or "recordOnly", as traces print it.
std::string_view description(RecordingMode mode);

// A process of an application as a listing found it: its id, and when it started (clock ticks
// after boot), which tells it from a later process that was given the same id.
struct AppProcess {
    std::int64_t id = 0;
    std::uint64_t startTime = 0;

    friend bool operator==(const AppProcess&, const AppProcess&) = default;
};

// One application's audio, or all the audio the system plays.
struct AppAudioSource {
    std::string id;   // the application's identifier, or "system" for all audio
    std::string name; // the application's name, or "All Apps"
    bool isSpecificApp = true;
    // The processes of it the listing found playing; none for the all-apps entry.
    std::vector<AppProcess> processes = {};

    // The entry that stands for all audio: ("system", "All Apps", false).
    static AppAudioSource allApps();

    friend bool operator==(const AppAudioSource&, const AppAudioSource&) = default;
};

// The default input device.
struct Microphone {
    friend bool operator==(const Microphone&, const Microphone&) = default;
};

// What to record: application or system audio, or the microphone.
using LiveAudioSource = std::variant<AppAudioSource, Microphone>;

// The model choice: labels sessions and is remembered by its raw value. Use it like an
// enumeration (WhisperModel::small, switch over it).
class WhisperModel {
public:
    enum Case { tiny, base, small, medium, large };

    static const std::array<WhisperModel, 5> allCases;

    constexpr WhisperModel(Case value) : value_(value) {}

    // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
    static std::optional<WhisperModel> fromRawValue(std::string_view rawValue);
    // A remembered choice: the case with exactly that raw value, else small.
    static WhisperModel from(std::string_view settingsValue);

    // "tiny", "base", "small", "medium", "large".
    std::string_view rawValue() const;
    // "Tiny — fastest", "Base — fast", "Small — multilingual (bundled)", "Medium", "Large — best".
    std::string_view displayName() const;

    constexpr operator Case() const { return value_; }

private:
    Case value_;
};

inline constexpr std::array<WhisperModel, 5> WhisperModel::allCases = {
    WhisperModel::tiny, WhisperModel::base, WhisperModel::small, WhisperModel::medium,
    WhisperModel::large};

// How the capture panel describes a recording to the live session.
struct LiveCaptureConfig {
    LiveAudioSource source = Microphone{};
    WhisperModel model = WhisperModel::small;
    bool saveToFile = false;

    friend bool operator==(const LiveCaptureConfig&, const LiveCaptureConfig&) = default;
};

} // namespace Sayloft

template <>
struct std::hash<Sayloft::AppAudioSource> {
    std::size_t operator()(const Sayloft::AppAudioSource& source) const noexcept;
};

template <>
struct std::hash<Sayloft::Microphone> {
    std::size_t operator()(const Sayloft::Microphone&) const noexcept { return 0; }
};

template <>
struct std::hash<Sayloft::WhisperModel> {
    std::size_t operator()(Sayloft::WhisperModel model) const noexcept {
        return std::hash<int>()(static_cast<int>(Sayloft::WhisperModel::Case(model)));
    }
};
