#include "app/ui/ElidedLabel.h"

#include <QFontMetricsF>

#include <cmath>

namespace Sayloft {

namespace {

// One line shows a few hundred characters at most: measuring and eliding look at no more than
// this many from each end.
constexpr qsizetype measuredEnd = 1000;

} // namespace

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode)
    : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
    // One line: line breaks and tabs read as spaces.
    QString line = text;
    for (QChar& character : line) {
        if (character.isSpace()) {
            character = u' ';
        }
    }
    if (line == fullText_) {
        return;
    }
    fullText_ = line;
    // A tool tip reads markup in what looks like it: the text is escaped inside markup of ours.
    setToolTip(fullText_.size() > 60 ? QStringLiteral("<p style='white-space:pre-wrap'>") +
                                           fullText_.toHtmlEscaped() + QStringLiteral("</p>")
                                     : QString());
    setAccessibleName(fullText_);
    elide();
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
    // Rounded up, and a pixel more: the elision measures in fractions of a pixel.
    const qreal width = QFontMetricsF(font()).horizontalAdvance(fullText_.left(measuredEnd));
    return {int(std::ceil(width)) + 1, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")),
            QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    const QString ends = fullText_.size() <= 2 * measuredEnd
                             ? fullText_
                             : fullText_.left(measuredEnd) + fullText_.right(measuredEnd);
    setText(fontMetrics().elidedText(ends, mode_, width()));
}

} // namespace Sayloft
