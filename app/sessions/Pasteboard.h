// Where a finished transcript is delivered besides a file: the desktop's clipboard in the
// application (the ui room gives that one), a recording stand-in in tests. Used on the GUI thread.
#pragma once

#include <QString>

namespace Sayloft {

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Clears the clipboard and puts the transcript's text on it as plain text; `fileText` is the
    // transcript as a file keeps it (the text and its notes). Until markSaved() tells otherwise,
    // the transcript is on the clipboard alone, whose content may leave with the program.
    virtual void setString(const QString& text, const QString& fileText) = 0;
    // The transcript, as the clipboard or as a file holds it, went into a file too.
    virtual void markSaved(const QString& text) = 0;
};

} // namespace Sayloft
