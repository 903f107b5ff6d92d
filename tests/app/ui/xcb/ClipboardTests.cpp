// The desktop's clipboard for real: finished transcripts delivered to it, copied again from the
// window that shows them, or replaced by another program's copy, and what a quit then writes.
// The windows are those the program shows, on an X display of the test's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/sessions/BackgroundWork.h"
#include "app/sessions/TranscriptSaver.h"
#include "app/ui/AppWindow.h"
#include "app/ui/ClipboardPasteboard.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/FileTranscriptionWindowView.h"
#include "app/ui/LiveRecordingWindowView.h"
#include "app/ui/QuitGuard.h"
#include "app/ui/SLStore.h"
#include "tests/app/ui/UITestSupport.h"
#include "tests/app/ui/WindowTestSupport.h"
#include "tests/app/ui/xcb/XDisplay.h"
#include "tests/support/TemporaryFolder.h"

using namespace Sayloft;
namespace fs = std::filesystem;

namespace {

// A live session whose running transcript the test writes.
class SpokenSession : public LiveTranscriptionSession {
public:
    using LiveTranscriptionSession::LiveTranscriptionSession;
    using LiveTranscriptionSession::setLiveTranscript;
};

// Hears the same words in every file.
class FixedTranscriber : public Transcriber {
public:
    explicit FixedTranscriber(std::string words) : words_(std::move(words)) {}
    std::string transcribe(const fs::path&, const std::optional<std::string>&, double,
                           std::stop_token) override {
        return words_;
    }

private:
    const std::string words_;
};

enum class Kind { recording, transcribe };

class Clipboard : public ::testing::Test {
protected:
    ~Clipboard() override { BackgroundWork::shared().waitUntilIdle(); }

    // Runs the event loop after a quit was asked for; true when the loop ended by that quit (a
    // watchdog ends it otherwise).
    bool quits() {
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        watchdog.start(20000);
        return QApplication::exec() == 0;
    }

    // A session of the kind that finished with `words` (spoken with a blank before them, as the
    // engine gives them), the store's, shown in its window as the program shows it.
    std::unique_ptr<AppWindow> finished(Kind kind, const std::string& words) {
        const QString text = QString::fromStdString(words);
        if (kind == Kind::recording) {
            auto session = std::make_shared<SpokenSession>(
                LiveCaptureConfig{}, RecordingMode::live,
                LiveTranscriptionSession::Services{.pasteboard = clipboard});
            session->setLiveTranscript(u' ' + text);
            session->stop([](std::exception_ptr) {});
            EXPECT_TRUE(QTest::qWaitFor([&] { return session->didFinish(); }));
            store.setActiveSession(session);
        } else {
            auto session = std::make_shared<FileTranscriptionSession>(
                fs::path("/nonexistent/Talk.m4a"), WhisperModel::base, false,
                FileTranscriptionSession::Services{std::make_shared<FixedTranscriber>(words),
                                                   clipboard});
            session->run();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !session->inProgress(); }));
            store.setActiveFileTranscription(session);
        }
        std::unique_ptr<QWidget> view;
        if (kind == Kind::recording)
            view = std::make_unique<LiveRecordingWindowView>(store,
                                                             LiveRecordingWindowView::Actions{});
        else
            view = std::make_unique<FileTranscriptionWindowView>(
                store, FileTranscriptionWindowView::Actions{});
        auto window = std::make_unique<AppWindow>(
            std::move(view), kind == Kind::recording
                                 ? AppWindow::Style{"Recording", QSize(460, 360), true}
                                 : AppWindow::Style{"Transcribe", QSize(460, 320), true});
        window->present();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    static QString status(const AppWindow& window) {
        return window.findChild<ElidedLabel*>("status")->fullText();
    }
    static QPlainTextEdit& transcript(const AppWindow& window) {
        return *window.findChild<QPlainTextEdit*>("transcript");
    }
    // Waits until the clipboard holds the words, or no longer does.
    bool clipboardHolds(const std::string& words, bool held) const {
        return QTest::qWaitFor(
            [&] { return clipboard->holds(QString::fromStdString(words)) == held; });
    }

    SLStore store;
    std::shared_ptr<ClipboardPasteboard> clipboard = std::make_shared<ClipboardPasteboard>();
    QuitGuard guard{
        store,
        [](LiveTranscriptionSession& session, LiveTranscriptionSession::Completion done) {
            session.stop(std::move(done));
        },
        clipboard};
};

