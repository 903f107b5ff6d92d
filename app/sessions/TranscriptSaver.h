// The transcript files the application writes for the user, in "<Documents>/Sayloft": written
// at the end of a session when the user asked for it, or where the user picks through a save
// panel. Every file is written in one step; an automatic save never replaces a file.
// Stateless; called on the GUI thread. No call throws: a failure gives no path.
#pragma once

#include <QDateTime>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Sayloft {

class TranscriptSaver {
public:
    // Asks the user for a file to write: the suggested name and the folder to start in; gives
    // the chosen path, or nothing when the user cancelled. The ui room gives a modal file dialog.
    using SavePanel = std::function<std::optional<std::filesystem::path>(
        const QString& suggestedName, const std::filesystem::path& startFolder)>;

    // "<Documents>/Sayloft", recomputed at every use.
    static std::filesystem::path defaultDirectory();
    // Writes the text as UTF-8 to a new "Transcript <stamp>.txt" in the folder.
    static std::optional<std::filesystem::path> autoSave(const QString& text);
    // As autoSave(), but a failure throws std::system_error, which says why.
    static std::filesystem::path writeTranscript(const QString& text);
    // Writes the text where the user chooses; "Transcript.txt" is suggested when no name is.
    static std::optional<std::filesystem::path> saveAs(const QString& text,
                                                       const std::optional<QString>& suggestedName,
                                                       const SavePanel& panel);

    // Writes the bytes to a new "<kind> <stamp>.<extension>" in the folder, which is made with
    // its parents first; the stamp is the local time as "yyyy-MM-dd 'at' HH.mm.ss". When that
    // name is taken, " (2)", " (3)" … go before the extension.
    static std::optional<std::filesystem::path>
    saveNew(std::string_view kind, std::string_view extension, std::string_view bytes);
    // As saveNew(), but a failure throws std::system_error: the folder's when it could not be
    // made, else the write's.
    static std::filesystem::path writeNew(std::string_view kind, std::string_view extension,
                                          std::string_view bytes);
    // The names saveNew() tries, by attempt from 1, with the stamp of that time.
    static std::function<std::string(int)>
    newName(std::string_view kind, std::string_view extension, const QDateTime& when);
};

} // namespace Sayloft
