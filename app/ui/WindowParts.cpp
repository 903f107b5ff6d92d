/*
 * Builds and paints the small widgets that the session windows are put together from. Symbols are
 * rendered once into pixmaps, while the custom widgets repaint themselves, some of them from a
 * value that a looping animation moves. The wrapped label runs one line-breaking routine for its
 * height, its painting and its reported lines, so these agree for the same width and font. The
 * builder functions create their widgets under the given parent, which owns them through Qt, and
 * return plain pointers for the caller to fill or connect.
 */
#include "app/ui/WindowParts.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "app/ui/SaveDialog.h"
#include "app/ui/Symbols.h"
#include "app/ui/ViewStyle.h"
#include "app/ui/WindowKeys.h"

namespace Sayloft::WindowParts {

// Shapes are laid out on a grid of 12 by 12 units and scaled by `unit`. With size 24 and ratio 2
// the pixmap has 48 device pixels a side, a unit is 2 points, and at(6, 6) is the centre (12, 12).
QPixmap symbol(Symbol kind, int size, qreal pixelRatio, const QColor& tint) {
    // A default-constructed QColor is invalid, which is how a missing tint selects the symbol's
    // own colour.
    const auto colour = [&tint](const QColor& own) { return tint.isValid() ? tint : own; };
    QPixmap pixmap(QSize(size, size) * pixelRatio);
    pixmap.setDevicePixelRatio(pixelRatio);
    // A new QPixmap has undefined content, so it is cleared before anything is drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal unit = size / 12.0;
    const auto at = [unit](qreal x, qreal y) { return QPointF(x * unit, y * unit); };
    QPen white(Qt::white, 1.5 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Must follow the filled shape, which would cover it. The round cap turns the single point
    // into the dot, two units below the stroke.
    const auto exclamation = [&](qreal top, qreal bottom) {
        painter.setPen(white);
        painter.drawLine(at(6, top), at(6, bottom));
        painter.drawPoint(at(6, bottom + 2));
    };
    painter.setPen(Qt::NoPen);
    switch (kind) {
    case Symbol::checkmarkCircle:
        painter.drawPixmap(0, 0,
                           symbolPixmap(Sayloft::Symbol::checkmarkDisc, size,
                                        colour(ViewStyle::systemGreen), pixelRatio));
        break;
    case Symbol::warningTriangle: {
        painter.setBrush(colour(orange));
        QPainterPath triangle;
        triangle.moveTo(at(6, 0.6));
        triangle.lineTo(at(11.6, 11));
        triangle.lineTo(at(0.4, 11));
        triangle.closeSubpath();
        painter.drawPath(triangle);
        exclamation(4.2, 7.4);
        break;
    }
    case Symbol::errorOctagon: {
        painter.setBrush(colour(orange));
        QPolygonF octagon;
        for (int corner = 0; corner < 8; ++corner) {
            // Starting at 22.5 degrees puts flat sides at the top and bottom. Corner 0 lies at
            // about (11.54, 8.30), and each next one is 45 degrees further on.
            const double angle = M_PI / 8 + corner * M_PI / 4;
            octagon << at(6 + 6 * std::cos(angle), 6 + 6 * std::sin(angle));
        }
        painter.drawPolygon(octagon);
        exclamation(3.2, 6.8);
        break;
    }
    case Symbol::waveform: {
        painter.setPen(QPen(colour(red), 1.4 * unit, Qt::SolidLine, Qt::RoundCap));
        const qreal heights[] = {3, 7, 10, 6, 9, 4, 2};
        for (int bar = 0; bar < 7; ++bar) {
            // Bars are centred on the line y = 6. Bar 2 stands at x = 4.4 and, with height 10,
            // runs from 1 to 11.
            const qreal x = 1.2 + bar * 1.6;
            painter.drawLine(at(x, 6 - heights[bar] / 2), at(x, 6 + heights[bar] / 2));
        }
        break;
    }
    case Symbol::stopCircle:
        // The disc stays white whatever the tint; only the square takes it.
        painter.setBrush(Qt::white);
        painter.drawEllipse(QRectF(0, 0, size, size));
        painter.setBrush(colour(red));
        painter.drawRoundedRect(QRectF(at(3.8, 3.8), at(8.2, 8.2)), unit, unit);
        break;
    case Symbol::document: {
        painter.setPen(
            QPen(colour(accent), 1.1 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        // The outline is left open at the lower right, from (9.4, 5) to (6.5, 11.2), to make room
        // for the lens. With a brush set, drawPath() would fill the open shape too.
        QPainterPath page;
        page.moveTo(at(6.5, 11.2));
        page.lineTo(at(1.8, 11.2));
        page.lineTo(at(1.8, 0.8));
        page.lineTo(at(6.8, 0.8));
        page.lineTo(at(9.4, 3.4));
        page.lineTo(at(9.4, 5));
        painter.drawPath(page);
        painter.drawEllipse(QRectF(at(5.4, 5.4), at(9.2, 9.2)));
        painter.drawLine(at(8.7, 8.7), at(11, 11));
        break;
    }
    }
    return pixmap;
}

QLabel* symbolLabel(Symbol kind, const QFont& beside, QWidget* parent, const QColor& tint) {
    auto* label = new QLabel(parent);
    // The pixmap is rendered for the parent's pixel ratio at this moment; without a parent the
    // ratio is 1. Tiny fonts still get a symbol of 10 points.
    const int size = std::max(10, QFontMetrics(beside).ascent());
    label->setPixmap(symbol(kind, size, parent ? parent->devicePixelRatioF() : 1.0, tint));
    label->setFixedSize(size, size);
    return label;
}

// `keys` must not be empty: its first value is what gets painted until the animation reports one.
// A loop count of -1 repeats until stop().
Animated::Animated(const QVariantAnimation::KeyValues& keys, int duration, QWidget* parent)
    : QWidget(parent), motion_(new QVariantAnimation(this)), value_(keys.front().second.toReal()) {
    motion_->setKeyValues(keys);
    motion_->setDuration(duration);
    motion_->setLoopCount(-1);
    connect(motion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        value_ = value.toReal();
        update();
    });
}

// Starting here and stopping in hideEvent() keeps a hidden widget from using timer ticks and
// repaints. Each start after a stop begins the turn afresh.
void Animated::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    motion_->start();
}

void Animated::hideEvent(QHideEvent* event) {
    motion_->stop();
    QWidget::hideEvent(event);
}

Spinner::Spinner(int size, QWidget* parent) : Animated({{0.0, 0.0}, {1.0, 360.0}}, 900, parent) {
    setFixedSize(size, size);
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke is an eighth of the width but at least 1.5, so 2 for a spinner of 16. Insetting
    // the circle by a whole stroke keeps the outer half of the line inside the widget.
    const qreal pen = std::max(1.5, width() / 8.0);
    const QRectF circle = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    QColor track = palette().color(QPalette::WindowText);
    track.setAlphaF(0.15);
    painter.setPen(QPen(track, pen));
    painter.drawEllipse(circle);
    painter.setPen(
        QPen(palette().color(QPalette::PlaceholderText), pen, Qt::SolidLine, Qt::RoundCap));
    // drawArc() counts in sixteenths of a degree, counterclockwise when positive. The negated
    // value therefore turns the arc clockwise: at 90 it starts at -1440, and it always spans 100
    // degrees.
    painter.drawArc(circle, int(-value() * 16), 100 * 16);
}

// The first and last values are equal, so the pulse does not jump when the loop starts over.
PulseDot::PulseDot(QWidget* parent) : Animated({{0.0, 1.0}, {0.5, 0.3}, {1.0, 1.0}}, 1200, parent) {
    setFixedSize(8, 8);
}

void PulseDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(value());
    painter.setPen(Qt::NoPen);
    painter.setBrush(red);
    painter.drawEllipse(QRectF(rect()));
}

namespace {

// What a screen reader is told of a wrapped label: static text, all of it, the lines it does not
// show included.
class AccessibleWrappedLabel : public QAccessibleWidget {
public:
    explicit AccessibleWrappedLabel(WrappedLabel* label)
        : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) {
            return static_cast<const WrappedLabel*>(widget())->text();
        }
        return QAccessibleWidget::text(kind);
    }
};

