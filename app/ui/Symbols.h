// The small pictures the application's views put beside their texts, drawn in one colour so that
// they look alike on every desktop whatever its icon theme. GUI thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace Sayloft {

enum class Symbol {
    microphone,
    microphonePlus, // a microphone with a plus: a new recording
    gear,
    warning,     // a triangle with "!"
    warningFill, // the same, filled
    crossCircle, // a filled disc with a cross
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

// The symbol in a square of `size` device-independent pixels at the given pixel ratio.
QPixmap symbolPixmap(Symbol symbol, const QColor& color, int size, qreal pixelRatio = 1);
QIcon symbolIcon(Symbol symbol, const QColor& color, int size = 16);

} // namespace Sayloft
