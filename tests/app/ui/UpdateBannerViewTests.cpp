/*
 * Checks how the update banner looks, fits and answers clicks inside a real window 420 wide. A
 * test builds a panel from an offer and an update checker, finds the banner's children by object
 * name, then measures or clicks them. Layout tests hand the offer in directly and use the
 * fixture's checker, which has no server. The dismissal test needs an offer that the checker
 * itself holds, so it first gets one from the local server. Web links go to a handler object,
 * which has to exist before the click.
 */
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <string>

#include "app/ui/SLStore.h"
#include "app/ui/UpdateBannerView.h"
#include "tests/app/ui/UITestSupport.h"
#include "tests/support/TestPaths.h"

using namespace Sayloft;

namespace {

// Receives the addresses the desktop would open, in place of the browser.
class Browser : public QObject {
    Q_OBJECT

public:
    // Qt calls the handler by name through the meta-object, so the text "open" has to match the
    // slot below and the class needs Q_OBJECT.
    Browser() {
        for (const char* scheme : {"http", "https"})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    // The handlers are registered for the whole process, so they are taken back here and do not
    // outlast the test that set them.
    ~Browser() override {
        for (const char* scheme : {"http", "https"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

// The banner at the top of a panel 420 wide, as the capture panel shows it.
class Panel {
public:
    // Zero margins give the banner the full 420 that the width check relies on. The window owns
    // the banner as its parent, so the pointer is good only as long as the panel lives. The wait
    // lets the window come up before a test asks what is visible.
    explicit Panel(const UpdateInfo& update, UpdateChecker& updater) {
        window.setFixedWidth(420);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        banner = new UpdateBannerView(update, updater, &window);
        column->addWidget(banner);
        column->addSpacing(12);
        column->addWidget(new QLabel("Capture", &window));
        column->addStretch(1);
        window.resize(420, 120);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // Null when the banner has no child of that type and name, which is how a test sees that the
    // notes are absent.
    template <typename T>
    T* child(const char* name) const {
        return banner->findChild<T*>(name);
    }
    // Whether the child lies wholly inside the banner and is shown.
    bool fullyVisible(const QWidget* widget) const {
        // A missing child counts as not visible, so the result of a lookup can be passed in
        // unchecked.
        if (!widget || !widget->isVisible() || widget->width() <= 0)
            return false;
        // mapTo needs the banner to be an ancestor of the widget, which holds for whatever child()
        // returns.
        const QRect area(widget->mapTo(banner, QPoint(0, 0)), widget->size());
        return banner->rect().contains(area);
    }
    void screenshot(const std::string& name) {
        const QString folder = QString::fromUtf8(TestPaths::buildFolder) + "/screenshots";
        QDir().mkpath(folder);
        EXPECT_TRUE(window.grab().save(folder + "/" + QString::fromStdString(name) + ".png"));
    }

    QWidget window;
    UpdateBannerView* banner = nullptr;
};

// The store is declared before the checker that is given it, so it is built first and destroyed
// last.
class UpdateBannerTest : public ::testing::Test {
protected:
    SLStore store;
    UpdateChecker updater{store, {.serverURL = {}}};
};

TEST_F(UpdateBannerTest, ShowsTheVersionAndTheNotesOnOneLineWithTheButtonsVisible) {
    struct Case {
        const char* screenshot;
        QString notes;
        bool cut; // the notes end in "…"
    };
    const QString longNotes = "Faster start-up, a quieter tray icon, transcripts that keep their "
                              "paragraphs, and many small fixes in every window.\nSecond line.";
    const Case cases[] = {
        {"update-banner-notes", "Faster start-up", false},
        {"update-banner-no-notes", "", false},
        {"update-banner-long-notes", longNotes, true},
        // Shown as written, never as markup.
        {"update-banner-markup", "<i>New</i>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        Panel panel({"2.4.1", QUrl("https://example.org/get"), c.notes}, updater);
        const auto* title = panel.child<QLabel>("title");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->text(), "Sayloft 2.4.1 is available");
        EXPECT_EQ(title->textFormat(), Qt::PlainText);
        EXPECT_TRUE(panel.fullyVisible(title));
        const auto* separator = panel.child<QLabel>("separator");
        const auto* notes = panel.child<QLabel>("notes");
        // Empty notes must leave out the separator too, so no dot trails behind the title.
        EXPECT_EQ(separator != nullptr, !c.notes.isEmpty());
        EXPECT_EQ(notes != nullptr, !c.notes.isEmpty());
        if (notes) {
            EXPECT_EQ(separator->text(), "·");
            EXPECT_EQ(notes->textFormat(), Qt::PlainText);
            EXPECT_FALSE(notes->text().contains('\n'));
            EXPECT_TRUE(panel.fullyVisible(notes));
            if (c.cut) {
                EXPECT_TRUE(notes->text().endsWith("…")) << notes->text().toStdString();
                // Without its ellipsis the shown text must be a beginning of the notes: "Faster
                // start-up…" is compared as "Faster start-up". As no line break is allowed above,
                // the cut falls within the first line.
                EXPECT_TRUE(longNotes.startsWith(notes->text().chopped(1)));
            } else {
                EXPECT_EQ(notes->text(), c.notes);
            }
        }
        EXPECT_TRUE(panel.fullyVisible(panel.child<QPushButton>("download")));
        EXPECT_TRUE(panel.fullyVisible(panel.child<QToolButton>("dismiss")));
        EXPECT_EQ(panel.banner->height(), 36);
        EXPECT_EQ(panel.banner->width(), 420);
        panel.screenshot(c.screenshot);
    }
}

TEST_F(UpdateBannerTest, ALongVersionGivesWayBeforeTheButtons) {
    Panel panel({QString(300, '7'), QUrl("https://example.org/"), "Notes"}, updater);
    EXPECT_TRUE(panel.child<QLabel>("title")->text().endsWith("…"));
    EXPECT_TRUE(panel.fullyVisible(panel.child<QPushButton>("download")));
    EXPECT_TRUE(panel.fullyVisible(panel.child<QToolButton>("dismiss")));
    panel.screenshot("update-banner-long-version");
}

TEST_F(UpdateBannerTest, DownloadOpensTheAddressOnEveryPress) {
    Browser browser;
    Panel panel({"2.0", QUrl("https://example.org/get?x=1"), ""}, updater);
    auto* download = panel.child<QPushButton>("download");
    QTest::mouseClick(download, Qt::LeftButton);
    QTest::mouseClick(download, Qt::LeftButton);
    // The list keeps repeats, so two presses must leave two equal entries.
    EXPECT_EQ(browser.opened, QList<QUrl>({QUrl("https://example.org/get?x=1"),
                                           QUrl("https://example.org/get?x=1")}));
    EXPECT_TRUE(panel.banner->isVisible());
    EXPECT_FALSE(store.isUpdateDismissed("2.0")) << "nothing is recorded";
}

TEST_F(UpdateBannerTest, DismissRecordsTheVersionAndClearsTheOffer) {
    UITest::UpdateServer server;
    server.write("offer",
                 R"({"sayloft": {"version": "2.0", "download_url": "https://example.org/"}})");
    UpdateChecker checker(store, {.serverURL = server.baseURL("offer"), .runningVersion = "1.0"});
    QSignalSpy finished(&checker, &UpdateChecker::checkFinished);
    checker.check();
    ASSERT_TRUE(finished.wait(60000));
    ASSERT_TRUE(checker.availableUpdate());
    Panel panel(*checker.availableUpdate(), checker);
    // This spy starts after the check, so it misses the signal for the offer and counts the
    // withdrawal alone.
    QSignalSpy changed(&checker, &UpdateChecker::availableUpdateChanged);
    QTest::mouseClick(panel.child<QToolButton>("dismiss"), Qt::LeftButton);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(checker.availableUpdate());
    // A new store object is asked, so the dismissal has to be found outside the one that recorded
    // it.
    EXPECT_TRUE(SLStore().isUpdateDismissed("2.0"));
}

} // namespace

#include "UpdateBannerViewTests.moc"
