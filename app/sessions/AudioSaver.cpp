#include "app/sessions/AudioSaver.h"

#include <QDateTime>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "app/capture/RecordingFile.h"
#include "app/capture/Trace.h"
#include "app/sessions/TranscriptSaver.h"
#include "platform/sys/FileWrites.h"

namespace Sayloft {
namespace fs = std::filesystem;

namespace {

// Enough for every leftover of one second to have a name of its own.
constexpr int maxRecoveredNames = 1'000'000;

} // namespace

std::optional<fs::path> AudioSaver::save(const std::vector<std::uint8_t>& data) {
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    return TranscriptSaver::saveNew("Recording", "wav", bytes);
}

fs::path AudioSaver::keep(const fs::path& file) {
    const fs::path folder = TranscriptSaver::defaultDirectory();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return Platform::moveToNewFile(
        file, folder, TranscriptSaver::newName("Recording", "wav", QDateTime::currentDateTime()));
}

AudioSaver::Recovery AudioSaver::recoverLeftovers() {
    using Kind = RecordingFile::Leftover::Kind;
    Recovery recovery;
    try {
        const auto leftovers = RecordingFile::repairLeftovers();
        const fs::path folder = TranscriptSaver::defaultDirectory();
        // Per first name, the last number given at this start: leftovers of one second take the
        // next ones without trying every name before them.
        std::map<std::string, int> numbersGiven;
        for (const auto& leftover : leftovers) {
            const std::string path = leftover.path.string();
            try {
                switch (leftover.kind) {
                case Kind::repaired: {
                    std::error_code ignored;
                    fs::create_directories(folder, ignored);
                    const auto name = TranscriptSaver::newName(
                        "Recovered Recording", "wav",
                        QDateTime::fromMSecsSinceEpoch(
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                leftover.written.time_since_epoch())
                                .count()));
                    int& given = numbersGiven[name(1)];
                    int number = given;
                    auto& told = leftover.kept ? recovery.kept : recovery.recovered;
                    told.push_back(Platform::moveToNewFile(
                        leftover.path, folder,
                        [&](int attempt) { return name(number = given + attempt); },
                        maxRecoveredNames));
                    given = number;
                    Trace::log("recovered recording — " + path + " to " + told.back().string());
                    break;
                }
                case Kind::unrecoverable:
                    recovery.unrecoverable.push_back(RecordingFile::setAside(leftover.path));
                    Trace::log("unrecoverable leftover — " + path + " (" + leftover.reason +
                               ") moved to " + recovery.unrecoverable.back().string());
                    break;
                case Kind::leftAlone:
                    Trace::log("leftover left alone — " + path + ": " + leftover.reason);
                    break;
                case Kind::failed:
                    Trace::log("recovering " + path + " failed — " + leftover.reason);
                    break;
                case Kind::inUse:
                    break;
                }
            } catch (const std::exception& failure) {
                Trace::log("recovering " + path + " failed — " + failure.what());
            }
        }
    } catch (const std::exception& failure) {
        Trace::log(std::string("recovering leftover recordings failed — ") + failure.what());
    }
    return recovery;
}

} // namespace Sayloft
