// The desktop's clipboard as the sessions' pasteboard: one for the process, which knows whether
// the clipboard still holds the transcript it put there, and whether that transcript went into
// a file too. Used on the GUI thread of a running QGuiApplication.
#pragma once

#include <QMimeData>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include "app/sessions/Pasteboard.h"

namespace Sayloft {

class ClipboardPasteboard : public Pasteboard {
public:
    // The process's own, which every session and window of the application uses.
    static const std::shared_ptr<ClipboardPasteboard>& shared();

    void setString(const QString& text, const QString& fileText) override;
    void markSaved(const QString& text) override;

    // The transcript last put on the clipboard, as a file keeps it, while the clipboard still
    // holds what this put there (no other program took it over, nothing else was copied) and
    // no file holds it: what a quit writes to one, as the clipboard's content leaves with the
    // program on a desktop without a clipboard manager.
    std::optional<QString> unsaved() const;

private:
    QPointer<QMimeData> given_; // what the clipboard holds while it is ours; Qt deletes it after
    QString text_;
    QString fileText_;
    bool saved_ = false;
};

} // namespace Sayloft
