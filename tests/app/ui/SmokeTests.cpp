// Qt on this machine: an offscreen application shows an empty window, grabs it into
// <build>/screenshots/smoke.png and reads the file back.
#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;

TEST(QtSmoke, AnEmptyWindowIsShownGrabbedAndReadBack) {
    QWidget window;
    window.setWindowTitle("Sayloft");
    window.resize(320, 200);
    window.show();
    QApplication::processEvents();
    ASSERT_TRUE(window.isVisible());

    const fs::path folder = fs::path(TestPaths::buildFolder) / "screenshots";
    fs::create_directories(folder);
    const fs::path file = folder / "smoke.png";
    fs::remove(file);
    ASSERT_TRUE(window.grab().save(QString::fromStdString(file.string()), "PNG"));

    const QImage image(QString::fromStdString(file.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(320, 200));
    // An empty window is one plain colour: the window background of the style.
    const QRgb background = window.palette().color(QPalette::Window).rgb();
    EXPECT_EQ(image.pixel(0, 0), background);
    EXPECT_EQ(image.pixel(319, 199), background);
    EXPECT_EQ(image.pixel(160, 100), background);
}
