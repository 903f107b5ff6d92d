#include "app/ui/Symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace Sayloft {
namespace {

// Draws on a 24 by 24 grid.
void drawMicrophone(QPainter& p, const QPen& pen, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(8.5, 2, 7, 12.5), 3.5, 3.5);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(5, 6, 14, 12), 180 * 16, 180 * 16);
    p.drawLine(QPointF(12, 18), QPointF(12, 21.5));
    p.drawLine(QPointF(8.5, 21.5), QPointF(15.5, 21.5));
}

void drawWarning(QPainter& p, const QPen& pen, const QColor& color, bool filled) {
    QPainterPath triangle;
    triangle.moveTo(12, 2.5);
    triangle.lineTo(22.5, 21);
    triangle.lineTo(1.5, 21);
    triangle.closeSubpath();
    QPen outline = pen;
    outline.setJoinStyle(Qt::RoundJoin);
    p.setPen(outline);
    p.setBrush(filled ? QBrush(color) : Qt::NoBrush);
    p.drawPath(triangle);
    QPen mark = pen;
    mark.setColor(filled ? QColor(Qt::white) : color);
    mark.setWidthF(2.2);
    p.setPen(mark);
    p.drawLine(QPointF(12, 9), QPointF(12, 14.5));
    p.drawPoint(QPointF(12, 18));
}

void drawLockShield(QPainter& p, const QPen& pen, const QColor& color, bool filled) {
    QPainterPath shield;
    shield.moveTo(12, 1.5);
    shield.cubicTo(15, 3.5, 18, 4, 21, 4);
    shield.cubicTo(21, 13, 18.5, 19, 12, 22.5);
    shield.cubicTo(5.5, 19, 3, 13, 3, 4);
    shield.cubicTo(6, 4, 9, 3.5, 12, 1.5);
    p.setPen(pen);
    p.setBrush(filled ? QBrush(color) : Qt::NoBrush);
    p.drawPath(shield);
    const QColor inner = filled ? QColor(Qt::white) : color;
    QPen shackle = pen;
    shackle.setColor(inner);
    shackle.setWidthF(1.6);
    p.setPen(shackle);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(9.5, 7, 5, 6), 0, 180 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(inner);
    p.drawRoundedRect(QRectF(8.5, 10, 7, 6), 1, 1);
}

void drawWaveform(QPainter& p, const QPen& pen, qreal left, qreal centre, qreal scale) {
    p.setPen(pen);
    const qreal heights[] = {3, 8, 12, 6, 9, 4};
    for (int i = 0; i < 6; ++i) {
        const qreal x = left + i * 2.6 * scale;
        const qreal half = heights[i] * scale / 2;
        p.drawLine(QPointF(x, centre - half), QPointF(x, centre + half));
    }
}

void draw(QPainter& p, Symbol symbol, const QColor& color) {
    QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
    case Symbol::microphone:
        drawMicrophone(p, pen, color);
        break;
    case Symbol::microphonePlus:
        p.save();
        p.translate(-2, 0);
        drawMicrophone(p, pen, color);
        p.restore();
        p.setPen(pen);
        p.drawLine(QPointF(19.5, 1.5), QPointF(19.5, 8.5));
        p.drawLine(QPointF(16, 5), QPointF(23, 5));
        break;
    case Symbol::gear: {
        QPainterPath gear;
        for (int i = 0; i < 8; ++i) {
            const qreal a = i * std::numbers::pi / 4;
            const QPointF c(12 + 8.5 * std::cos(a), 12 + 8.5 * std::sin(a));
            gear.addEllipse(c, 2.4, 2.4);
        }
        gear.addEllipse(QPointF(12, 12), 8, 8);
        gear.setFillRule(Qt::WindingFill);
        QPainterPath hole;
        hole.addEllipse(QPointF(12, 12), 3.2, 3.2);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(gear.simplified().subtracted(hole));
        break;
    }
    case Symbol::warning:
    case Symbol::warningFill:
        drawWarning(p, pen, color, symbol == Symbol::warningFill);
        break;
    case Symbol::crossCircle: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(1.5, 1.5, 21, 21));
        QPen cross(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap);
        p.setPen(cross);
        p.drawLine(QPointF(8, 8), QPointF(16, 16));
        p.drawLine(QPointF(16, 8), QPointF(8, 16));
        break;
    }
    case Symbol::lockShield:
    case Symbol::lockShieldFill:
        drawLockShield(p, pen, color, symbol == Symbol::lockShieldFill);
        break;
    case Symbol::antenna:
        p.setBrush(color);
        p.drawEllipse(QPointF(12, 12), 1.8, 1.8);
        p.setBrush(Qt::NoBrush);
        for (const qreal r : {5.0, 9.5}) {
            const QRectF box(12 - r, 12 - r, 2 * r, 2 * r);
            p.drawArc(box, -45 * 16, 90 * 16);
            p.drawArc(box, 135 * 16, 90 * 16);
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
        p.setBrush(color);
        p.drawPath(cone);
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(9, 8, 8, 8), -50 * 16, 100 * 16);
        p.drawArc(QRectF(7, 4.5, 15, 15), -50 * 16, 100 * 16);
        break;
    }
    case Symbol::application:
        p.drawRoundedRect(QRectF(2.5, 4.5, 17, 17), 4, 4);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(19.5, 4.5), 4, 4);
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
        p.drawPath(folder);
        p.drawLine(QPointF(2, 11), QPointF(22, 11));
        break;
    }
    case Symbol::waveformCircle:
        p.drawEllipse(QRectF(1.5, 1.5, 21, 21));
        drawWaveform(p, QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap), 5.5, 12, 1);
        break;
    case Symbol::waveformMicrophone:
        drawWaveform(p, QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap), 1.5, 12, 0.8);
        p.save();
        p.translate(6, 3);
        p.scale(0.75, 0.75);
        drawMicrophone(p, pen, color);
        p.restore();
        break;
    case Symbol::clipboard:
        p.drawRoundedRect(QRectF(4.5, 4, 15, 18.5), 2, 2);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(8.5, 2, 7, 4), 1, 1);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(8, 11), QPointF(16, 11));
        p.drawLine(QPointF(8, 15), QPointF(16, 15));
        p.drawLine(QPointF(8, 19), QPointF(13, 19));
        break;
    }
}

} // namespace

QPixmap symbolPixmap(Symbol symbol, const QColor& color, int size, qreal pixelRatio) {
    QPixmap pixmap(QSize(size, size) * pixelRatio);
    pixmap.setDevicePixelRatio(pixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    draw(painter, symbol, color);
    return pixmap;
}

QIcon symbolIcon(Symbol symbol, const QColor& color, int size) {
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0})
        icon.addPixmap(symbolPixmap(symbol, color, size, ratio));
    return icon;
}

} // namespace Sayloft
