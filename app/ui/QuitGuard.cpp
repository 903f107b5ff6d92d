#include "app/ui/QuitGuard.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <utility>

#include "app/ui/SLStore.h"

namespace Sayloft {

QuitGuard::QuitGuard(SLStore& store, StopSession stopSession)
    : store_(store), stopSession_(std::move(stopSession)) {
    QCoreApplication::instance()->installEventFilter(this);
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
    if (!session || session->didFinish())
        return false;
    stopping_ = true;
    // A stop already under way does not call back: its end shows in didFinish.
    connect(session.get(), &LiveTranscriptionSession::didFinishChanged, this, [this] { finish(); });
    const auto done = [guard = QPointer<QuitGuard>(this)](std::exception_ptr) {
        if (guard)
            guard->finish();
    };
    stopSession_(*session, done);
    return true;
}

void QuitGuard::finish() {
    if (!stopping_)
        return;
    stopping_ = false;
    released_ = true;
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
}

} // namespace Sayloft
