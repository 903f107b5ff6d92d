// The small one-colour pictures the windows show beside their texts: the desktop icon theme's
// symbolic icon when the theme has one, tinted, else a drawing of our own. GUI thread only.
#pragma once

#include <QColor>
#include <QPixmap>

namespace Sayloft {

enum class Symbol {
    microphone,    // a microphone on its stand
    checkmarkDisc, // a tick cut out of a filled disc
    ring,          // an empty circle
    display,       // a screen on its stand
};

// The symbol in `colour`, `size` device-independent pixels square at the given pixel ratio.
QPixmap symbolPixmap(Symbol symbol, int size, const QColor& colour, qreal pixelRatio);

} // namespace Sayloft
