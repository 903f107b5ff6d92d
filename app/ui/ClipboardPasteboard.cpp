#include "app/ui/ClipboardPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace Sayloft {

void ClipboardPasteboard::setString(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

} // namespace Sayloft
