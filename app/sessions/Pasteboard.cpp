/*
 * Words the status line for a delivered transcript from three facts: whether the clipboard still
 * holds it, whether a file was wanted, and which file was written.
 */
#include "app/sessions/Pasteboard.h"

namespace Sayloft {

QString Pasteboard::deliveredStatus(bool held, bool saveToFile,
                                    const std::optional<std::filesystem::path>& savedFile) {
    // A written file decides the wording whatever saveToFile says.
    if (savedFile) {
        const QString name = QString::fromStdString(savedFile->filename().string());
        return (held ? QStringLiteral("Copied · Saved to ") : QStringLiteral("Saved to ")) + name;
    }
    if (saveToFile)
        return held ? QStringLiteral("Copied to clipboard (couldn't write file)")
                    : QStringLiteral("Couldn't write the transcript file");
    return held ? QStringLiteral("Copied to clipboard") : QString();
}

} // namespace Sayloft
