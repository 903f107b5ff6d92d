#include "app/ui/ClipboardPasteboard.h"

#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>

namespace Sayloft {

const std::shared_ptr<ClipboardPasteboard>& ClipboardPasteboard::shared() {
    static const auto clipboard = std::make_shared<ClipboardPasteboard>();
    return clipboard;
}

ClipboardPasteboard::ClipboardPasteboard() {
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this,
            &ClipboardPasteboard::clipboardChanged);
}

// What the program has just put there it holds, as far as it knows, until the clipboard changes:
// some platforms never report owning it.
void ClipboardPasteboard::setString(const QObject& session, const QString& text,
                                    const QString& fileText) {
    setting_ = true;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    auto* data = new QMimeData;
    data->setText(text);
    clipboard->setMimeData(data);
    setting_ = false;
    std::erase_if(transcripts_, [](const auto& transcript) { return !transcript->session; });
    held_ = std::make_shared<Transcript>(Transcript{&session, text, fileText});
    transcripts_.push_back(held_);
    emit changed();
}

void ClipboardPasteboard::markSaved(const QString& text) {
    for (const auto& transcript : transcripts_)
        if (text == transcript->text || text == transcript->fileText)
            transcript->saved = true;
    if (held_ && (text == held_->text || text == held_->fileText))
        held_->saved = true;
}

bool ClipboardPasteboard::holds(const QString& text) const {
    return held_ && held_->text == text;
}

std::optional<QString> ClipboardPasteboard::unsaved() const {
    if (!held_ || held_->saved)
        return std::nullopt;
    return held_->fileText;
}

// Another program's copy takes the clipboard from this one; a copy in this program is a
// transcript when its text is one whole. Only what this program owns is read: asking another
// program for its data could wait on it.
void ClipboardPasteboard::clipboardChanged(QClipboard::Mode mode) {
    if (mode != QClipboard::Clipboard || setting_)
        return;
    held_.reset();
    std::erase_if(transcripts_, [](const auto& transcript) { return !transcript->session; });
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->ownsClipboard()) {
        const QString text = clipboard->text().trimmed();
        const auto found =
            std::find_if(transcripts_.rbegin(), transcripts_.rend(),
                         [&](const auto& transcript) { return transcript->text == text; });
        if (found != transcripts_.rend())
            held_ = *found;
    }
    emit changed();
}

} // namespace Sayloft
