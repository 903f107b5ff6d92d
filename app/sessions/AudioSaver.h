// The WAV recordings of record-only sessions, in the transcripts' folder. Stateless; called on
// the GUI thread. No call throws: a failure gives no path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace Sayloft {

class AudioSaver {
public:
    // Writes the bytes to a new "Recording <stamp>.wav" in TranscriptSaver::defaultDirectory().
    static std::optional<std::filesystem::path> save(const std::vector<std::uint8_t>& data);
};

} // namespace Sayloft
