#include "app/ui/Symbols.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>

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
    case Symbol::ring:
        break;
    }
    return {};
}

// Our own drawing, on a grid of 24 units.
void draw(Symbol symbol, QPainter& painter, const QColor& colour) {
    QPen line(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
    case Symbol::microphone: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(8, 2, 8, 13), 4, 4);
        painter.setPen(line);
        painter.setBrush(Qt::NoBrush);
        QPainterPath cup;
        cup.moveTo(5, 11);
        cup.arcTo(QRectF(5, 4, 14, 14), 180, 180);
        painter.drawPath(cup);
        painter.drawLine(QPointF(12, 18), QPointF(12, 21));
        painter.drawLine(QPointF(8.5, 21.5), QPointF(15.5, 21.5));
        break;
    }
    case Symbol::checkmarkDisc: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(1, 1, 22, 22));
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
    }
}

} // namespace

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& colour, qreal pixelRatio) {
    const QString name = themeName(symbol);
    if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
        QPixmap pixmap = QIcon::fromTheme(name).pixmap(QSize(size, size), pixelRatio);
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), colour);
        return pixmap;
    }
    QPixmap pixmap(QSize(size, size) * pixelRatio);
    pixmap.setDevicePixelRatio(pixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    draw(symbol, painter, colour);
    return pixmap;
}

} // namespace Sayloft
