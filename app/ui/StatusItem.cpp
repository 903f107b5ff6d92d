/*
 * Paints the tray icon for two states, turns tray activations into the program's own two kinds of
 * click, and pops up menus. Each activation goes through clickFor together with the keyboard
 * modifiers; what that returns is sent on as the clicked signal, and an activation it does not
 * recognise ends there. The icons are drawn from shapes at each size, so no image is scaled here.
 */
#include "app/ui/StatusItem.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

namespace Sayloft {

namespace {

// A microphone in dark grey with a light rim, readable on light and dark panels alike.
void drawMicrophone(QPainter& painter, qreal side) {
    // The shape sits on a grid of 24 units: at side 48 a unit is 2 pixels and the body is 14 by 24
    // pixels.
    const qreal unit = side / 24;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(8.5 * unit, 2.5 * unit, 7 * unit, 12 * unit), 3.5 * unit,
                         3.5 * unit);
    QPainterPath stand;
    // Moving to the arc's start first keeps arcTo from joining it to the origin with a line.
    stand.arcMoveTo(QRectF(5.5 * unit, 6 * unit, 13 * unit, 12 * unit), 180);
    stand.arcTo(QRectF(5.5 * unit, 6 * unit, 13 * unit, 12 * unit), 180, 180);
    stand.moveTo(12 * unit, 18 * unit);
    stand.lineTo(12 * unit, 21.5 * unit);
    stand.moveTo(8.5 * unit, 21.5 * unit);
    stand.lineTo(15.5 * unit, 21.5 * unit);

    const QColor ink(0x3a, 0x3a, 0x3a);
    const QColor rim(0xf2, 0xf2, 0xf2);
    const QPen rimPen(rim, 4 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Both rims go down before any ink, so no rim covers the other part; the stand's ink is 2
    // units wide over a rim of 4, which leaves 1 unit on each side.
    painter.strokePath(shape, rimPen);
    painter.strokePath(stand, rimPen);
    painter.fillPath(shape, ink);
    painter.strokePath(stand, QPen(ink, 2 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

// A red disc with a white square in it.
void drawStop(QPainter& painter, qreal side) {
    const qreal unit = side / 24;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xe5, 0x39, 0x35));
    painter.drawEllipse(QRectF(1.5 * unit, 1.5 * unit, 21 * unit, 21 * unit));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(8 * unit, 8 * unit, 8 * unit, 8 * unit), 1.2 * unit, 1.2 * unit);
}

} // namespace

QIcon StatusItem::trayIcon(Icon icon) {
    QIcon result;
    for (const int side : {16, 22, 24, 32, 48, 64, 128}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        if (icon == Icon::idle)
            drawMicrophone(painter, side);
        else
            drawStop(painter, side);
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

std::optional<StatusItem::Click> clickFor(QSystemTrayIcon::ActivationReason reason,
                                          Qt::KeyboardModifiers modifiers) {
    switch (reason) {
    case QSystemTrayIcon::Context:
        return StatusItem::Click::menu;
    case QSystemTrayIcon::Trigger:
        return modifiers.testFlag(Qt::ControlModifier) ? StatusItem::Click::menu
                                                       : StatusItem::Click::plain;
    default:
        return std::nullopt;
    }
}

SystemTrayStatusItem::SystemTrayStatusItem() {
    trayIcon_.setToolTip(QStringLiteral("Sayloft"));
    setIcon(Icon::idle);
    connect(&trayIcon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // The modifiers are queried live, since a click on the tray need not come with an
                // event that updates the state Qt has stored.
                if (const auto click = clickFor(reason, QGuiApplication::queryKeyboardModifiers()))
                    emit clicked(*click);
            });
    trayIcon_.show();
}

void SystemTrayStatusItem::setIcon(Icon icon) {
    trayIcon_.setIcon(trayIcon(icon));
}

void SystemTrayStatusItem::popUp(std::unique_ptr<QMenu> menu) {
    // popup returns at once, so the menu has to outlive this call: it leaves its owner here and is
    // deleted after hiding, deferred because it is still in use while it emits aboutToHide. The
    // menu must not be null.
    QMenu* shown = menu.release();
    connect(shown, &QMenu::aboutToHide, shown, &QObject::deleteLater);
    shown->popup(QCursor::pos());
}

} // namespace Sayloft
