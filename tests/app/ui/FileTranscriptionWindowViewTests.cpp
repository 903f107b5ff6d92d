#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/ElidedLabel.h"
#include "app/ui/FileTranscriptionWindowView.h"
#include "app/ui/WindowParts.h"
#include "tests/app/ui/WindowTestSupport.h"
#include "tests/support/TemporaryFolder.h"

using namespace Sayloft;
using UITest::FileSessionDouble;

namespace {

// The "Transcribe" window as the host makes it, with a file transcription in the store or none.
class FileWindow
    : public UITest::ShownWindow<FileTranscriptionWindowView, FileTranscriptionSession> {
public:
    explicit FileWindow(std::shared_ptr<FileSessionDouble> session = nullptr,
                        QSize size = {460, 320}) {
        // The session goes into the store before the view is opened, so the window starts out on
        // it; a null session gives the window its empty state.
        store.setActiveFileTranscription(session);
        open({}, {QStringLiteral("Transcribe"), size, true}, &SLStore::activeFileTranscription);
    }
};

std::shared_ptr<FileSessionDouble> fileSession(const std::string& name = "interview.m4a") {
    return std::make_shared<FileSessionDouble>("/home/user/Music/" + name, WhisperModel::small,
                                               false);
}

// The ends a session comes to, as the session sets its fields.
void fail(FileSessionDouble& session, const QString& failure) {
    // setInProgress(false) comes last here and in the two helpers below: a view that reacts to the
    // end of the run then finds the failure, transcript and status already in place.
    session.setFailure(failure);
    session.setStatusMessage("Transcription failed");
    session.setInProgress(false);
}
// The optional path decides the status as well: without one it reads "Copied to clipboard", with
// one "Copied to clipboard and saved".
void transcribe(FileSessionDouble& session, const QString& text,
                const std::optional<std::filesystem::path>& saved = std::nullopt) {
    session.setFinalTranscript(text);
    session.setSavedFileURL(saved);
    session.setStatusMessage(saved ? "Copied to clipboard and saved" : "Copied to clipboard");
    session.setInProgress(false);
}
// Sets neither a failure nor a transcript, so the view has to tell this end from the other two by
// their absence.
void findNothing(FileSessionDouble& session) {
    session.setStatusMessage("No speech detected");
    session.setInProgress(false);
}

TEST(FileTranscriptionWindow, BodyAndButtonsFollowTheSessionState) {
    // Only a value for the session's field: this test writes no file there, so the reveal button
    // is expected from the path alone.
    const std::filesystem::path saved = "/home/user/Documents/Sayloft/Transcript 1.txt";
    struct Case {
        std::string name;
        std::function<void(FileSessionDouble&)> end;
        const char* body;
        std::vector<const char*> buttons;
    };
    // The expected buttons build up with the state: none while running, Close once ended, Save As
    // with a transcript, and reveal only when that transcript also has a saved path.
    const std::vector<Case> cases = {
        {"running",
         [](FileSessionDouble& s) { s.setStatusMessage("Transcribing…"); },
         "progressBody",
         {}},
        {"failed",
         [](FileSessionDouble& s) { fail(s, "The file could not be decoded."); },
         "failureBody",
         {"closeButton"}},
        {"transcribed",
         [](FileSessionDouble& s) { transcribe(s, "hello"); },
         "transcriptBody",
         {"saveAs", "closeButton"}},
        {"transcribed and saved",
         [&](FileSessionDouble& s) { transcribe(s, "hello", saved); },
         "transcriptBody",
         {"reveal", "saveAs", "closeButton"}},
        {"no speech", findNothing, "statusBody", {"closeButton"}},
    };
    // The full lists are walked for every case, so a body or button that wrongly stays visible
    // fails as surely as a missing one.
    const std::vector<const char*> bodies = {"progressBody", "failureBody", "transcriptBody",
                                             "statusBody"};
    const std::vector<const char*> allButtons = {"reveal", "saveAs", "closeButton"};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto session = fileSession();
        // The window opens on the session while it still runs and the case is applied afterwards,
        // so the switch between bodies is tested, not just the first layout.
        FileWindow window(session);
        test.end(*session);
        QApplication::processEvents();
        for (const char* body : bodies) {
            // One side is made a std::string so that the names are compared by their characters;
            // two const char pointers would compare addresses. The string_view in the search below
            // serves the same end.
            EXPECT_EQ(window.shows(body), body == std::string(test.body)) << body;
        }
        for (const char* button : allButtons) {
            const bool expected = std::find(test.buttons.begin(), test.buttons.end(),
                                            std::string_view(button)) != test.buttons.end();
            EXPECT_EQ(window.shows(button), expected) << button;
        }
        // fullText() is compared because the visible text may be shortened to fit the width.
        EXPECT_EQ(window.child<ElidedLabel>("status")->fullText(), session->statusMessage());
        // Only the last part of the session's path is expected: "/home/user/Music/interview.m4a"
        // shows as "interview.m4a".
        EXPECT_EQ(window.child<ElidedLabel>("fileName")->fullText(), "interview.m4a");
    }
}

