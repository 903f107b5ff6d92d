/*
 * Turns recording choices into the texts that are shown, traced or remembered, reads a remembered
 * model back, and hashes audio sources.
 */
#include "app/values/RecordingChoices.h"

namespace Sayloft {

std::string_view description(RecordingMode mode) {
    return mode == RecordingMode::live ? "live" : "recordOnly";
}

AppAudioSource AppAudioSource::allApps() {
    return {"system", "All Apps", false};
}

// Compares with each case's rawValue(), so the two cannot drift apart; "Small" finds nothing.
std::optional<WhisperModel> WhisperModel::fromRawValue(std::string_view rawValue) {
    for (const WhisperModel model : allCases)
        if (model.rawValue() == rawValue)
            return model;
    return std::nullopt;
}

WhisperModel WhisperModel::from(std::string_view settingsValue) {
    return fromRawValue(settingsValue).value_or(WhisperModel::small);
}

// Remembered choices hold these words: after a renaming, from() would read an old one as small.
std::string_view WhisperModel::rawValue() const {
    switch (value_) {
    case tiny:
        return "tiny";
    case base:
        return "base";
    case small:
        return "small";
    case medium:
        return "medium";
    case large:
        return "large";
    }
    return {};
}

std::string_view WhisperModel::displayName() const {
    switch (value_) {
    case tiny:
        return "Tiny — fastest";
    case base:
        return "Base — fast";
    case small:
        return "Small — multilingual (bundled)";
    case medium:
        return "Medium";
    case large:
        return "Large — best";
    }
    return {};
}

} // namespace Sayloft

// Leaves out `processes`, which equality does compare. Equal sources still hash alike; those
// differing only in processes share a hash.
std::size_t std::hash<Sayloft::AppAudioSource>::operator()(
    const Sayloft::AppAudioSource& source) const noexcept {
    std::size_t seed = std::hash<std::string>()(source.id);
    seed ^= std::hash<std::string>()(source.name) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    return seed ^ (source.isSpecificApp ? 0x51ed27 : 0);
}
