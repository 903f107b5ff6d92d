#include "app/ui/PermissionWatch.h"

#include <QPointer>

#include <system_error>
#include <utility>

#include "app/sessions/BackgroundWork.h"
#include "app/sessions/GuiThread.h"

namespace Sayloft {

PermissionWatch::PermissionWatch(Probe probe) : probe_(std::move(probe)) {
    if (!probe_)
        probe_ = &PermissionPreflight::probe;
}

void PermissionWatch::refresh(bool needsScreenRecording) {
    if (reading_[needsScreenRecording]) {
        again_[needsScreenRecording] = true;
        return;
    }
    read(needsScreenRecording);
}

void PermissionWatch::read(bool needs) {
    reading_[needs] = true;
    again_[needs] = false;
    try {
        // Not waited for at quit beyond the probe's own deadline, and never on the GUI thread.
        BackgroundWork::shared().run(
            [watch = QPointer<PermissionWatch>(this), probe = probe_, needs](std::stop_token) {
                const PermissionState state = probe(needs);
                postToGuiThread([watch, needs, state] {
                    if (watch)
                        watch->apply(needs, state);
                });
            });
    } catch (const std::system_error&) {
        // Quitting, or no thread to be had: the last answer stays.
        reading_[needs] = false;
    }
}

void PermissionWatch::apply(bool needs, const PermissionState& state) {
    reading_[needs] = false;
    last_[needs] = state;
    if (again_[needs])
        read(needs);
    emit answered(needs);
}

} // namespace Sayloft
