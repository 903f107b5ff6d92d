#include "app/ui/QuitGuard.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

#include "app/ui/SLStore.h"

namespace Sayloft {

namespace {

// The write end of the pipe through which the signal handler wakes the GUI thread.
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

QuitGuard::QuitGuard(SLStore& store, StopSession stopSession)
    : store_(store), stopSession_(std::move(stopSession)) {
    QCoreApplication::instance()->installEventFilter(this);
}

QuitGuard::~QuitGuard() {
    if (signalNotifier_) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigaction(SIGTERM, &standard, nullptr);
        sigaction(SIGINT, &standard, nullptr);
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
}

void QuitGuard::handleTerminationSignals() {
    if (signalNotifier_ || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, [] {
        char bytes[16];
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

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
