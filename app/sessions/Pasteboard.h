// Where a finished transcript is delivered besides a file: the desktop's clipboard in the
// application (the ui room gives that one), a recording stand-in in tests. Used on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>

namespace Sayloft {

class Pasteboard : public QObject {
    Q_OBJECT

public:
    // Clears the clipboard and puts the transcript `session` finished with on it as plain text;
    // `fileText` is the transcript as a file keeps it (the text and its notes). Until markSaved()
    // tells otherwise, the transcript is on the clipboard alone, whose content may leave with the
    // program.
    virtual void setString(const QObject& session, const QString& text,
                           const QString& fileText) = 0;
    // The transcript, as the clipboard or as a file holds it, went into a file too.
    virtual void markSaved(const QString& text) = 0;
    // Whether the clipboard holds the finished transcript `text` now: as it was put there, or
    // copied whole again.
    virtual bool holds(const QString& text) const = 0;

    // The status of a delivered transcript: "Copied to clipboard", "Copied · Saved to <name>" or
    // "Copied to clipboard (couldn't write file)" while the clipboard holds it; once it holds
    // something else, nothing, "Saved to <name>" or "Couldn't write the transcript file".
    static QString deliveredStatus(bool held, bool saveToFile,
                                   const std::optional<std::filesystem::path>& savedFile);

signals:
    // What the clipboard holds changed.
    void changed();
};

} // namespace Sayloft