TEST(FileTranscriptionWindow, BodiesShowTheirTextsSelectable) {
    const auto running = fileSession();
    FileWindow progress(running);
    // The text before the test has set a status of its own.
    EXPECT_EQ(progress.child<WindowParts::WrappedLabel>("progressStatus")->text(),
              QStringLiteral("Preparing…"));
    running->setStatusMessage("Transcribing interview.m4a…");
    EXPECT_EQ(progress.child<WindowParts::WrappedLabel>("progressStatus")->text(),
              QStringLiteral("Transcribing interview.m4a…"));

    const auto failed = fileSession();
    FileWindow failure(failed);
    fail(*failed, "Decoder error: <unsupported> stream");
    auto* failureText = failure.child<QPlainTextEdit>("failureText");
    // The angle brackets are the point: read as rich text, "<unsupported>" would be taken for a
    // tag and vanish.
    EXPECT_EQ(failureText->toPlainText(), "Decoder error: <unsupported> stream");
    EXPECT_TRUE(failureText->textInteractionFlags() & Qt::TextSelectableByMouse);
    failureText->selectAll();
    // selectedText() puts U+2029 in place of line breaks, so this direct comparison works because
    // the message is a single line.
    EXPECT_EQ(failureText->textCursor().selectedText(), "Decoder error: <unsupported> stream");

    const auto done = fileSession();
    FileWindow transcript(done);
    transcribe(*done, "The whole interview, word for word.");
    auto* text = transcript.child<QPlainTextEdit>("transcript");
    EXPECT_EQ(text->toPlainText(), "The whole interview, word for word.");
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The panel around the transcript must keep a height from 140 to 280, both included, in a
    // window 320 high: readable for a short text, yet leaving room for the rest.
    const int height =
        transcript.child("transcriptBody")->findChild<WindowParts::Panel*>()->height();
    EXPECT_GE(height, 140);
    EXPECT_LE(height, 280);

    const auto silent = fileSession();
    FileWindow nothing(silent);
    findNothing(*silent);
    EXPECT_EQ(nothing.child<WindowParts::WrappedLabel>("bodyStatus")->text(), "No speech detected");
}

TEST(FileTranscriptionWindow, RevealAndSaveAsActOnTheTranscript) {
    TestSupport::TemporaryFolder folder;
    const std::filesystem::path saved = folder.path() / "Transcript 1.txt";
    const std::filesystem::path chosen = folder.path() / "mine.txt";
    const auto session = fileSession();
    FileWindow window(session);
    // The answer is set before the click on Save As, as the panel replies with whatever it holds
    // at that moment.
    window.savePanel.answer = chosen;
    transcribe(*session, "Words worth keeping.", saved);

    // x() is relative to a widget's parent, so these two checks give the order reveal, Save As,
    // Close only while the buttons share one.
    EXPECT_LT(window.child("reveal")->x(), window.child("saveAs")->x());
    EXPECT_LT(window.child("saveAs")->x(), window.child("closeButton")->x());
    window.click("reveal");
    EXPECT_EQ(window.shown, std::vector{saved});
    window.click("saveAs");
    // The suggestion is the plain "Transcript.txt", not the name of the copy already saved,
    // "Transcript 1.txt".
    EXPECT_EQ(window.savePanel.suggested, std::vector<QString>{"Transcript.txt"});
    EXPECT_EQ(UITest::readFile(chosen), "Words worth keeping.");

    // No answer stands for a cancelled panel. The suggestions grow from one to two, which proves
    // the panel was asked again, and the transcript stays on view.
    window.savePanel.answer = std::nullopt;
    window.click("saveAs");
    EXPECT_EQ(window.savePanel.suggested.size(), 2u) << "a cancelled panel shows nothing";
    EXPECT_TRUE(window.shows("transcriptBody"));
}

TEST(FileTranscriptionWindow, CloseOnlyOnceEndedClearingTheStoreFirst) {
    const auto session = fileSession();
    FileWindow window(session);
    // While the session runs, the shortcut must neither close the window nor take the session out
    // of the store.
    window.pressCtrlReturn();
    EXPECT_EQ(window.closes, 0);
    EXPECT_EQ(window.store.activeFileTranscription(), session);

    transcribe(*session, "done");
    window.pressCtrlReturn();
    EXPECT_EQ(window.closes, 1);
    EXPECT_EQ(window.sessionAtClose, nullptr) << "the store is cleared before onClose";
    EXPECT_EQ(window.store.activeFileTranscription(), nullptr);
    // Lets the view catch up with the cleared store before its empty state is checked.
    QApplication::processEvents();
    EXPECT_TRUE(window.shows("emptyView"));

    // Created after the first close, so that the clearing done there is not counted; the second
    // close raises closes from 1 to 2 and must leave this count at 0.
    QSignalSpy storeWrites(&window.store, &SLStore::activeFileTranscriptionChanged);
    window.click("closeButton");
    EXPECT_EQ(window.closes, 2);
    EXPECT_EQ(storeWrites.count(), 0) << "the empty view's Close only calls onClose";
}