// Qt passes the class name and the object; the cast relies on both checks before it. The name is
// the label's own because the class carries Q_OBJECT. Null leaves other objects to Qt's remaining
// factories.
QAccessibleInterface* accessibleWrappedLabel(const QString& className, QObject* object) {
    if (className == QLatin1String(WrappedLabel::staticMetaObject.className()) && object &&
        object->isWidgetType()) {
        return new AccessibleWrappedLabel(static_cast<WrappedLabel*>(object));
    }
    return nullptr;
}

} // namespace

WrappedLabel::WrappedLabel(int maxLines, QWidget* parent) : QWidget(parent), maxLines_(maxLines) {
    // The static's initializer runs once, so the factory is installed with the first label and not
    // again for later ones.
    static const bool accessible = (QAccessible::installFactory(accessibleWrappedLabel), true);
    (void)accessible;
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappedLabel::setText(const QString& text) {
    if (text == text_) {
        return;
    }
    // The text is stored before fitHeight(), which lays out `text_`, and before the event, so that
    // a screen reader that asks for the name in answer gets the new one.
    text_ = text;
    fitHeight();
    updateGeometry();
    update();
    QAccessibleEvent changed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

void WrappedLabel::fitHeight() {
    // The layouts above do not all ask for the height at a width: the least height says it.
    const int height = std::max(heightForWidth(width()), fontMetrics().lineSpacing());
    // Raising the minimum can resize the label and lead back here through resizeEvent(). The
    // height depends on the width, not on the present height, so this settles.
    if (height != minimumHeight()) {
        setMinimumHeight(height);
    }
}

void WrappedLabel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitHeight();
}

QStringList WrappedLabel::visibleLines() const {
    return layoutLines(width());
}

// Breaks the text into lines for the given width without changing the label. Empty text or a width
// of 0 or less gives no lines, hence a height of 0 from heightForWidth().
QStringList WrappedLabel::layoutLines(int width) const {
    QStringList lines;
    if (text_.isEmpty() || width <= 0) {
        return lines;
    }
    // A few lines hold far fewer characters than this: a long text costs no more than a short one.
    const bool cut = maxLines_ > 0 && text_.size() > maxLines_ * 1024;
    // With 3 lines at most, only the first 3072 characters are laid out. `leftOver` then starts
    // out true, so the dropped part still shows as an ellipsis.
    QString text = cut ? text_.left(maxLines_ * 1024) : text_;
    // QTextLayout does not break at a newline but does at a line separator. One character replaces
    // one, so positions stay the same.
    text.replace(u'\n', QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lastStart = 0;
    bool leftOver = cut;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // One line beyond the limit is created only to learn that text remains; it is not added. A
        // text that fills the limit exactly thus gets no ellipsis.
        if (maxLines_ > 0 && lines.size() == maxLines_) {
            leftOver = true;
            break;
        }
        lastStart = line.textStart();
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    if (leftOver && !lines.isEmpty()) {
        // The last line shown takes all the rest, cut where the room ends.
        QString rest = text.mid(lastStart).simplified();
        // Later line breaks become spaces here. With one line at most, "One\nTwo" gives "One Two
        // …", shown whole if it fits. The appended mark tells of left-over text even when nothing
        // has to be elided; otherwise the text is cut to the width.
        lines.back() = fontMetrics().elidedText(rest + QStringLiteral(" …"), Qt::ElideRight, width);
    }
    return lines;
}

int WrappedLabel::heightForWidth(int width) const {
    return int(layoutLines(width).size()) * fontMetrics().lineSpacing();
}

QSize WrappedLabel::sizeHint() const {
    // The wish is the unwrapped width, up to 400. Measuring at most 1000 characters bounds the
    // cost for a long text.
    const int width = std::min(fontMetrics().horizontalAdvance(text_.left(1000)), 400);
    return {width, heightForWidth(std::max(width, 1))};
}

QSize WrappedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("W…")), fontMetrics().lineSpacing()};
}

void WrappedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics = fontMetrics();
    // drawText() takes the baseline, not the top. With an ascent of 14 and a spacing of 18 the
    // lines are drawn at 14, 32 and 50.
    int y = metrics.ascent();
    for (const QString& line : layoutLines(width())) {
        painter.drawText(0, y, line);
        y += metrics.lineSpacing();
    }
}

void WrappedLabel::changeEvent(QEvent* event) {
    // Another font moves the line breaks and the line height, so the minimum height and the size
    // hints are renewed.
    if (event->type() == QEvent::FontChange) {
        fitHeight();
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

ReadOnlyText::ReadOnlyText(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    // Comes after setReadOnly(), which chooses interaction flags of its own.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(10);
    // Focused only by a click: no caret blinks in the text when the window opens.
    setFocusPolicy(Qt::ClickFocus);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    // The document is laid out lazily: the end moves on after scrollToEnd() returns, and a
    // scroll of the user's own lets go of it.
    QScrollBar* bar = verticalScrollBar();
    // When the range grows from 40 to 55 while following, the bar moves on to 55.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (followEnd_) {
            bar->setValue(maximum);
        }
    });
    // setValue() does not emit actionTriggered, so the scrolling done by this class does not end
    // the following.
    connect(bar, &QScrollBar::actionTriggered, this, [this] { followEnd_ = false; });
}

