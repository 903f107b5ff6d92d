// The look the application's views share: the text styles named after their roles, the
// secondary (dimmed) style and the few system colours. GUI thread only.
#pragma once

#include <QColor>
#include <QFont>

class QWidget;

namespace Sayloft::ViewStyle {

const QColor systemGreen(0x34, 0xC7, 0x59);
const QColor systemRed(0xE5, 0x39, 0x35);
// Orange dark enough to be read as text on a light window.
const QColor systemOrange(0xC8, 0x6A, 0x00);

enum class TextStyle {
    headline,    // bold, a little larger than body
    subheadline, // a little smaller than body
    body,
    callout,  // just below body
    caption,  // small
    caption2, // the smallest
};

// The widget's own font in that style, with the weight given.
QFont font(const QWidget& widget, TextStyle style, QFont::Weight weight = QFont::Normal);
// Sets the widget's font in that style.
void setFont(QWidget& widget, TextStyle style, QFont::Weight weight = QFont::Normal);

// The dimmed colour of secondary texts.
QColor secondaryColor(const QWidget& widget);
// Draws the widget's texts (labels, buttons) in that colour.
void setTextColor(QWidget& widget, const QColor& color);
void setSecondary(QWidget& widget);
// The colour that marks what the user acts on: the palette's highlight.
QColor accentColor(const QWidget& widget);

} // namespace Sayloft::ViewStyle
