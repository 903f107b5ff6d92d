#include "app/ui/ClipboardPasteboard.h"

#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

namespace Sayloft {

namespace {

enum class Owner { thisProgram, anotherProgram, unknown };

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using XcbReply = std::unique_ptr<Reply, FreeReply>;

// Who owns the clipboard. On X11 the server says, asked over Qt's connection: a window whose ID
// is of this connection's range is this program's. A clipboard without an owner, or a connection
// that broke, is no other program's copy: a server drops the selection as it ends, and Qt may
// see that before it sees the connection break. Other platforms (offscreen, Wayland) tell only
// whether this program owns it.
Owner clipboardOwner() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !x11)
        return QGuiApplication::clipboard()->ownsClipboard() ? Owner::thisProgram
                                                             : Owner::anotherProgram;
    xcb_connection_t* connection = x11->connection();
    const XcbReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, false, 9, "CLIPBOARD"), nullptr));
    if (!atom)
        return Owner::unknown;
    const XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atom->atom), nullptr));
    if (!owner || owner->owner == XCB_NONE)
        return Owner::unknown;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    return (owner->owner & ~setup->resource_id_mask) == setup->resource_id_base
               ? Owner::thisProgram
               : Owner::anotherProgram;
}

} // namespace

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
// transcript when its text is one whole; a clipboard that lost its owner, with no other program
// known to own it, still holds what it held. Only what this program owns is read: asking another
// program for its data could wait on it.
void ClipboardPasteboard::clipboardChanged(QClipboard::Mode mode) {
    if (mode != QClipboard::Clipboard || setting_)
        return;
    const Owner owner = clipboardOwner();
    if (owner == Owner::unknown)
        return;
    held_.reset();
    std::erase_if(transcripts_, [](const auto& transcript) { return !transcript->session; });
    if (owner == Owner::thisProgram) {
        const QString text = QGuiApplication::clipboard()->text().trimmed();
        const auto found =
            std::find_if(transcripts_.rbegin(), transcripts_.rend(),
                         [&](const auto& transcript) { return transcript->text == text; });
        if (found != transcripts_.rend())
            held_ = *found;
    }
    emit changed();
}

} // namespace Sayloft
