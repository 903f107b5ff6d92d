// The save panel of "Save As…": a modal file dialog that asks where to write a transcript, or a
// recording when the suggested name is a ".wav" one, starting in a folder with a suggested name,
// and confirms before it replaces a file. Runs its
// own event loop until the user answers. GUI thread only.
#pragma once

#include <QWidget>

#include "app/sessions/TranscriptSaver.h"

namespace Sayloft {

class SaveDialog {
public:
    // A save panel over `parent` (none: the active window); the dialog is named "saveDialog".
    static TranscriptSaver::SavePanel panel(QWidget* parent = nullptr);
};

} // namespace Sayloft
