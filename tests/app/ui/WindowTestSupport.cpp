/*
 * Helpers that let window tests stand in for the user and look at the result. The save panel
 * double answers in place of a dialog, and the small message is awaited, checked and closed in one
 * call. The other helpers grab a window, test whether a child fits, read a file back and supply
 * awkward texts.
 */
#include "tests/app/ui/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTest>

#include <fstream>
#include <sstream>

#include "tests/support/TestPaths.h"

namespace UITest {

// The returned function keeps a pointer to this object, which must outlive it and stay in place.
// The answer is read at each call, so a test may set it later.
Sayloft::TranscriptSaver::SavePanel SavePanelDouble::panel() {
    return [this](const QString& suggestedName, const std::filesystem::path&) {
        suggested.push_back(suggestedName);
        return answer;
    };
}

void screenshot(QWidget& window, const std::string& name) {
    const QString folder = QString::fromUtf8(TestPaths::buildFolder) + "/screenshots";
    QDir().mkpath(folder);
    // A wrapped text asks for its height once it knows its width: two rounds of layout.
    for (int round = 0; round < 2; ++round) {
        QApplication::processEvents();
    }
    EXPECT_TRUE(window.grab().save(folder + "/" + QString::fromStdString(name) + ".png"));
}

bool fullyVisible(const QWidget& window, const QWidget* child) {
    if (!child || !child->isVisible() || child->width() <= 0 || child->height() <= 0) {
        return false;
    }
    const QRect area(child->mapTo(&window, QPoint(0, 0)), child->size());
    return window.rect().contains(area);
}

// A file that cannot be opened reads as empty.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

QString takeSmallMessage(const QWidget* over) {
    QMessageBox* shown = nullptr;
    const bool came = QTest::qWaitFor(
        [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (window->objectName() == "smallMessage" && window->isVisible()) {
                    shown = qobject_cast<QMessageBox*>(window);
                }
            }
            return shown != nullptr;
        },
        10000);
    if (!came) {
        return {};
    }
    if (over) {
        EXPECT_EQ(shown->parentWidget(), over->window());
    }
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);
    const QString text = shown->text();
    shown->close();
    // The message must have been made with new, since it is deleted here; its text is copied
    // first.
    delete shown;
    return text;
}

std::vector<QString> literalTexts() {
    QString megabyte;
    // The line has 38 characters, so 26,316 repeats give 1,000,008.
    while (megabyte.size() < 1'000'000) {
        megabyte += QStringLiteral("a long transcript line of plain words ");
    }
    return {QStringLiteral("<b>bold</b> &amp; <i>not</i>"),
            QStringLiteral("שלום עולם مرحبا بالعالم"), QString(10000, u'w'), megabyte};
}

} // namespace UITest
