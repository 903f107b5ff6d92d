// Where a finished transcript is delivered besides a file: the desktop's clipboard in the
// application (the ui room gives that one), a recording stand-in in tests. Used on the GUI thread.
#pragma once

#include <QString>

namespace Sayloft {

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Clears the clipboard and puts the text on it as plain text.
    virtual void setString(const QString& text) = 0;
};

} // namespace Sayloft
