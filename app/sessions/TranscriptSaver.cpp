/*
 * Puts transcripts and other byte blocks into files, either under a time-stamped name in the
 * default folder or where a panel lets the user choose. The automatic path runs from autoSave()
 * through saveNew() to writeNew(), which makes the folder and tries the names of newName().
 * Throwing and non-throwing variants share that one path: saveNew() only turns the exceptions of
 * writeNew() into an empty result.
 */
#include "app/sessions/TranscriptSaver.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStandardPaths>

#include <exception>
#include <string>
#include <system_error>

#include "platform/sys/FileWrites.h"

namespace Sayloft {
namespace fs = std::filesystem;

namespace {

fs::path pathOf(const QString& path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

// The view borrows the array's memory. The callers here pass a temporary, which lives until the
// whole call expression has ended, so the view must not be kept longer.
std::string_view bytesOf(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

} // namespace

fs::path TranscriptSaver::defaultDirectory() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const fs::path folder =
        documents.isEmpty() ? pathOf(QDir::homePath()) / "Documents" : pathOf(documents);
    return folder / "Sayloft";
}

std::optional<fs::path> TranscriptSaver::autoSave(const QString& text) {
    return saveNew("Transcript", "txt", bytesOf(text.toUtf8()));
}

fs::path TranscriptSaver::writeTranscript(const QString& text) {
    return writeNew("Transcript", "txt", bytesOf(text.toUtf8()));
}

std::optional<fs::path> TranscriptSaver::saveAs(const QString& text,
                                                const std::optional<QString>& suggestedName,
                                                const SavePanel& panel) {
    const fs::path folder = defaultDirectory();
    // A folder that cannot be made does not stop the panel, since the user may choose another
    // place.
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const auto chosen = panel(suggestedName.value_or(QStringLiteral("Transcript.txt")), folder);
    if (!chosen)
        return std::nullopt;
    try {
        Platform::writeFileAtomically(*chosen, bytesOf(text.toUtf8()));
        return chosen;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::function<std::string(int)>
TranscriptSaver::newName(std::string_view kind, std::string_view extension, const QDateTime& when) {
    const QString stamp =
        QLocale::system().toString(when, QStringLiteral("yyyy-MM-dd 'at' HH.mm.ss"));
    const std::string stem = std::string(kind) + " " + stamp.toStdString();
    // The stamp is fixed before the first attempt, so retries differ only in their number: attempt
    // 1 gives "Transcript <stamp>.txt", attempt 2 gives "Transcript <stamp> (2).txt".
    return [stem, extension = std::string(extension)](int attempt) {
        const std::string number = attempt == 1 ? "" : " (" + std::to_string(attempt) + ")";
        return stem + number + "." + extension;
    };
}

std::optional<fs::path> TranscriptSaver::saveNew(std::string_view kind, std::string_view extension,
                                                 std::string_view bytes) {
    try {
        return writeNew(kind, extension, bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path TranscriptSaver::writeNew(std::string_view kind, std::string_view extension,
                                   std::string_view bytes) {
    const fs::path folder = defaultDirectory();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        throw std::system_error(error, folder.string());
    return Platform::writeNewFile(folder, newName(kind, extension, QDateTime::currentDateTime()),
                                  bytes);
}

} // namespace Sayloft
