/*
 * Turns a symbol into a pixmap, and wraps such pixmaps as icons and labels. symbolPixmap first
 * looks for a theme icon and recolours it through its transparency; where the symbol has no theme
 * name or the theme lacks the icon, it scales a painter to a grid of 24 units and lets draw paint
 * the shape. The drawing helpers change the painter's pen and brush and do not put them back, so a
 * caller sets what it needs after calling one.
 */
#include "app/ui/Symbols.h"

#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace Sayloft {
namespace {

// The theme's name for the symbol; empty where no theme name fits.
QString themeName(Symbol symbol) {
    switch (symbol) {
    case Symbol::microphone:
        return QStringLiteral("audio-input-microphone-symbolic");
    case Symbol::checkmarkDisc:
        return QStringLiteral("emblem-default-symbolic");
    case Symbol::display:
        return QStringLiteral("video-display-symbolic");
    case Symbol::gear:
        return QStringLiteral("emblem-system-symbolic");
    case Symbol::folder:
        return QStringLiteral("folder-symbolic");
    case Symbol::speaker:
        return QStringLiteral("audio-volume-high-symbolic");
    // A symbol without a case gets an empty name, which sends symbolPixmap to the drawing in this
    // program.
    default:
        break;
    }
    return {};
}

void drawMicrophone(QPainter& painter, const QPen& line, const QColor& colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(8, 2, 8, 13), 4, 4);
    painter.setPen(line);
    painter.setBrush(Qt::NoBrush);
    QPainterPath cup;
    // The path starts at (5, 11), the leftmost point of the arc's circle, so no joining line
    // appears; the half turn runs through the bottom at y 18, where the stem begins.
    cup.moveTo(5, 11);
    cup.arcTo(QRectF(5, 4, 14, 14), 180, 180);
    painter.drawPath(cup);
    painter.drawLine(QPointF(12, 18), QPointF(12, 21));
    painter.drawLine(QPointF(8.5, 21.5), QPointF(15.5, 21.5));
}

void drawWarning(QPainter& painter, const QPen& line, const QColor& colour, bool filled) {
    QPainterPath triangle;
    triangle.moveTo(12, 2.5);
    triangle.lineTo(22.5, 21);
    triangle.lineTo(1.5, 21);
    triangle.closeSubpath();
    QPen outline = line;
    outline.setJoinStyle(Qt::RoundJoin);
    painter.setPen(outline);
    // Filled, the triangle takes the colour and the mark turns white to stand out from it;
    // unfilled, the mark has the colour itself.
    painter.setBrush(filled ? QBrush(colour) : Qt::NoBrush);
    painter.drawPath(triangle);
    QPen mark = line;
    mark.setColor(filled ? QColor(Qt::white) : colour);
    mark.setWidthF(2.2);
    painter.setPen(mark);
    painter.drawLine(QPointF(12, 9), QPointF(12, 14.5));
    // The pen's round cap makes this single point a dot 2.2 units across.
    painter.drawPoint(QPointF(12, 18));
}

