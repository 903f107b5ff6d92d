// A record-only recording written to disk as it is captured: a 16-bit mono PCM WAV file in the
// folder of recordings in progress, whose header is brought up to date every second of audio
// and which reaches the disk every few seconds, so that whatever ends the process leaves a valid
// WAV of what was recorded. Nothing is kept in memory. Every member may be called from any
// thread (blocks come on the capture's delivery thread); one mutex guards the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sys/FileDescriptor.h"
#include "platform/sys/FileWrites.h"

namespace Sayloft {

class RecordingFile {
public:
    struct Options {
        double headerSeconds = 1; // audio between two updates of the header's sizes
        double syncSeconds = 5;   // audio between two syncs to the disk
    };

    // "<data folder>/sayloft/recordings-in-progress": recordings being written, and those a
    // failed save or an abrupt end left behind for the next start to recover.
    static std::filesystem::path inProgressFolder();
    // What the user can do about that folder when it is refused (a link, a file, another user's
    // folder), said after it: "Rename or remove it …".
    static const char* const refusedFolderAdvice;

    // Creates a new "<uuid>.wav" in the folder (made with its parents, itself for the user alone)
    // holding a header for no samples at the rate; a folder of the user's that others could write
    // to is made private first, traced. Throws std::system_error with the file system's reason,
    // and std::runtime_error with the user's message when the folder is a link or another user's.
    RecordingFile(const std::filesystem::path& folder, double sampleRate, Options options);
    RecordingFile(const std::filesystem::path& folder, double sampleRate);
    // Closes the file as close() does.
    ~RecordingFile();

    const std::filesystem::path& path() const { return path_; }

    // Writes one block captured at the rate, which replaces the header's while nothing is written.
    // After a failed write, past the most a WAV file holds, or once closed, the block is dropped.
    void append(std::span<const float> block, double sampleRate);
    // Brings the header up to date, syncs and closes; the file stays where it is.
    void close();

    std::uint64_t sampleCount() const;
    double sampleRate() const;
    // Seconds of audio written: the samples over the rate.
    double duration() const;
    // The file system's reason for the first write that failed; nothing while all went well.
    std::optional<std::string> failure() const;

    // What the next start found an entry "*.wav" of the folder of recordings in progress to be.
    struct Leftover {
        enum class Kind {
            repaired,      // a recording of ours, cut anywhere; its header now tells every sample
            inUse,         // a recording that runs now, in any process
            unrecoverable, // the user's, holding no recording: empty, cut inside the header, of
                           // another format, a folder, a link to nothing
            leftAlone,     // not ours to touch: a link to something, a file with other links or of
                           // another user, a pipe, a device
            failed,        // could not be looked at or repaired; tried again at the next start
        };
        std::filesystem::path path{};
        Kind kind = Kind::failed;
        std::string reason{}; // why it is not repaired
        // Its last write, which the repair keeps; the time of the repair when the clock cannot
        // hold it (before 1678 or after 2262).
        std::chrono::system_clock::time_point written{};
        // The entry as it was checked, its folder open while the leftover is handed over: what a
        // recovery moves, and nothing else. A repaired or unrecoverable file is open as `file`.
        Platform::CheckedEntry entry{};
        Platform::FileDescriptor file{};
        bool kept = false; // marked by markKept(): no crash cut it short
    };
    // Looks at every leftover without following a link or waiting on a file that is not regular,
    // repairs the recordings among them (each keeping the time of its last write) and hands each
    // to `take` once its repair reached the disk. The folder, when others could write to it, is
    // made private first, as a new recording's is. Gives why the folder is left alone when it is
    // not a real folder of the user's (nothing is handed over then); nothing when it was looked
    // at, or is not there. Throws only what memory and `take` throw.
    static std::optional<std::string> repairLeftovers(const std::function<void(Leftover&)>& take);
    // Marks a closed recording of the folder of recordings in progress as one the program kept
    // there when it quit ("<name>.kept.wav", never over an entry), and gives its new path; one
    // marked already stays as it is. Throws std::system_error; it then stays where it was.
    static std::filesystem::path markKept(const std::filesystem::path& recording);
    // Moves a leftover (the entry that was checked, never what a link names) into
    // "unrecoverable" beside it under its name, numbered like saved files when taken, and gives
    // its new path. Throws std::system_error; it then stays where it was.
    static std::filesystem::path setAside(const Leftover& leftover);
    // Whether the open file is a whole recording of the recorder's format: its header is one the
    // recorder writes, and the file holds at least every sample the header tells.
    static bool holdsWholeRecording(int file);

    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

private:
    void writeHeader();
    void fail(int error);

    const Options options_;
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    double sampleRate_;
    std::uint64_t samples_ = 0;
    std::uint64_t samplesInHeader_ = 0;
    std::uint64_t samplesSynced_ = 0;
    std::optional<std::string> failure_;
};

} // namespace Sayloft
