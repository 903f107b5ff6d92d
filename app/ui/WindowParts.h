// The pieces the session windows are built of: plain-text labels that elide or wrap anywhere, a
// read-only text view, the bars and panels they sit on, the small painted symbols, fonts and
// colours, and the "Done" view of a window without a session. GUI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

class QPushButton;

namespace Sayloft::WindowParts {

inline const QColor red(0xFF, 0x3B, 0x30);
inline const QColor orange(0xFF, 0x95, 0x00);
inline const QColor green(0x34, 0xC7, 0x59);
inline const QColor accent(0x0A, 0x84, 0xFF);

enum class TextStyle { headline, subheadline, body, caption, caption2 };

// The base font changed to the style, bold when asked.
QFont textFont(const QFont& base, TextStyle style, bool bold = false);
// Text in the palette's secondary or tertiary grey, or in a colour.
void setSecondary(QWidget* widget);
void setTertiary(QWidget* widget);
void setTextColor(QWidget* widget, const QColor& color);

enum class Symbol {
    checkmarkCircle, // green disc with a white check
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

// One line of plain text that elides where its room ends; it asks for the room of the whole text
// and makes do with that of the ellipsis.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    ElidedLabel(Qt::TextElideMode mode, QWidget* parent);

    void setFullText(const QString& text);
    const QString& fullText() const { return text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    Qt::TextElideMode mode_;
    QString text_;
};

// Plain text wrapped at word boundaries, or anywhere inside a word too long for a line, in at
// most `maxLines` lines (0: no limit); the last shown line ends in "…" when text is left over.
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

// A push button that Ctrl+Return presses while it is shown and enabled.
void setDefaultAction(QPushButton* button);
// The prominent style: filled in the colour, white bold text.
void setProminent(QPushButton* button, const QColor& color);

// The view of a window without a session: a green check, "Done" and "Close" (Ctrl+Return),
// centred in a column 12 apart. Its "Close" calls `onClose` only.
QWidget* doneView(const std::function<void()>& onClose, QWidget* parent);

} // namespace Sayloft::WindowParts
