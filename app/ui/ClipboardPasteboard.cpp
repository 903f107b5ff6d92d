#include "app/ui/ClipboardPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace Sayloft {

const std::shared_ptr<ClipboardPasteboard>& ClipboardPasteboard::shared() {
    static const auto clipboard = std::make_shared<ClipboardPasteboard>();
    return clipboard;
}

void ClipboardPasteboard::setString(const QString& text, const QString& fileText) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    auto* data = new QMimeData;
    data->setText(text);
    clipboard->setMimeData(data);
    given_ = data;
    text_ = text;
    fileText_ = fileText;
    saved_ = false;
}

void ClipboardPasteboard::markSaved(const QString& text) {
    if (given_ && (text == text_ || text == fileText_))
        saved_ = true;
}

// The clipboard gives back the data this set only while it holds it (on X11 it asks the server
// who owns the selection); QClipboard::ownsClipboard() would not do, as some platforms never
// report owning it.
std::optional<QString> ClipboardPasteboard::unsaved() const {
    if (!given_ || saved_ || QGuiApplication::clipboard()->mimeData() != given_.data())
        return std::nullopt;
    return fileText_;
}

} // namespace Sayloft
