// The pieces the session windows are built of: wrapping and secondary texts, a read-only text
// view, the bars and panels they sit on, their header, bottom bar, transcript panel and buttons,
// the small painted symbols, and the "Done" view of a window without a session. GUI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QStyle>
#include <QVariantAnimation>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/sessions/TranscriptSaver.h"
#include "app/ui/ClipboardPasteboard.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/FolderRevealer.h"

class QHBoxLayout;
class QVBoxLayout;

namespace Sayloft::WindowParts {

inline const QColor red(0xFF, 0x3B, 0x30);
inline const QColor orange(0xFF, 0x95, 0x00);
inline const QColor accent(0x0A, 0x84, 0xFF);

enum class Symbol {
    checkmarkCircle, // green disc with a tick cut out of it
    warningTriangle, // orange triangle with "!"
    errorOctagon,    // orange octagon with "!"
    waveform,        // red bars
    stopCircle,      // white disc with a square, for a red button
    document,        // a page with a lens, in the accent colour
};
// The symbol, `size` points square, in its own colour or in `tint` when one is given.
QPixmap symbol(Symbol kind, int size, qreal pixelRatio, const QColor& tint = {});
// A label holding the symbol, as high as the font's capitals.
QLabel* symbolLabel(Symbol kind, const QFont& beside, QWidget* parent, const QColor& tint = {});

// A widget drawn from one value that a looping animation moves while the widget is shown.
class Animated : public QWidget {
public:
    // The values at steps from 0 to 1 of one turn of `duration` milliseconds.
    Animated(const QVariantAnimation::KeyValues& keys, int duration, QWidget* parent);

protected:
    qreal value() const { return value_; }
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation* motion_;
    qreal value_;
};

// A small indeterminate progress indicator: an arc that turns.
class Spinner : public Animated {
public:
    Spinner(int size, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The recording dot: a red circle 8 across whose opacity pulses.
class PulseDot : public Animated {
public:
    explicit PulseDot(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Plain text wrapped at word boundaries, or anywhere inside a word too long for a line, in at
// most `maxLines` lines (0: no limit); the last shown line ends in "…" when text is left over.
// Screen readers read it as static text named by all of its text.
class WrappedLabel : public QWidget {
    Q_OBJECT

public:
    explicit WrappedLabel(int maxLines, QWidget* parent);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    // The lines as laid out at the current width.
    QStringList visibleLines() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QStringList layoutLines(int width) const;
    void fitHeight();

    int maxLines_;
    QString text_;
};

// Selectable, read-only plain text that wraps anywhere and scrolls: transcripts and failures.
class ReadOnlyText : public QPlainTextEdit {
public:
    explicit ReadOnlyText(QWidget* parent);
    // Replaces the text; text that only grows is appended, so a selection stays in place.
    void showText(const QString& text);
    // Scrolls to the end and keeps it there while the text grows, until the user scrolls.
    void scrollToEnd();

private:
    bool followEnd_ = false;
};

// A strip on the bar material: the window colour, a shade darker.
class Bar : public QWidget {
public:
    explicit Bar(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A rounded panel on the quinary fill, corner radius 8.
class Panel : public QWidget {
    Q_OBJECT

public:
    explicit Panel(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A full-width background in a colour: the chunk error banner's orange at opacity 0.08.
class Tinted : public QWidget {
public:
    Tinted(const QColor& tint, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor tint_;
};

// A horizontal line between rows.
QWidget* divider(QWidget* parent);

// The prominent style: filled in the colour, white bold text.
void setProminent(QPushButton* button, const QColor& color);

// A column with no margins and no gaps between its rows.
QVBoxLayout* flatColumn(QWidget* widget);

// A window's header, named "header", at the end of the column: a bar whose row holds its
// children 16 in from the sides and 10 from the top and bottom, 10 apart. Gives the row.
QHBoxLayout* addHeader(QVBoxLayout* column, QWidget* parent);
// A window's bottom bar, named "bottomBar", at the end of the column below a divider: its row
// holds the children 16 in from the sides and 12 from the top and bottom. Gives the row.
QHBoxLayout* addBottomBar(QVBoxLayout* column, int spacing, QWidget* parent);

// The header's name of what the window is about, in bold.
ElidedLabel* titleLabel(const char* name, Qt::TextElideMode mode, const QString& text,
                        QWidget* parent);
// The bottom bar's status line, "status": a secondary caption.
ElidedLabel* statusLabel(Qt::TextElideMode mode, QWidget* parent);

// Secondary text in the font, named, wrapped over as many lines as it takes.
WrappedLabel* secondaryText(const char* name, const QFont& font, QWidget* parent);

// The selectable transcript, "transcript", in body text on a panel; screen readers name it
// "Transcript".
struct TranscriptPanel {
    QWidget* panel;
    ReadOnlyText* transcript;
};
TranscriptPanel transcriptPanel(QWidget* parent);

// A button with the style's icon.
QPushButton* actionButton(const QString& title, QStyle::StandardPixmap icon, const char* name,
                          QWidget* parent);
// "Close", "closeButton", which Ctrl+Return presses; its view's default button.
QPushButton* closeButton(QWidget* parent);

// "Save As…", "saveAs": offers the session's final transcript, as `text` gives it for a file, to
// the save panel; once saved, a quit need not keep it from the clipboard.
template <typename Session, typename Text>
QPushButton* saveAsButton(std::weak_ptr<Session> session, Text text,
                          TranscriptSaver::SavePanel savePanel, QWidget* parent) {
    auto* button =
        actionButton(QStringLiteral("Save As…"), QStyle::SP_DialogSaveButton, "saveAs", parent);
    QObject::connect(button, &QPushButton::clicked, parent,
                     [session = std::move(session), text, savePanel = std::move(savePanel)] {
                         const auto ended = session.lock();
                         if (!ended) {
                             return;
                         }
                         const std::optional<QString> saved = ((*ended).*text)();
                         if (saved && TranscriptSaver::saveAs(*saved, std::nullopt, savePanel)) {
                             ClipboardPasteboard::shared()->markSaved(*saved);
                         }
                     });
    return button;
}

// A button with the folder icon that shows the file the session saved, as `file` gives it, in
// the file manager.
template <typename Session>
QPushButton* revealButton(const QString& title, const char* name, std::weak_ptr<Session> session,
                          const std::optional<std::filesystem::path>& (Session::*file)() const,
                          FolderRevealer::Reveal reveal, QWidget* parent) {
    auto* button = actionButton(title, QStyle::SP_DirIcon, name, parent);
    QObject::connect(button, &QPushButton::clicked, parent,
                     [session = std::move(session), file, reveal = std::move(reveal)] {
                         if (const auto saved = session.lock(); saved && ((*saved).*file)()) {
                             reveal(*((*saved).*file)());
                         }
                     });
    return button;
}

// Fills in what the host left out: the modal save dialog over the window and the file manager,
// which says over the window when it cannot open the folder.
void useDesktopDefaults(TranscriptSaver::SavePanel& savePanel, FolderRevealer::Reveal& reveal,
                        QWidget* window);

// Hides the shown content and deletes it once control is back in the event loop: the content
// may be running the click that asked for this.
void retire(QWidget*& shown);

// The view of a window without a session, "emptyView": a green check, "Done" and "Close"
// (Ctrl+Return, its default), centred in a column 12 apart. Its "Close" calls `onClose` only, when there is
// one.
QWidget* doneView(const std::function<void()>& onClose, QWidget* parent);

} // namespace Sayloft::WindowParts