// A finished transcript whose window text the user copied whole again, after another program's
// copy had taken the clipboard, is on the clipboard alone: the quit writes it, also once its
// window was closed. A part of it copied is not the transcript, nor is another program's copy:
// the quit writes nothing then.
TEST_F(Clipboard, ATranscriptCopiedWholeAgainIsWrittenAtTheQuit) {
    enum class Copy { keys, menu, part, none };
    struct Case {
        std::string what;
        Kind kind;
        Copy copy;
        bool closeFirst;
        bool written;
    };
    const std::vector<Case> cases = {
        {"Recording, Ctrl+A and Ctrl+C", Kind::recording, Copy::keys, false, true},
        {"Recording, Select All and Copy", Kind::recording, Copy::menu, false, true},
        {"Recording, a part", Kind::recording, Copy::part, false, false},
        {"Transcribe, Ctrl+A and Ctrl+C, window closed", Kind::transcribe, Copy::keys, true, true},
        {"Transcribe, Select All and Copy", Kind::transcribe, Copy::menu, false, true},
        {"Transcribe, a part", Kind::transcribe, Copy::part, false, false},
        {"another program's copy last", Kind::recording, Copy::none, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string words = "finished words of " + c.what;
        auto window = finished(c.kind, words);
        ASSERT_TRUE(clipboardHolds(words, true));
        EXPECT_EQ(status(*window), "Copied to clipboard");

        const XcbTest::OtherProgram other;
        ASSERT_TRUE(clipboardHolds(words, false));
        EXPECT_EQ(status(*window), "");
        QPlainTextEdit& field = transcript(*window);
        QTest::mouseClick(field.viewport(), Qt::LeftButton);
        switch (c.copy) {
        case Copy::keys:
            QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(&field, Qt::Key_C, Qt::ControlModifier);
            break;
        case Copy::menu:
            // The field's own context menu, as a right click opens it, before and after.
            for (const char* action : {"select-all", "edit-copy"}) {
                const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
                auto* item = menu->findChild<QAction*>(action);
                ASSERT_TRUE(item && item->isEnabled()) << action;
                item->trigger();
            }
            break;
        case Copy::part: {
            QTextCursor cursor(field.document());
            cursor.movePosition(QTextCursor::NextWord, QTextCursor::KeepAnchor, 2);
            field.setTextCursor(cursor);
            field.copy();
            break;
        }
        case Copy::none:
            break;
        }
        const bool whole = c.copy == Copy::keys || c.copy == Copy::menu;
        EXPECT_TRUE(clipboardHolds(words, whole));
        EXPECT_EQ(status(*window), whole ? "Copied to clipboard" : "");
        if (c.closeFirst) {
            QTest::mouseClick(window->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
            window.reset();
        }
        const auto before = UITest::transcripts();
        EXPECT_TRUE(quits());
        const auto after = UITest::transcripts();
        const auto kept = SLStore().takeTranscriptSavedAtQuit(QuitTranscript::clipboard);
        if (c.written) {
            ASSERT_EQ(after.size(), before.size() + 1);
            ASSERT_TRUE(kept);
            EXPECT_EQ(TestSupport::contents(*kept), words);
        } else {
            EXPECT_EQ(after.size(), before.size());
            EXPECT_FALSE(kept);
        }
        window.reset();
        store.setActiveSession(nullptr);
        store.setActiveFileTranscription(nullptr);
    }
}

// Another program's copy of the very text of a delivered transcript is that program's, not the
// transcript: the clipboard no longer holds it, and the quit writes nothing.
TEST_F(Clipboard, AnotherProgramsCopyOfTheSameTextIsNotTheTranscript) {
    const std::string words = "words another program copies too";
    const auto window = finished(Kind::recording, words);
    ASSERT_TRUE(clipboardHolds(words, true));

    const XcbTest::OtherProgram other(words);
    EXPECT_TRUE(clipboardHolds(words, false));
    EXPECT_EQ(status(*window), "");
    // What the other program gives whoever asks.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), words);
    const auto before = UITest::transcripts();
    EXPECT_TRUE(quits());
    EXPECT_EQ(UITest::transcripts().size(), before.size());
    EXPECT_FALSE(SLStore().takeTranscriptSavedAtQuit(QuitTranscript::clipboard));
    store.setActiveSession(nullptr);
}

// "Copied to clipboard" stands while the clipboard holds the window's transcript: a later
// result of the program's takes it from the earlier window, another program's copy from both.
TEST_F(Clipboard, CopiedToClipboardStandsWhileTheClipboardHoldsTheTranscript) {
    const auto recording = finished(Kind::recording, "spoken first");
    EXPECT_EQ(status(*recording), "Copied to clipboard");
    const auto transcribed = finished(Kind::transcribe, "transcribed later");
    EXPECT_EQ(status(*transcribed), "Copied to clipboard");
    EXPECT_EQ(status(*recording), "");
    UITest::screenshot(*recording, "clipboard-recording-after-a-later-result");
    UITest::screenshot(*transcribed, "clipboard-transcribe-holding-it");

    const XcbTest::OtherProgram other;
    ASSERT_TRUE(clipboardHolds("transcribed later", false));
    EXPECT_EQ(status(*transcribed), "");
    EXPECT_EQ(status(*recording), "");
    UITest::screenshot(*transcribed, "clipboard-transcribe-after-another-copy");
    const auto before = UITest::transcripts();
    EXPECT_TRUE(quits());
    EXPECT_EQ(UITest::transcripts().size(), before.size());
    store.setActiveSession(nullptr);
    store.setActiveFileTranscription(nullptr);
}

} // namespace
