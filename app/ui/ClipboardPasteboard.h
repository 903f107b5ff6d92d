// The desktop's clipboard as the sessions' pasteboard: one for the process, which knows which
// finished transcript the clipboard holds, if any, and whether a file holds it too. A finished
// transcript is one a session delivered; the clipboard holds it while this program owns the
// clipboard and its text, trimmed of white space at both ends, is that transcript exactly: as
// the session put it there, or copied whole again from the window of a session still open (a
// part of it copied is not the transcript). A clipboard lost with no other program owning it
// still holds it: an X server drops the selection as it ends (on X11 the server is asked who
// owns the clipboard). Used on the GUI thread of a running QGuiApplication.
#pragma once

#include <QClipboard>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "app/sessions/Pasteboard.h"

namespace Sayloft {

class ClipboardPasteboard : public Pasteboard {
public:
    // The process's own, which every session and window of the application uses.
    static const std::shared_ptr<ClipboardPasteboard>& shared();

    ClipboardPasteboard();

    void setString(const QObject& session, const QString& text, const QString& fileText) override;
    void markSaved(const QString& text) override;
    bool holds(const QString& text) const override;

    // The finished transcript the clipboard holds while no file holds it, as a file keeps it:
    // what a quit writes to one, as the clipboard's content leaves with the program on a desktop
    // without a clipboard manager.
    std::optional<QString> unsaved() const;

private:
    struct Transcript {
        QPointer<const QObject> session; // while it lives, a copy of its whole text is known
        QString text;
        QString fileText;
        bool saved = false;
    };

    void clipboardChanged(QClipboard::Mode mode);

    std::vector<std::shared_ptr<Transcript>> transcripts_; // of sessions that live
    std::shared_ptr<Transcript> held_;                     // the one on the clipboard
    bool setting_ = false;                                 // while setString() fills it
};

} // namespace Sayloft
