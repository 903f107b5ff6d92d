// The dialog in which the user chooses one existing audio file to transcribe. GUI thread only:
// it runs modally until the user chooses or cancels.
#pragma once

#include <QStringList>

#include <filesystem>
#include <optional>

class QWidget;

namespace Sayloft {

namespace AudioFileDialog {

// The extensions shown, in both cases: WAV, MPEG-4 audio, MP3, AIFF and the other common audio
// types the decoder reads.
QStringList nameFilters();

// The chosen file, or nothing when the user cancelled. The dialog says "Choose" on its accept
// button.
std::optional<std::filesystem::path> choose(QWidget* parent);

} // namespace AudioFileDialog
} // namespace Sayloft
