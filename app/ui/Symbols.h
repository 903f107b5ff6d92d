// The small one-colour pictures the windows show beside their texts: the desktop icon theme's
// symbolic icon when the theme has one, tinted, else a drawing of our own. GUI thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QLabel;
class QWidget;

namespace Sayloft {

enum class Symbol {
    microphone,     // a microphone on its stand
    microphonePlus, // the same with a plus: a new recording
    checkmarkDisc,  // a tick cut out of a filled disc
    ring,           // an empty circle
    display,        // a screen on its stand
    gear,
    warning,     // a triangle with "!"
    warningFill, // the same, filled
    crossCircle, // a cross cut out of a filled disc
    lockShield,
    lockShieldFill,
    antenna,
    speaker,
    application,
    folder,
    waveformCircle,
    waveformMicrophone,
    clipboard,
};

// The symbol in `colour`, `size` device-independent pixels square at the given pixel ratio.
QPixmap symbolPixmap(Symbol symbol, int size, const QColor& colour, qreal pixelRatio);
// The symbol as an icon of `size` pixels, for plain and doubled pixel ratios.
QIcon symbolIcon(Symbol symbol, const QColor& colour, int size = 16);
// A label of exactly `size` pixels square that shows the symbol.
QLabel* symbolLabel(Symbol symbol, int size, const QColor& colour, QWidget* parent);

} // namespace Sayloft
