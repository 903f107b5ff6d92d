// The WAV recordings of record-only sessions, in the transcripts' folder, each taking its name in
// one step and never over an existing file. Stateless; callable from any thread but
// recoverLeftovers(), which runs on the GUI thread at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Sayloft {

class AudioSaver {
public:
    // Writes the bytes as given to a new "Recording <stamp>.wav" in
    // TranscriptSaver::defaultDirectory(), numbered like transcripts when the name is taken. No
    // call throws: a failure gives no path.
    static std::optional<std::filesystem::path> save(const std::vector<std::uint8_t>& data);
    // Moves a finished recording's file there as a new "Recording <stamp>.wav". Throws
    // std::system_error with the file system's reason; the file then stays where it was.
    static std::filesystem::path keep(const std::filesystem::path& file);
    // What recoverLeftovers() did, for the user to be told once.
    struct Recovery {
        std::vector<std::filesystem::path> recovered;     // their new paths
        std::vector<std::filesystem::path> unrecoverable; // their new paths
        std::vector<std::filesystem::path> kept{}; // their new paths: kept at a quit, not cut short
        // A recording that could not be moved and stays where it is, for the next start.
        struct Stayed {
            std::filesystem::path path{};
            std::string reason{}; // the system's, as it words it: "No space left on device"
            bool kept = false;    // kept at a quit, not cut short
        };
        std::vector<Stayed> stayed{};
        // Why the folder of recordings in progress, which may hold recordings, is left alone;
        // empty when it was looked at.
        std::string folderRefused{};
    };
    // Moves every recording a past run left in the folder of recordings in progress (cut short,
    // or kept at a quit when it could not be saved) there as "Recovered Recording <stamp of its
    // last write>.wav", its header made to tell all it holds, and sets aside in "unrecoverable"
    // beside them the leftovers that hold none (RecordingFile::repairLeftovers). One that cannot
    // be moved stays for the next start, traced, and never stops the others; recordings running
    // now and what is not ours to touch are left where they are, traced in one line. First it
    // takes the hidden copies that a recovery or keep() killed while it copied from another file
    // system left there (Platform::removeUnfinishedFiles): one that is cut short, or whose source
    // the folder of recordings in progress still holds aside, is removed, its recording
    // recovered again from there; a whole recording not known to have its source there is
    // recovered under the name it was to take, since it may be the only copy (a power cut may
    // have kept the source's removal and lost the copy's name): at worst a recording then
    // arrives twice, never not at all. Never throws.
    static Recovery recoverLeftovers();
};

} // namespace Sayloft
