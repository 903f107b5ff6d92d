#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <vector>

#include "app/ui/FileTranscriptionWindowView.h"
#include "app/ui/FolderRevealer.h"
#include "app/ui/LiveRecordingWindowView.h"
#include "app/ui/SLStore.h"
#include "tests/app/ui/UITestSupport.h"
#include "tests/app/ui/WindowTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

using namespace Sayloft;
using UITest::endWithParent;
using UITest::PrivateBus;

namespace {

// A file manager on the bus that reports each ShowItems call as a JSON line.
class FakeFileManager {
public:
    explicit FakeFileManager(const PrivateBus& bus) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        endWithParent(process_);
        process_.start("/usr/bin/python3", {TestPaths::fileManagerScript, bus.address()});
        EXPECT_TRUE(process_.waitForStarted(10000) && process_.waitForReadyRead(30000));
        EXPECT_EQ(process_.readLine().trimmed(), "ready");
    }
    ~FakeFileManager() {
        process_.kill();
        process_.waitForFinished(10000);
    }
    // The next call, waited for on the event loop; empty when none came.
    QByteArray nextCall() {
        QByteArray line;
        while (line.isEmpty()) {
            if (!QTest::qWaitFor([this] { return process_.canReadLine(); }, 10000)) {
                return {};
            }
            line = process_.readLine().trimmed();
        }
        return line;
    }

private:
    QProcess process_;
};

// Takes the place of the desktop's handler of file addresses.
class FolderOpener : public QObject {
    Q_OBJECT

public:
    FolderOpener() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~FolderOpener() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

TEST(FolderRevealer, AsksTheFileManagerToShowTheFile) {
    TestSupport::TemporaryFolder folder;
    const std::filesystem::path file = folder.write("Transcript é 1.txt", "text");
    PrivateBus bus;
    FakeFileManager fileManager(bus);
    FolderOpener opener;

    FolderRevealer::show(file, nullptr, bus.connection());
    const std::string expected = "{\"uris\": [\"file://" + folder.path().string() +
                                 "/Transcript%20%C3%A9%201.txt\"], \"startupId\": \"\"}";
    EXPECT_EQ(fileManager.nextCall().toStdString(), expected);
    // Once the file manager's answer was handled, nothing opened the folder as well.
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return qApp->findChildren<QDBusPendingCallWatcher*>().isEmpty(); }, 10000));
    EXPECT_TRUE(opener.opened.isEmpty());
}

TEST(FolderRevealer, OpensTheFolderWhenNoFileManagerAnswers) {
    TestSupport::TemporaryFolder folder;
    const std::filesystem::path file = folder.write("Recording.wav", "RIFF");
    const QUrl expected = QUrl::fromLocalFile(QString::fromStdString(folder.path().string()));

    PrivateBus bus;
    FolderOpener onEmptyBus;
    FolderRevealer::show(file, nullptr, bus.connection());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !onEmptyBus.opened.isEmpty(); }, 10000));
    EXPECT_EQ(onEmptyBus.opened, QList<QUrl>{expected});

    FolderOpener withoutBus;
    FolderRevealer::show(file, nullptr, QDBusConnection(QStringLiteral("never-connected")));
    EXPECT_EQ(withoutBus.opened, QList<QUrl>{expected});
}

// Without the desktop's opener (none on PATH, and no handler of file addresses), each way of
// opening a folder says so over its window and gives the folder's path.
TEST(FolderRevealer, SaysWhereTheFolderIsWhenItCannotBeOpened) {
    TestSupport::TemporaryFolder folder;
    const std::filesystem::path file = folder.write("Transcript <b>1.txt", "text");
    PrivateBus bus;
    TestSupport::TemporaryFolder empty;
    const UITest::Variable path("PATH", empty.path().string());
    const std::string expected = "Could not open the folder: " + folder.path().string() + ".";
    QWidget window;
    window.show();
    struct Case {
        const char* how;
        std::function<void()> open;
        QWidget* over;
    };
    const std::vector<Case> cases = {
        {"no file manager on the bus",
         [&] { FolderRevealer::show(file, &window, bus.connection()); }, &window},
        {"no bus",
         [&] {
             FolderRevealer::show(file, &window,
                                  QDBusConnection(QStringLiteral("never-connected")));
         },
         &window},
        {"the folder itself, no window", [&] { FolderRevealer::open(folder.path(), nullptr); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        c.open();
        EXPECT_EQ(UITest::takeSmallMessage(c.over).toStdString(), expected);
    }
}

// The windows' own buttons, with the desktop's defaults: each says over its window where the
// folder is when it cannot be opened.
TEST(FolderRevealer, TheWindowsButtonsSayWhereTheFolderIsWhenItCannotBeOpened) {
    TestSupport::TemporaryFolder folder;
    const std::filesystem::path transcript = folder.write("Transcript.txt", "words");
    const std::filesystem::path recording = folder.write("Recording.wav", "RIFF");
    TestSupport::TemporaryFolder empty;
    const UITest::Variable path("PATH", empty.path().string());
    const UITest::Variable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + empty.file("no-bus"));
    SLStore store;
    struct Case {
        const char* button;
        std::function<std::unique_ptr<QWidget>()> make;
    };
    const std::vector<Case> cases = {
        {"showInFolder",
         [&] {
             auto session = std::make_shared<UITest::LiveSessionDouble>(LiveCaptureConfig{},
                                                                        RecordingMode::recordOnly);
             session->setSavedAudioURL(recording);
             session->setDidFinish(true);
             store.setActiveSession(session);
             return std::make_unique<LiveRecordingWindowView>(store,
                                                              LiveRecordingWindowView::Actions{});
         }},
        {"reveal",
         [&] {
             auto session =
                 std::make_shared<UITest::FileSessionDouble>("talk.wav", WhisperModel::base, true);
             session->setFinalTranscript(QStringLiteral("words"));
             session->setSavedFileURL(transcript);
             session->setInProgress(false);
             store.setActiveFileTranscription(session);
             return std::make_unique<FileTranscriptionWindowView>(
                 store, FileTranscriptionWindowView::Actions{});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        const auto window = c.make();
        window->show();
        QPushButton* button = nullptr;
        for (auto* found : window->findChildren<QPushButton*>(c.button))
            if (found->isVisible())
                button = found;
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(UITest::takeSmallMessage(window.get()).toStdString(),
                  FolderRevealer::failure(folder.path()).toStdString());
    }
}

} // namespace

#include "FolderRevealerTests.moc"
