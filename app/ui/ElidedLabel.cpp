#include "app/ui/ElidedLabel.h"

#include <QFontMetricsF>

#include <cmath>

namespace Sayloft {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode)
    : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
    fullText_ = text.simplified();
    elide();
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
    // Rounded up: a width rounded down to the pixel would cut the text it was measured for.
    const auto advance = QFontMetricsF(font()).horizontalAdvance(fullText_);
    return {static_cast<int>(std::ceil(advance)), QLabel::sizeHint().height()};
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
    setText(fontMetrics().elidedText(fullText_, mode_, width()));
}

} // namespace Sayloft
