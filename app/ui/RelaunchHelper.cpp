/*
 * Starts the new process detached, then schedules this one's quit on the event loop.
 */
#include "app/ui/RelaunchHelper.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include "platform/sys/Process.h"

namespace Sayloft::RelaunchHelper {

void relaunch() {
    relaunch(Platform::currentExecutable(), Platform::currentArguments());
}

void relaunch(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    try {
        Platform::startDetached(executable, arguments);
    } catch (const Platform::ProcessError& error) {
        std::fprintf(stderr, "RelaunchHelper: failed to spawn open(1): %s\n", error.what());
    }
    // The timer is bound to the application and dies with it; without an application object no
    // quit is scheduled and the call just returns.
    if (auto* application = QCoreApplication::instance())
        QTimer::singleShot(std::chrono::milliseconds(500), application, &QCoreApplication::quit);
}

} // namespace Sayloft::RelaunchHelper
