/*
 * Builds the function that asks the user where to save, giving the chosen path, or nothing on
 * cancel. The suggested name alone decides the wording: a .wav ending, in upper or lower case,
 * means a recording, anything else a transcript.
 */
#include "app/ui/SaveDialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>

namespace Sayloft {

TranscriptSaver::SavePanel SaveDialog::panel(QWidget* parent) {
    // The panel may be called long after it was made: the guarded pointer turns null if the parent
    // is destroyed, and the active window then takes its place.
    QPointer<QWidget> owner = parent;
    return [owner](
               const QString& suggestedName,
               const std::filesystem::path& startFolder) -> std::optional<std::filesystem::path> {
        const bool recording = suggestedName.endsWith(QStringLiteral(".wav"), Qt::CaseInsensitive);
        QFileDialog dialog(owner ? owner.data() : QApplication::activeWindow(),
                           recording ? QStringLiteral("Save Recording")
                                     : QStringLiteral("Save Transcript"));
        dialog.setObjectName("saveDialog");
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilters(
            {recording ? QStringLiteral("WAV audio (*.wav)") : QStringLiteral("Text (*.txt)"),
             QStringLiteral("All files (*)")});
        // A name typed without a suffix gets this one: "notes" becomes "notes.txt" for a
        // transcript.
        dialog.setDefaultSuffix(recording ? QStringLiteral("wav") : QStringLiteral("txt"));
        dialog.setDirectory(QString::fromStdString(startFolder.string()));
        dialog.selectFile(suggestedName);
        dialog.setWindowModality(Qt::ApplicationModal);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        return std::filesystem::path(dialog.selectedFiles().front().toStdString());
    };
}

} // namespace Sayloft
