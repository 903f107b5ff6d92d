/*
 * Derives fonts and colours from the application's font and the widget's palette, so views follow
 * the desktop's settings. The setters apply a value once; they do not track later changes.
 */
#include "app/ui/ViewStyle.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

#include <algorithm>

namespace Sayloft::ViewStyle {

QFont font(const QWidget& widget, TextStyle style, QFont::Weight weight) {
    // Starts from the application's font for this kind of widget, not the one set on it, so
    // repeated calls do not shrink the text further.
    QFont font = QApplication::font(&widget);
    // The point size is -1 for a font sized in pixels.
    const qreal body = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
    qreal size = body;
    switch (style) {
    case TextStyle::headline:
        size = body + 1;
        weight = std::max(weight, QFont::Bold);
        break;
    case TextStyle::subheadline:
        size = body - 0.5;
        break;
    case TextStyle::body:
        break;
    case TextStyle::callout:
        size = body - 0.5;
        break;
    case TextStyle::caption:
        size = body - 1;
        break;
    case TextStyle::caption2:
        size = body - 2;
        break;
    }
    // With a body of 8, caption2 would be 6 and is raised to 7.
    font.setPointSizeF(std::max(7.0, size));
    font.setWeight(weight);
    return font;
}

void setFont(QWidget& widget, TextStyle style, QFont::Weight weight) {
    widget.setFont(font(widget, style, weight));
}

QColor secondaryColor(const QWidget& widget) {
    return widget.palette().color(QPalette::PlaceholderText);
}

void setTextColor(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    // Labels, buttons and text fields each read a different role.
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    palette.setColor(QPalette::Text, color);
    widget.setPalette(palette);
}

void setSecondary(QWidget& widget) {
    setTextColor(widget, secondaryColor(widget));
}

QColor accentColor(const QWidget& widget) {
    return widget.palette().color(QPalette::Highlight);
}

} // namespace Sayloft::ViewStyle