void drawLockShield(QPainter& painter, const QPen& line, const QColor& colour, bool filled) {
    QPainterPath shield;
    // The four curves mirror each other about x 12, so a change to one side needs the same change
    // on the other.
    shield.moveTo(12, 1.5);
    shield.cubicTo(15, 3.5, 18, 4, 21, 4);
    shield.cubicTo(21, 13, 18.5, 19, 12, 22.5);
    shield.cubicTo(5.5, 19, 3, 13, 3, 4);
    shield.cubicTo(6, 4, 9, 3.5, 12, 1.5);
    painter.setPen(line);
    painter.setBrush(filled ? QBrush(colour) : Qt::NoBrush);
    painter.drawPath(shield);
    const QColor inner = filled ? QColor(Qt::white) : colour;
    QPen shackle = line;
    shackle.setColor(inner);
    shackle.setWidthF(1.6);
    painter.setPen(shackle);
    painter.setBrush(Qt::NoBrush);
    // Arc angles are in sixteenths of a degree. This is the upper half of the box, ending at y 10,
    // right where the lock's body begins.
    painter.drawArc(QRectF(9.5, 7, 5, 6), 0, 180 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(inner);
    painter.drawRoundedRect(QRectF(8.5, 10, 7, 6), 1, 1);
}

// Six upright bars, each centred on `centre`, 2.6 units apart before scaling. With left 5.5 and
// scale 1 they stand from x 5.5 to 18.5, so they are centred on 12, and the tallest runs from y 6
// to 18.
void drawWaveform(QPainter& painter, const QPen& line, qreal left, qreal centre, qreal scale) {
    painter.setPen(line);
    const qreal heights[] = {3, 8, 12, 6, 9, 4};
    for (int i = 0; i < 6; ++i) {
        const qreal x = left + i * 2.6 * scale;
        const qreal half = heights[i] * scale / 2;
        painter.drawLine(QPointF(x, centre - half), QPointF(x, centre + half));
    }
}

// Our own drawing, on a grid of 24 units.
void draw(Symbol symbol, QPainter& painter, const QColor& colour) {
    QPen line(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // There is no default case: a symbol added to the enum without a drawing here would leave the
    // pixmap transparent.
    switch (symbol) {
    case Symbol::microphone:
        drawMicrophone(painter, line, colour);
        break;
    case Symbol::checkmarkDisc: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(1, 1, 22, 22));
        // Clear mode erases what it touches, so the tick becomes a transparent gap and the pen's
        // colour does not matter. The mode stays set on the painter, so anything drawn after the
        // tick would erase too.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        line.setWidthF(2.6);
        painter.setPen(line);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(QPolygonF({{6.8, 12.6}, {10.4, 16.2}, {17.2, 8.4}}));
        break;
    }
    case Symbol::ring:
        painter.setPen(line);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(2, 2, 20, 20));
        break;
    case Symbol::display:
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(1.5, 3, 21, 14), 2, 2);
        painter.drawRect(QRectF(10.5, 17, 3, 3));
        painter.setPen(line);
        painter.drawLine(QPointF(7.5, 21), QPointF(16.5, 21));
        break;
    case Symbol::microphonePlus:
        painter.save();
        // The shift moves the microphone's body from x 8 to 16 over to 6 to 14 and makes room for
        // the plus. It is undone before the plus, whose coordinates are on the unshifted grid.
        painter.translate(-2, 0);
        drawMicrophone(painter, line, colour);
        painter.restore();
        painter.setPen(line);
        painter.drawLine(QPointF(19.5, 1.5), QPointF(19.5, 8.5));
        painter.drawLine(QPointF(16, 5), QPointF(23, 5));
        break;
    case Symbol::gear: {
        QPainterPath gear;
        // Eight teeth, one every 45 degrees, are circles centred 8.5 units from the middle; with a
        // radius of 2.4 they reach 10.9 units out, inside the 12 that the grid allows.
        for (int i = 0; i < 8; ++i) {
            const qreal a = i * std::numbers::pi / 4;
            const QPointF c(12 + 8.5 * std::cos(a), 12 + 8.5 * std::sin(a));
            gear.addEllipse(c, 2.4, 2.4);
        }
        gear.addEllipse(QPointF(12, 12), 8, 8);
        // Teeth and body overlap, and the default odd-even rule would turn the overlaps into
        // holes. The rule has to be set before simplified merges everything into one outline, from
        // which the hub is then subtracted.
        gear.setFillRule(Qt::WindingFill);
        QPainterPath hole;
        hole.addEllipse(QPointF(12, 12), 3.2, 3.2);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawPath(gear.simplified().subtracted(hole));
        break;
    }
    case Symbol::warning:
    case Symbol::warningFill:
        drawWarning(painter, line, colour, symbol == Symbol::warningFill);
        break;
    case Symbol::crossCircle: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(1.5, 1.5, 21, 21));
        QPen cross(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(cross);
        painter.drawLine(QPointF(8, 8), QPointF(16, 16));
        painter.drawLine(QPointF(16, 8), QPointF(8, 16));
        break;
    }
    case Symbol::lockShield:
    case Symbol::lockShieldFill:
        drawLockShield(painter, line, colour, symbol == Symbol::lockShieldFill);
        break;
    case Symbol::antenna:
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(12, 12), 1.8, 1.8);
        painter.setBrush(Qt::NoBrush);
        // Each radius gives a pair of arcs, from -45 to 45 degrees on the right and from 135 to
        // 225 on the left, leaving the top and bottom open.
        for (const qreal r : {5.0, 9.5}) {
            const QRectF box(12 - r, 12 - r, 2 * r, 2 * r);
            painter.drawArc(box, -45 * 16, 90 * 16);
            painter.drawArc(box, 135 * 16, 90 * 16);
        }
        break;
    case Symbol::speaker: {
        QPainterPath cone;
        cone.moveTo(2.5, 9);
        cone.lineTo(7, 9);
        cone.lineTo(12.5, 4);
        cone.lineTo(12.5, 20);
        cone.lineTo(7, 15);
        cone.lineTo(2.5, 15);
        cone.closeSubpath();
        painter.setBrush(colour);
        painter.drawPath(cone);
        painter.setBrush(Qt::NoBrush);
        // Both sound waves sweep from -50 to 50 degrees around y 12, the middle height of the
        // cone.
        painter.drawArc(QRectF(9, 8, 8, 8), -50 * 16, 100 * 16);
        painter.drawArc(QRectF(7, 4.5, 15, 15), -50 * 16, 100 * 16);
        break;
    }
    case Symbol::application:
        painter.drawRoundedRect(QRectF(2.5, 4.5, 17, 17), 4, 4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        // The dot is centred on the frame's upper right corner, (19.5, 4.5).
        painter.drawEllipse(QPointF(19.5, 4.5), 4, 4);
        break;
    case Symbol::folder: {
        QPainterPath folder;
        folder.moveTo(2, 6);
        folder.lineTo(9, 6);
        folder.lineTo(11, 8);
        folder.lineTo(22, 8);
        folder.lineTo(22, 20);
        folder.lineTo(2, 20);
        folder.closeSubpath();
        painter.drawPath(folder);
        painter.drawLine(QPointF(2, 11), QPointF(22, 11));
        break;
    }
    case Symbol::waveformCircle:
        painter.drawEllipse(QRectF(1.5, 1.5, 21, 21));
        drawWaveform(painter, QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap), 5.5, 12, 1);
        break;
    case Symbol::waveformMicrophone:
        drawWaveform(painter, QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap), 1.5, 12, 0.8);
        painter.save();
        painter.translate(6, 3);
        // Scaling by 0.75 also thins the microphone's lines from 2 units to 1.5, the width of the
        // bars beside it.
        painter.scale(0.75, 0.75);
        drawMicrophone(painter, line, colour);
        painter.restore();
        break;
    case Symbol::clipboard:
        painter.drawRoundedRect(QRectF(4.5, 4, 15, 18.5), 2, 2);
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(8.5, 2, 7, 4), 1, 1);
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(QPointF(8, 11), QPointF(16, 11));
        painter.drawLine(QPointF(8, 15), QPointF(16, 15));
        painter.drawLine(QPointF(8, 19), QPointF(13, 19));
        break;
    }
}

} // namespace

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& colour, qreal pixelRatio) {
    const QString name = themeName(symbol);
    if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
        QPixmap pixmap = QIcon::fromTheme(name).pixmap(QSize(size, size), pixelRatio);
        QPainter painter(&pixmap);
        // SourceIn keeps the transparency of the icon's pixels and replaces their colour: a
        // half-transparent edge pixel becomes the wanted colour, still half transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // The rectangle is in device pixels while the painter counts in logical ones; at ratio 2
        // it is larger than needed, and the excess is clipped.
        painter.fillRect(pixmap.rect(), colour);
        return pixmap;
    }
    QPixmap pixmap(QSize(size, size) * pixelRatio);
    // The ratio is set before the painter starts, so that painting is in logical units. For size
    // 16 at ratio 2 the pixmap has 32 pixels a side, and the scale of 16/24 below maps the grid
    // onto 16 logical units.
    pixmap.setDevicePixelRatio(pixelRatio);
    // A new pixmap's contents are undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    draw(symbol, painter, colour);
    return pixmap;
}

QIcon symbolIcon(Symbol symbol, const QColor& colour, int size) {
    QIcon icon;
    // Both pixmaps have the same logical size, so the doubled one serves as the sharper picture on
    // a dense screen.
    for (const qreal ratio : {1.0, 2.0})
        icon.addPixmap(symbolPixmap(symbol, size, colour, ratio));
    return icon;
}

QLabel* symbolLabel(Symbol symbol, int size, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The parent must not be null: it is asked for its pixel ratio and then owns the label. The
    // ratio is read once, so the picture is not redrawn for a screen with another ratio.
    label->setPixmap(symbolPixmap(symbol, size, colour, parent->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

} // namespace Sayloft
