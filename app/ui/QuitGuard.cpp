#include "app/ui/QuitGuard.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "app/capture/Trace.h"
#include "app/sessions/TranscriptSaver.h"
#include "app/ui/ClipboardPasteboard.h"

namespace Sayloft {

QuitGuard::QuitGuard(SLStore& store, StopSession stopSession,
                     std::shared_ptr<ClipboardPasteboard> clipboard)
    : store_(store), stopSession_(std::move(stopSession)), clipboard_(std::move(clipboard)) {
    QCoreApplication::instance()->installEventFilter(this);
    // However the loop ends, and after any recording's own delivery.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            &QuitGuard::writeClipboardTranscript);
}

QuitGuard::~QuitGuard() = default;

bool QuitGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance())
        return false;
    if (released_) {
        released_ = false;
        return false;
    }
    if (stopping_)
        return true;
    const std::shared_ptr<LiveTranscriptionSession> session = store_.activeSession();
    if (!session)
        return false;
    if (session->didFinish()) {
        // A recording whose save failed stays for the next start, which the session tells.
        session->endForQuit();
        return false;
    }
    stopping_ = true;
    session_ = session;
    // A stop already under way does not call back: its end shows in didFinish, or stopFailed.
    connections_ = {
        connect(session.get(), &LiveTranscriptionSession::didFinishChanged, this,
                [this] { finish(); }),
        connect(session.get(), &LiveTranscriptionSession::stopFailed, this, [this] { finish(); }),
    };
    const auto done = [guard = QPointer<QuitGuard>(this)](std::exception_ptr) {
        if (guard)
            guard->finish();
    };
    stopSession_(*session, done);
    return true;
}

// What the session could not save stays for the next start; a transcript it delivered is on the
// clipboard, which the loop's end writes to a file.
void QuitGuard::finish() {
    if (!stopping_)
        return;
    stopping_ = false;
    released_ = true;
    if (const auto session = std::exchange(session_, {}).lock())
        session->endForQuit();
    for (const auto& connection : std::exchange(connections_, {}))
        disconnect(connection);
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
}

// The clipboard's content leaves with the program unless a clipboard manager takes it: the file
// keeps it.
void QuitGuard::writeClipboardTranscript() {
    const std::optional<QString> transcript = clipboard_->unsaved();
    if (transcript && keep(QuitTranscript::clipboard, *transcript))
        clipboard_->markSaved(*transcript);
}

void QuitGuard::writeAtExit(std::chrono::steady_clock::time_point deadline) {
    writeClipboardTranscript();
    if (const auto& session = store_.activeSession())
        if (const auto transcript = session->transcriptAtExit(deadline))
            keep(QuitTranscript::liveTake, *transcript);
}

bool QuitGuard::keep(QuitTranscript kind, const QString& transcript) {
    const bool clipboard = kind == QuitTranscript::clipboard;
    const std::string what = clipboard ? "quit — the transcript on the clipboard"
                                       : "exit — the running live take's transcript so far";
    try {
        const std::filesystem::path file = TranscriptSaver::writeTranscript(transcript);
        store_.setTranscriptSavedAtQuit(kind, file);
        Trace::log(what + " saved to " + file.string());
        return true;
    } catch (const std::system_error& error) {
        const std::string reason = error.code().message();
        store_.setTranscriptLostAtQuit(kind, QString::fromStdString(reason));
        Trace::log(what + " could not be saved to " + TranscriptSaver::defaultDirectory().string() +
                   " (" + reason + "); it leaves " +
                   (clipboard ? "with the clipboard" : "with the program") +
                   ". Its text: " + transcript.toStdString());
        return false;
    }
}

} // namespace Sayloft
