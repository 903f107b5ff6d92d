// The status item's clicks and its icons, drawn at tray sizes and saved as screenshots.
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>

#include "app/ui/StatusItem.h"
#include "tests/support/TestPaths.h"

using namespace Sayloft;

namespace {

TEST(StatusItemClicks, RightClickOrCtrlClickAsksForTheMenu) {
    using Click = StatusItem::Click;
    // What the platform reports, the modifier keys held, and the click expected from them; nullopt
    // means the activation is ignored.
    struct Case {
        QSystemTrayIcon::ActivationReason reason;
        Qt::KeyboardModifiers modifiers;
        std::optional<Click> click;
    };
    const Case cases[] = {
        {QSystemTrayIcon::Trigger, Qt::NoModifier, Click::plain},
        {QSystemTrayIcon::Trigger, Qt::ShiftModifier, Click::plain},
        {QSystemTrayIcon::Trigger, Qt::ControlModifier, Click::menu},
        {QSystemTrayIcon::Trigger, Qt::ControlModifier | Qt::AltModifier, Click::menu},
        {QSystemTrayIcon::Context, Qt::NoModifier, Click::menu},
        {QSystemTrayIcon::DoubleClick, Qt::NoModifier, std::nullopt},
        {QSystemTrayIcon::MiddleClick, Qt::NoModifier, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clickFor(c.reason, c.modifiers), c.click) << c.reason << " " << c.modifiers;
}

TEST(StatusItemIcons, IdleIsAMicrophoneAndBusyARedStopButton) {
    const QString folder = QString::fromUtf8(TestPaths::buildFolder) + "/screenshots";
    // save() does not make missing folders, so the screenshots would fail without this.
    QDir().mkpath(folder);
    for (const int side : {22, 48}) {
        const QImage idle =
            StatusItem::trayIcon(StatusItem::Icon::idle).pixmap(side, side).toImage();
        const QImage busy =
            StatusItem::trayIcon(StatusItem::Icon::busy).pixmap(side, side).toImage();
        // QIcon may return a pixmap smaller than asked for, and the pixel reads below need the
        // full size.
        ASSERT_EQ(idle.size(), QSize(side, side));
        ASSERT_EQ(busy.size(), QSize(side, side));
        const auto name = QStringLiteral("%1/tray-icon-%2-%3.png").arg(folder);
        EXPECT_TRUE(idle.save(name.arg("idle").arg(side)));
        EXPECT_TRUE(busy.save(name.arg("busy").arg(side)));

        // Points are given on a 24-unit grid and cut down to whole pixels, so one set serves both
        // sizes: x = 12 reads column 11 at side 22 and column 24 at side 48, while 0.5 reads
        // column 0 or 1.
        const auto at = [side](const QImage& image, double x, double y) {
            return QColor::fromRgba(image.pixel(int(x * side / 24), int(y * side / 24)));
        };
        // The microphone's head is dark, the corners clear.
        EXPECT_LT(at(idle, 12, 8).lightness(), 100);
        // A fully transparent black pixel would pass the darkness check too, so opacity is checked
        // as well.
        EXPECT_EQ(at(idle, 12, 8).alpha(), 255);
        EXPECT_EQ(at(idle, 0.5, 0.5).alpha(), 0);
        // A red ring around a white square.
        EXPECT_EQ(at(busy, 12, 12), QColor(Qt::white));
        // Straight above the centre, between the square and the rim: row 3 at side 22, row 8 at
        // side 48. Bounds instead of an exact colour leave room for the shade and smoothing.
        const QColor ring = at(busy, 12, 4);
        EXPECT_GT(ring.red(), 200);
        EXPECT_LT(ring.green(), 80);
        EXPECT_EQ(at(busy, 0.5, 0.5).alpha(), 0);
    }
}

} // namespace
