#include "app/sessions/GuiThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <deque>
#include <mutex>
#include <utility>

namespace Sayloft {

namespace {

// The work posted from every thread, run one piece per queued call on the GUI thread, in the
// order posted. The work itself crosses threads under the mutex; the queued call carries nothing
// of ours, so that the hand-over stays visible to the thread sanitizer as well.
class GuiThreadQueue : public QObject {
    Q_OBJECT

public:
    explicit GuiThreadQueue(QThread* guiThread) { moveToThread(guiThread); }

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        QMetaObject::invokeMethod(this, "runNext", Qt::QueuedConnection);
    }

    Q_INVOKABLE void runNext() {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty())
                return;
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
};

} // namespace

void postToGuiThread(std::function<void()> work) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    // Made once and kept for the life of the process, on whichever thread posts first.
    static GuiThreadQueue* const queue = new GuiThreadQueue(application->thread());
    queue->post(std::move(work));
}

} // namespace Sayloft

#include "GuiThread.moc"