void ReadOnlyText::showText(const QString& text) {
    const QString shown = toPlainText();
    if (text == shown) {
        return;
    }
    // Going from "Hello" to "Hello there" inserts just " there". The insertion uses a cursor of
    // its own, so the view's selection is not cleared as setPlainText() would clear it.
    if (!shown.isEmpty() && text.startsWith(shown) && !shown.contains(QChar::ParagraphSeparator)) {
        QTextCursor end(document());
        end.movePosition(QTextCursor::End);
        end.insertText(text.mid(shown.size()));
        return;
    }
    // Reached for a first text or one that does not continue the shown text. `followEnd_` is left
    // as it was, so a replaced text is still followed.
    setPlainText(text);
}

void ReadOnlyText::scrollToEnd() {
    followEnd_ = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

Bar::Bar(QWidget* parent) : QWidget(parent) {}

void Bar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window).darker(104));
}

Panel::Panel(QWidget* parent) : QWidget(parent) {}

void Panel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.05);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

Tinted::Tinted(const QColor& tint, QWidget* parent) : QWidget(parent), tint_(tint) {}

void Tinted::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), tint_);
}

QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    // A plain frame line is drawn in the WindowText colour, so fading that palette entry fades the
    // line.
    QPalette palette = line->palette();
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.15);
    palette.setColor(QPalette::WindowText, color);
    line->setPalette(palette);
    return line;
}

// The focus rule's 2px border and smaller padding add up to the normal padding (2 + 2 = 4, 2 + 10
// = 12), so the button keeps its size when focused. The disabled rule stands last and wins over
// the pressed background. Disabled keeps 0.4 of the saturation: 0.81 becomes about 0.32. name()
// drops any alpha.
void setProminent(QPushButton* button, const QColor& color) {
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                       " border-radius: 5px; padding: 4px 12px; }"
                       "QPushButton:pressed { background: %2; }"
                       "QPushButton:focus { border: 2px solid %4; padding: 2px 10px; }"
                       "QPushButton:disabled { background: %3; }")
            .arg(color.name(), color.darker(120).name(),
                 QColor::fromHsvF(color.hsvHueF(), color.hsvSaturationF() * 0.4, color.valueF())
                     .name(),
                 color.darker(180).name()));
}

// The layout installs itself on the widget, which must not have one yet.
QVBoxLayout* flatColumn(QWidget* widget) {
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

namespace {

QHBoxLayout* addBar(QVBoxLayout* column, const char* name, int vertical, int spacing,
                    QWidget* parent) {
    auto* bar = new Bar(parent);
    bar->setObjectName(name);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, vertical, 16, vertical);
    row->setSpacing(spacing);
    column->addWidget(bar);
    return row;
}

} // namespace

QHBoxLayout* addHeader(QVBoxLayout* column, QWidget* parent) {
    return addBar(column, "header", 10, 10, parent);
}

QHBoxLayout* addBottomBar(QVBoxLayout* column, int spacing, QWidget* parent) {
    // Added first so that it lies above the bar; the column gains two rows.
    column->addWidget(divider(parent));
    return addBar(column, "bottomBar", 12, spacing, parent);
}

