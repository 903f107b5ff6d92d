#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <signal.h>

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

// The desktop's opener, xdg-open, first on PATH while it lives: it records the folder it is asked
// to open and then runs `then`.
struct Opener {
    explicit Opener(const std::string& then = {})
        : program("xdg-open", then), path("PATH", program.folder() + ":" + std::getenv("PATH")) {}
    // The folders opened, waited for on the event loop until there are `count`.
    QString opened(int count) const {
        QString record;
        const bool came = QTest::qWaitFor(
            [&] {
                record = QString::fromStdString(UITest::readFile(program.recordFile()));
                return record.count(u'\n') >= count;
            },
            30000);
        EXPECT_TRUE(came) << "the opener was not started " << count << " times";
        return record;
    }

    UITest::StandInProgram program;
    UITest::Variable path;
};

QString lines(std::initializer_list<std::filesystem::path> folders) {
    QString text;
    for (const auto& folder : folders) {
        text += QString::fromStdString(folder.string()) + u'\n';
    }
    return text;
}

TEST(FolderRevealer, AsksTheFileManagerToShowTheFile) {
    TestSupport::TemporaryFolder folder;
    const std::filesystem::path file = folder.write("Transcript é 1.txt", "text");
    PrivateBus bus;
    FakeFileManager fileManager(bus);
    const Opener opener;

    FolderRevealer::show(file, nullptr, bus.connection());
    const std::string expected = "{\"uris\": [\"file://" + folder.path().string() +
                                 "/Transcript%20%C3%A9%201.txt\"], \"startupId\": \"\"}";
    EXPECT_EQ(fileManager.nextCall().toStdString(), expected);
    // Once the file manager's answer was handled, nothing opened the folder as well.
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return qApp->findChildren<QDBusPendingCallWatcher*>().isEmpty(); }, 10000));
    EXPECT_EQ(opener.opened(0), QString());
}

TEST(FolderRevealer, OpensTheFolderWhenNoFileManagerAnswers) {
    TestSupport::TemporaryFolder folder;
    const std::filesystem::path file = folder.write("Recording.wav", "RIFF");
    const Opener opener;

    PrivateBus bus;
    FolderRevealer::show(file, nullptr, bus.connection());
    EXPECT_EQ(opener.opened(1), lines({folder.path()}));

    FolderRevealer::show(file, nullptr, QDBusConnection(QStringLiteral("never-connected")));
    EXPECT_EQ(opener.opened(2), lines({folder.path(), folder.path()}));
}

// The file's text once it holds a whole line; empty when that takes too long.
std::string firstLine(const std::string& file) {
    std::string text;
    const bool whole = QTest::qWaitFor(
        [&] {
            text = UITest::readFile(file);
            return text.ends_with('\n');
        },
        30000);
    return whole ? text : std::string();
}

// Waits until the process has ended and was reaped.
bool reaped(pid_t pid) {
    return QTest::qWaitFor([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 30000);
}

// The small messages shown, of any kind.
int smallMessagesShown() {
    QApplication::processEvents();
    int shown = 0;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        shown += window->objectName() == "smallMessage" && window->isVisible();
    }
    return shown;
}

// The opener ends as the desktop's does: at once, having handed the folder on; at once, saying
// that no program opens folders (xdg-open's status 3); or only when the file manager it became
// is closed. The second is told over the window; none is waited for or ended. An opener that
// fails after one that did not tells only its own failure: the earlier one told nothing.
TEST(FolderRevealer, TellsWhenTheOpenerCannotOpenTheFolder) {
    TestSupport::TemporaryFolder folder;
    TestSupport::TemporaryFolder scratch;
    const std::string release = scratch.file("release");
    QWidget window;
    window.show();
    const std::string noMethod =
        "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3";
    struct Case {
        const char* how;
        std::string then; // after the opener recorded its folder; ends by recording its id
        bool told;
    };
    const std::vector<Case> cases = {
        {"it opens the folder", "echo $$ >> \"$RECORD\"", false},
        {"no program opens folders", "echo $$ >> \"$RECORD\"\n" + noMethod, true},
        {"it is the file manager until it is closed",
         "while [ ! -e '" + release + "' ]; do sleep 0.1; done\necho $$ >> \"$RECORD\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        {
            const Opener opener("RECORD='" + scratch.file("record") + "'\n" + c.then);
            FolderRevealer::open(folder.path(), &window);
            EXPECT_EQ(opener.opened(1), lines({folder.path()}));
        }
        if (c.then.find(release) != std::string::npos) {
            // Still running, and open() long returned: it goes on until the user closes it.
            EXPECT_FALSE(std::filesystem::exists(scratch.file("record")));
            std::ofstream(release) << "closed";
        }
        const std::string ended = firstLine(scratch.file("record"));
        ASSERT_FALSE(ended.empty()) << "the opener was ended";
        ASSERT_TRUE(reaped(std::stoi(ended)));
        std::filesystem::remove(scratch.file("record"));
        if (c.told) {
            EXPECT_EQ(UITest::takeSmallMessage(&window), FolderRevealer::failure(folder.path()));
            continue;
        }
        // An opener that fails next is the only one told.
        const Opener failing(noMethod);
        FolderRevealer::open(folder.path(), &window);
        EXPECT_EQ(UITest::takeSmallMessage(&window), FolderRevealer::failure(folder.path()));
        EXPECT_EQ(smallMessagesShown(), 0);
    }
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
