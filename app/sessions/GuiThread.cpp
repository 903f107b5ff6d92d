#include "app/sessions/GuiThread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace Sayloft {

// Every post goes to the one receiver that outlives the sessions, so that the work of all
// threads runs in the order it was posted, whichever session it is for.
void postToGuiThread(std::function<void()> work) {
    if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

} // namespace Sayloft
