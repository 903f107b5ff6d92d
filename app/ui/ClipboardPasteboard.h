// The desktop's clipboard as the sessions' pasteboard. Used on the GUI thread of a running
// QGuiApplication.
#pragma once

#include "app/sessions/Pasteboard.h"

namespace Sayloft {

class ClipboardPasteboard : public Pasteboard {
public:
    void setString(const QString& text) override;
};

} // namespace Sayloft