ElidedLabel* titleLabel(const char* name, Qt::TextElideMode mode, const QString& text,
                        QWidget* parent) {
    auto* label = new ElidedLabel({}, parent, mode);
    label->setObjectName(name);
    // The font is derived from the parent, which must therefore not be null.
    label->setFont(ViewStyle::font(*parent, ViewStyle::TextStyle::body, QFont::Bold));
    label->setFullText(text);
    return label;
}

ElidedLabel* statusLabel(Qt::TextElideMode mode, QWidget* parent) {
    auto* label = new ElidedLabel({}, parent, mode);
    label->setObjectName("status");
    ViewStyle::setFont(*label, ViewStyle::TextStyle::caption);
    ViewStyle::setSecondary(*label);
    return label;
}

WrappedLabel* secondaryText(const char* name, const QFont& font, QWidget* parent) {
    auto* label = new WrappedLabel(0, parent);
    label->setObjectName(name);
    label->setFont(font);
    ViewStyle::setSecondary(*label);
    return label;
}

TranscriptPanel transcriptPanel(QWidget* parent) {
    auto* panel = new Panel(parent);
    auto* transcript = new ReadOnlyText(panel);
    transcript->setObjectName("transcript");
    transcript->setAccessibleName(QStringLiteral("Transcript"));
    ViewStyle::setFont(*transcript, ViewStyle::TextStyle::body);
    // The text fills the panel to its edges; its own document margin keeps the words off the
    // rounded corners, and its transparent background lets the panel's fill show.
    flatColumn(panel)->addWidget(transcript);
    panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    return {panel, transcript};
}

QPushButton* actionButton(const QString& title, QStyle::StandardPixmap icon, const char* name,
                          QWidget* parent) {
    auto* button = new QPushButton(parent->style()->standardIcon(icon), title, parent);
    button->setObjectName(name);
    return button;
}

QPushButton* closeButton(QWidget* parent) {
    auto* close = new QPushButton(QStringLiteral("Close"), parent);
    close->setObjectName("closeButton");
    // Two separate keys: the default mark is what Return looks for, the next call adds
    // Ctrl+Return. The caller connects the click.
    close->setDefault(true);
    WindowKeys::setDefaultAction(close);
    return close;
}

// Only empty callbacks are replaced, in place. The reveal callback keeps the bare `window`
// pointer, so it must not be called after the window is gone.
void useDesktopDefaults(TranscriptSaver::SavePanel& savePanel, FolderRevealer::Reveal& reveal,
                        QWidget* window) {
    if (!savePanel) {
        savePanel = SaveDialog::panel(window);
    }
    if (!reveal) {
        reveal = [window](const std::filesystem::path& file) {
            FolderRevealer::show(file, window);
        };
    }
}

// Clears the caller's pointer too, so a second call does nothing and new content can be put in its
// place at once.
void retire(QWidget*& shown) {
    if (shown) {
        shown->hide();
        shown->deleteLater();
        shown = nullptr;
    }
}

QWidget* doneView(const std::function<void()>& onClose, QWidget* parent) {
    auto* view = new QWidget(parent);
    view->setObjectName("emptyView");
    auto* column = new QVBoxLayout(view);
    column->setSpacing(12);
    column->addStretch(1);
    QFont large = view->font();
    // 21 points, a font used only to measure the check mark.
    large.setPointSizeF(28 * 0.75);
    auto* check = new QLabel(view);
    const int size = QFontMetrics(large).ascent();
    check->setPixmap(symbol(Symbol::checkmarkCircle, size, view->devicePixelRatioF()));
    column->addWidget(check, 0, Qt::AlignHCenter);
    auto* done = new QLabel(QStringLiteral("Done"), view);
    done->setFont(ViewStyle::font(*view, ViewStyle::TextStyle::body, QFont::Bold));
    column->addWidget(done, 0, Qt::AlignHCenter);
    auto* close = closeButton(view);
    // The callback is copied, since the reference may be gone by the time of the click. With
    // `view` as context, the connection ends when the view is destroyed.
    QObject::connect(close, &QPushButton::clicked, view, [onClose] {
        if (onClose) {
            onClose();
        }
    });
    column->addWidget(close, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return view;
}

} // namespace Sayloft::WindowParts