TEST(FileTranscriptionWindow, LongNameAndStatusKeepBothEndsOnOneLine) {
    const std::string name =
        "2026-03-14 Quarterly planning meeting with the whole design and engineering group, "
        "second half, final cut.m4a";
    const auto session = fileSession(name);
    FileWindow window(session);
    const QString status = "Transcribing " + QString::fromStdString(name) + " with the small model";
    session->setStatusMessage(status);
    QApplication::processEvents();
    for (const auto& [label, full] :
         {std::pair{"fileName", QString::fromStdString(name)}, std::pair{"status", status}}) {
        SCOPED_TRACE(label);
        // Read through QLabel, text() gives the shortened string on display, whereas fullText()
        // would give the whole one.
        const QString shown = window.child<QLabel>(label)->text();
        EXPECT_TRUE(shown.contains(QStringLiteral("…")));
        // The first and last six characters must survive, so the ellipsis has to fall between
        // them: the file name keeps "2026-0" and "ut.m4a", the status "Transc" and " model".
        EXPECT_TRUE(shown.startsWith(full.left(6)));
        EXPECT_TRUE(shown.endsWith(full.right(6)));
        EXPECT_FALSE(shown.contains('\n'));
        EXPECT_TRUE(window.shows(label));
    }
    EXPECT_EQ(window.view->width(), 460);
}

TEST(FileTranscriptionWindow, TextsShowLiterallyAndNeverWidenTheWindow) {
    for (const QString& text : UITest::literalTexts()) {
        SCOPED_TRACE(text.left(30).toStdString());
        // The first 300 characters also go into the file name, so the odd text reaches the header
        // as well as the body.
        const auto failed = fileSession(text.left(300).toStdString());
        FileWindow failure(failed);
        fail(*failed, text);
        const auto done = fileSession();
        FileWindow transcript(done);
        transcribe(*done, text);
        QApplication::processEvents();
        EXPECT_EQ(failure.child<QPlainTextEdit>("failureText")->toPlainText(), text);
        EXPECT_EQ(transcript.child<QPlainTextEdit>("transcript")->toPlainText(), text);
        for (const FileWindow* window : {&failure, &transcript}) {
            EXPECT_EQ(window->view->width(), 460);
            // The current width alone is not enough: a minimum hint above 460 would mean that the
            // content asks for a wider window.
            EXPECT_LE(window->view->minimumSizeHint().width(), 460);
            EXPECT_TRUE(window->shows("closeButton"));
        }
    }
}

// Every state at the window's size and at the live window's, for a person to look at.
TEST(FileTranscriptionWindow, Screenshots) {
    const QString text = QStringLiteral(
        "Welcome back to the show. Today we talk about the small tools that make a working day "
        "easier: the ones that sit quietly in the corner of the screen and do one thing well. "
        "Our guest has built a few of them and has opinions about all of the others.");
    struct State {
        std::string name;
        std::string file;
        std::function<void(FileSessionDouble&)> setup;
    };
    // Some setups capture the text above by reference, so it has to be declared before this list
    // and outlive it.
    const std::vector<State> states = {
        {"running", "podcast-episode-12.mp3",
         [](FileSessionDouble& s) { s.setStatusMessage("Transcribing podcast-episode-12.mp3…"); }},
        {"transcript", "podcast-episode-12.mp3",
         [&](FileSessionDouble& s) {
             transcribe(s, text, "/home/user/Documents/Sayloft/Transcript 2026-01-01.txt");
         }},
        {"failure", "broken.wav",
         [](FileSessionDouble& s) {
             fail(s, "The operation couldn't be completed. The audio file could not be decoded: "
                     "the stream holds no audio track that this computer can read.");
         }},
        {"no-speech", "silence.wav", findNothing},
        {"long-name",
         "2026-03-14 Quarterly planning meeting with the whole design and engineering group, "
         "second half, final cut.m4a",
         [](FileSessionDouble& s) {
             s.setStatusMessage("Transcribing 2026-03-14 Quarterly planning meeting with the "
                                "whole design and engineering group, second half, final cut.m4a…");
         }},
    };
    for (const QSize size : {QSize(460, 320), QSize(460, 360)}) {
        // The height keeps the two rounds apart: the first state gives "file-window-running-320"
        // and then "file-window-running-360".
        const std::string suffix = "-" + std::to_string(size.height());
        for (const State& state : states) {
            SCOPED_TRACE(state.name + suffix);
            const auto session = fileSession(state.file);
            FileWindow window(session, size);
            state.setup(*session);
            QApplication::processEvents();
            // Checked after the state is applied, so content that pushes the window beyond the
            // requested size fails here as well as showing in the picture.
            EXPECT_EQ(window.view->size(), size);
            EXPECT_TRUE(window.shows("status"));
            UITest::screenshot(*window.view, "file-window-" + state.name + suffix);
        }
        // The empty window has no session to set up, so it stands outside the list and is taken
        // once for each size.
        FileWindow empty(nullptr, size);
        EXPECT_TRUE(empty.shows("closeButton"));
        UITest::screenshot(*empty.view, "file-window-empty" + suffix);
    }
}

} // namespace
