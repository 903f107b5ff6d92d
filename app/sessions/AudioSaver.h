// The WAV recordings of record-only sessions, in the transcripts' folder, written in one step
// and never over an existing file. Stateless; called on the GUI thread. No call throws: a
// failure gives no path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace Sayloft {

class AudioSaver {
public:
    // Writes the bytes as given to a new "Recording <stamp>.wav" in
    // TranscriptSaver::defaultDirectory(), numbered like transcripts when the name is taken.
    static std::optional<std::filesystem::path> save(const std::vector<std::uint8_t>& data);
};

} // namespace Sayloft
