#include "app/sessions/AudioSaver.h"

#include <QDateTime>
#include <QFileInfo>

#include <string_view>
#include <system_error>

#include "app/capture/RecordingFile.h"
#include "app/capture/Trace.h"
#include "app/sessions/TranscriptSaver.h"
#include "platform/sys/FileWrites.h"

namespace Sayloft {
namespace fs = std::filesystem;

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

std::vector<fs::path> AudioSaver::recoverLeftovers() {
    std::vector<fs::path> recovered;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(RecordingFile::inProgressFolder(), error)) {
        const fs::path file = entry.path();
        if (file.extension() != ".wav" || RecordingFile::isInUse(file))
            continue;
        // The stamp is of the recording's last write, before the repair makes its own.
        const QDateTime written = QFileInfo(QString::fromStdString(file.string())).lastModified();
        try {
            RecordingFile::repairHeader(file);
            const fs::path folder = TranscriptSaver::defaultDirectory();
            fs::create_directories(folder, error);
            recovered.push_back(Platform::moveToNewFile(
                file, folder, TranscriptSaver::newName("Recovered Recording", "wav", written)));
            Trace::log("recovered recording — " + file.string() + " to " +
                       recovered.back().string());
        } catch (const std::system_error& failure) {
            Trace::log("recovering " + file.string() + " failed — " + failure.what());
        }
    }
    return recovered;
}

} // namespace Sayloft
