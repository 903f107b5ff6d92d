#include "app/sessions/GuiThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <deque>
#include <mutex>
#include <utility>

namespace Sayloft {

namespace {

// Work waits here, in the order it was posted, until the GUI thread takes it. The hand-over goes
// through a lock of ours, and only a call by name goes through Qt's event queue, so that nothing
// of ours is handed over where the thread sanitizer cannot see how. Never freed: it outlives the
// threads that post.
struct Mailbox {
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    // The application's courier (below): made on its thread while the application object is
    // constructed, and let go as soon as that object starts to go, before Qt can take posts no
    // more. Guarded by the same lock as the work, so that a post never reaches a courier that is
    // going.
    QObject* courier = nullptr;
};

Mailbox& mailbox() {
    static Mailbox* box = new Mailbox();
    return *box;
}

// The receiver of the calls, on the application's thread.
class Courier : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Runs the oldest work waiting; each post asks for one run.
    Q_INVOKABLE void runNext() {
        std::function<void()> next;
        {
            std::lock_guard lock(mailbox().mutex);
            if (mailbox().work.empty())
                return;
            next = std::move(mailbox().work.front());
            mailbox().work.pop_front();
        }
        next();
    }
};

void letCourierGo() {
    std::lock_guard lock(mailbox().mutex);
    mailbox().courier = nullptr;
}

void makeCourier() {
    auto* made = new Courier(QCoreApplication::instance());
    qAddPostRoutine(letCourierGo);
    std::lock_guard lock(mailbox().mutex);
    mailbox().courier = made;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(makeCourier)

// Every post goes to the one receiver that outlives the sessions, so that the work of all
// threads runs in the order it was posted, whichever session it is for.
void postToGuiThread(std::function<void()> work) {
    std::lock_guard lock(mailbox().mutex);
    if (!mailbox().courier)
        return;
    mailbox().work.push_back(std::move(work));
    QMetaObject::invokeMethod(mailbox().courier, "runNext", Qt::QueuedConnection);
}

} // namespace Sayloft

#include "GuiThread.moc"
