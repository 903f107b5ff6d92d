#include "app/ui/ExitGuard.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "app/capture/Trace.h"
#include "app/sessions/BackgroundWork.h"

namespace Sayloft {

namespace {

// Destroyed as its thread ends: when the thread calls exit(), before anything else of the exit.
// The GUI thread's holds the guard's writes while a guard lives.
struct Watch {
    ExitGuard::LastWrites lastWrites;

    ~Watch() {
        if (!lastWrites)
            return;
        const auto deadline = std::chrono::steady_clock::now() + ExitGuard::backgroundLimit;
        Trace::log("exit — Qt ends the program from inside its event loop (the display went "
                   "away); what a quit writes is written, and the background work stopped");
        try {
            lastWrites(deadline);
        } catch (...) {
            // What can be written was; the end goes on.
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!BackgroundWork::shared().stopAndWait(std::max(left, std::chrono::milliseconds(0))))
            Trace::log("exit — background work still running after " +
                       std::to_string(ExitGuard::backgroundLimit.count()) +
                       " s ends with the process");
        Trace::finish();
        ::_exit(1);
    }
};

thread_local Watch watch;

} // namespace

ExitGuard::ExitGuard(LastWrites lastWrites) {
    watch.lastWrites = std::move(lastWrites);
}

ExitGuard::~ExitGuard() {
    watch.lastWrites = nullptr;
}

} // namespace Sayloft
