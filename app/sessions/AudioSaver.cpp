/*
 * Puts recordings into the transcripts' folder under new names, whether they come as bytes, as a
 * finished file or as leftovers of an earlier run. Recovery has two passes whose order matters: it
 * settles unfinished copies in the destination first, while their sources are still in place, and
 * then handles each leftover by its kind. Each leftover has its own try block, so a failed move is
 * recorded and the rest go on.
 */
#include "app/sessions/AudioSaver.h"

#include <QDateTime>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "app/capture/RecordingFile.h"
#include "app/capture/Trace.h"
#include "app/sessions/TranscriptSaver.h"
#include "platform/sys/FileDescriptor.h"
#include "platform/sys/FileWrites.h"

namespace Sayloft {
namespace fs = std::filesystem;

namespace {

// Enough for every leftover of one second to have a name of its own.
constexpr int maxRecoveredNames = 1'000'000;
// Used both to name recovered files and to recognise their copies, so the two cannot drift apart.
constexpr std::string_view recoveredKind = "Recovered Recording";

// Whether the name is one a save or a recovery gives: "Recording <stamp>.wav" or "Recovered
// Recording <stamp>.wav".
bool isRecordingName(const std::string& name) {
    // Only the beginning and the ending are compared; the stamp between them is not checked.
    return (name.starts_with("Recording ") || name.starts_with(std::string(recoveredKind) + " ")) &&
           name.ends_with(".wav");
}

} // namespace

std::optional<fs::path> AudioSaver::save(const std::vector<std::uint8_t>& data) {
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    return TranscriptSaver::saveNew("Recording", "wav", bytes);
}

fs::path AudioSaver::keep(const fs::path& file) {
    const fs::path folder = TranscriptSaver::defaultDirectory();
    std::error_code ignored;
    // An error here is ignored because the move into a missing folder then fails and throws the
    // reason.
    fs::create_directories(folder, ignored);
    return Platform::moveToNewFile(
        file, folder, TranscriptSaver::newName("Recording", "wav", QDateTime::currentDateTime()));
}

AudioSaver::Recovery AudioSaver::recoverLeftovers() {
    using Kind = RecordingFile::Leftover::Kind;
    Recovery recovery;
    // Per reason, how many leftovers were left alone: one line for them all.
    std::map<std::string, std::size_t> leftAlone;
    try {
        const fs::path folder = TranscriptSaver::defaultDirectory();
        // May fail because the folder does not exist yet. There are then no copies to settle, and
        // the folder is made only when a recording needs it, so a start with nothing to recover
        // creates none.
        Platform::FileDescriptor documents(
            ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (documents) {
            // The folder the copies came from, when it is one of the user's that no one else may
            // write to: only its names may tell that a copy is not the recording's only one.
            const Platform::OwnEntry sources =
                Platform::openOwnFolder(AT_FDCWD, RecordingFile::inProgressFolder().string());
            // Must come before the leftovers are moved: once a source has left its folder, its
            // whole copy would look like the only one and be recovered as a second file. With -1
            // no source can be confirmed, so whole copies are recovered, not removed.
            const auto unfinished = Platform::removeUnfinishedFiles(
                documents.get(), isRecordingName, RecordingFile::holdsWholeRecording,
                sources ? sources.descriptor.get() : -1);
            for (const std::string& name : unfinished.removed)
                Trace::log("unfinished copy removed — " + (folder / name).string());
            for (const std::string& name : unfinished.published) {
                recovery.recovered.push_back(folder / name);
                Trace::log("unfinished copy recovered — " + (folder / name).string());
            }
        }
        // Per first name, the last number given at this start: leftovers of one second take the
        // next ones without trying every name before them.
        std::map<std::string, int> numbersGiven;
        const auto recover = [&](const RecordingFile::Leftover& leftover) {
            if (!documents) {
                std::error_code ignored;
                fs::create_directories(folder, ignored);
                documents = Platform::FileDescriptor(
                    ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                // This ends only the current leftover, which is reported as stayed; the next one
                // tries to open the folder again.
                if (!documents)
                    throw std::system_error(errno, std::generic_category(),
                                            "Could not open " + folder.string());
            }
            const auto name =
                TranscriptSaver::newName(recoveredKind, "wav",
                                         QDateTime::fromMSecsSinceEpoch(
                                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 leftover.written.time_since_epoch())
                                                 .count()));
            // With 3 already given, attempt 1 asks for number 4 and attempt 2 for number 5. The
            // lambda notes each number it hands out, so if 5 is the name that was free, 5 is
            // stored. A move that throws leaves the stored number as it was.
            int& given = numbersGiven[name(1)];
            int number = given;
            const fs::path moved =
                folder / Platform::moveCheckedEntry(
                             leftover.entry, documents.get(),
                             [&](int attempt) { return name(number = given + attempt); },
                             maxRecoveredNames);
            given = number;
            return moved;
        };
        const auto folderRefused =
            RecordingFile::repairLeftovers([&](RecordingFile::Leftover& leftover) {
                const std::string path = leftover.path.string();
                try {
                    switch (leftover.kind) {
                    case Kind::repaired: {
                        auto& told = leftover.kept ? recovery.kept : recovery.recovered;
                        // The path is added only after the move has succeeded, so a throw leaves
                        // no false entry and the handler below records the recording as stayed.
                        told.push_back(recover(leftover));
                        Trace::log("recovered recording — " + path + " to " + told.back().string());
                        break;
                    }
                    case Kind::unrecoverable:
                        // If setting aside fails, the failure is only traced: stayed is for
                        // recordings that hold sound.
                        recovery.unrecoverable.push_back(RecordingFile::setAside(leftover));
                        Trace::log("unrecoverable leftover — " + path + " (" + leftover.reason +
                                   ") moved to " + recovery.unrecoverable.back().string());
                        break;
                    case Kind::leftAlone:
                        ++leftAlone[leftover.reason];
                        break;
                    case Kind::failed:
                        Trace::log("recovering " + path + " failed — " + leftover.reason);
                        break;
                    // Belongs to a recording that is still running, so it is neither counted nor
                    // traced.
                    case Kind::inUse:
                        break;
                    }
                } catch (const std::exception& failure) {
                    Trace::log("recovering " + path + " failed — " + failure.what());
                    // The user is told the reason alone: what() names hidden temporary files.
                    if (leftover.kind == Kind::repaired) {
                        // A std::system_error gives just its code's message, without the text put
                        // before it, such as "Could not open" and the folder. Other exceptions
                        // have no code, so their what() is used.
                        const auto* error = dynamic_cast<const std::system_error*>(&failure);
                        recovery.stayed.push_back(
                            {.path = leftover.path,
                             .reason = error ? error->code().message() : failure.what(),
                             .kept = leftover.kept});
                    }
                }
            });
        recovery.folderRefused = folderRefused.value_or("");
    } catch (const std::exception& failure) {
        // What was recovered before the failure stays in the result and is still returned.
        Trace::log(std::string("recovering leftover recordings failed — ") + failure.what());
    }
    // Outside the try block, so the counts are traced even after a failure. Two leftovers with
    // reason "a" and one with "b" give "2 a, 1 b", in the map's alphabetical order.
    if (!leftAlone.empty()) {
        std::string counts;
        for (const auto& [reason, count] : leftAlone)
            counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
        Trace::log("leftovers left alone in " + RecordingFile::inProgressFolder().string() + " — " +
                   counts);
    }
    return recovery;
}

} // namespace Sayloft
