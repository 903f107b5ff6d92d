/*
 * Runs a modal Qt dialog and turns its outcome into an optional path, building the name filter
 * afresh for each call.
 */
#include "app/ui/AudioFileDialog.h"

#include <QFileDialog>

namespace Sayloft::AudioFileDialog {

QStringList nameFilters() {
    QStringList patterns;
    for (const char* extension : {"wav", "wave", "m4a", "mp4", "aac", "mp3", "aif", "aiff", "aifc",
                                  "caf", "flac", "ogg", "oga", "opus", "wma", "webm"}) {
        const QString lower = QString::fromLatin1(extension);
        // Both cases are listed because matching can be case-sensitive: "wav" gives *.wav and
        // *.WAV.
        patterns << "*." + lower << "*." + lower.toUpper();
    }
    return {"Audio files (" + patterns.join(' ') + ")"};
}

std::optional<std::filesystem::path> choose(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("Choose an Audio File"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(nameFilters());
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    // An accepted dialog with no selection counts as cancelled, so constFirst() below never meets
    // an empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().constFirst().toStdString());
}

} // namespace Sayloft::AudioFileDialog
