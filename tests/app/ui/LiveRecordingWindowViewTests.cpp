/*
 * Exercises the recording window from the session's side and the user's: a test sets properties on
 * a session double, or clicks and ticks, then reads the labels, buttons and clock the view shows.
 * A helper window hosts the view and keeps each stop's completion, so a stop stays under way until
 * the test ends it with success or an error. A few tests use real sessions on a private sound
 * server instead, with a second recorder there to tell how much sound has passed. The last test
 * takes a picture of each state at two sizes.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/capture/AudioRecorder.h"
#include "app/capture/SystemAudioCoordinator.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/LiveRecordingWindowView.h"
#include "app/ui/WindowParts.h"
#include "tests/app/capture/CaptureTestSupport.h"
#include "tests/app/ui/WindowTestSupport.h"
#include "tests/support/TemporaryFolder.h"

using namespace Sayloft;
using UITest::LiveSessionDouble;

namespace {

// The "Recording" window as the host makes it, with a session in the store or none; Stop goes to
// the test, which ends it with `finishStop`.
class LiveWindow : public UITest::ShownWindow<LiveRecordingWindowView, LiveTranscriptionSession> {
public:
    // The session goes into the store before the view is opened, so the view finds it at
    // construction. Without one, the window opens on its empty view.
    explicit LiveWindow(std::shared_ptr<LiveSessionDouble> session = nullptr,
                        QSize size = {460, 360}) {
        store.setActiveSession(session);
        LiveRecordingWindowView::Actions actions;
        actions.onTranscribeFile = [this](const std::filesystem::path& file) {
            transcribed.push_back(file);
        };
        // The completion is kept instead of called, which leaves the view in its stopping state
        // until finishStop.
        actions.stopSession = [this](LiveTranscriptionSession&,
                                     LiveTranscriptionSession::Completion done) {
            stops.push_back(std::move(done));
        };
        // Counts the question and answers with the flag as it stands at that moment, so a test can
        // refuse first and agree later in the same window.
        actions.confirmDiscard = [this] {
            ++discardQuestions;
            return agreeToDiscard;
        };
        open(std::move(actions), {QStringLiteral("Recording"), size, true},
             &SLStore::activeSession);
    }

    // Reads what a label means to say rather than what fits: an elided label holds a shortened
    // text on screen, so its full text is asked for first. The plain label is the last resort and
    // is used unchecked, so the name has to belong to a label that exists.
    QString text(const char* name) const {
        if (auto* label = child<ElidedLabel>(name)) {
            return label->fullText();
        }
        if (auto* label = child<WindowParts::WrappedLabel>(name)) {
            return label->text();
        }
        return child<QLabel>(name)->text();
    }
    // Fires the timer's signal directly, so a minute of clock passes without waiting. For a
    // session with no clock of its own each call counts as one second, 61 calls making 01:01.
    void tick(int times) const {
        auto* ticker = child<QTimer>("ticker");
        for (int tick = 0; tick < times; ++tick) {
            QMetaObject::invokeMethod(ticker, "timeout");
        }
    }
    // Ends the latest stop, with success when the error is null. The completion is taken out of
    // the list before it is called, so the list holds only stops still pending: after a failed
    // stop and a retry its size is 1, not 2.
    void finishStop(std::exception_ptr error = nullptr) {
        ASSERT_FALSE(stops.empty());
        auto done = std::move(stops.back());
        stops.pop_back();
        done(error);
    }

    // Files handed over by Transcribe Now, in order.
    std::vector<std::filesystem::path> transcribed;
    std::vector<LiveTranscriptionSession::Completion> stops;
    int discardQuestions = 0;
    // The answer to the discard question; the default refuses, so a recording is kept unless a
    // test says otherwise.
    bool agreeToDiscard = false;
};

// Makes a session that has not been started: its state is whatever the test sets, and no sound
// server is needed.
std::shared_ptr<LiveSessionDouble> liveSession(RecordingMode mode = RecordingMode::live,
                                               LiveAudioSource source = Microphone{}) {
    return std::make_shared<LiveSessionDouble>(LiveCaptureConfig{source}, mode);
}

// The source decides the name and the mode decides the rest: a live session stops with "Stop &
// Save" and carries no tag, while a record-only one is tagged and stops with plain "Stop". Each
// case is a running session, so Close and the banner must be absent.
TEST(LiveRecordingWindow, HeaderNamesTheSourceTheModeAndTheStopButton) {
    struct Case {
        LiveAudioSource source;
        RecordingMode mode;
        QString name;
        bool recordTag;
        QString stop;
    };
    const std::vector<Case> cases = {
        {Microphone{}, RecordingMode::live, "Microphone", false, "Stop & Save"},
        {Microphone{}, RecordingMode::recordOnly, "Microphone", true, "Stop"},
        {AppAudioSource{"org.mozilla.firefox", "Firefox"}, RecordingMode::recordOnly, "Firefox",
         true, "Stop"},
        {AppAudioSource::allApps(), RecordingMode::live, "All Apps", false, "Stop & Save"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name.toStdString() + (test.recordTag ? " record" : " live"));
        LiveWindow window(liveSession(test.mode, test.source));
        EXPECT_EQ(window.text("sourceName"), test.name);
        EXPECT_EQ(window.shows("modeTag"), test.recordTag);
        if (test.recordTag) {
            EXPECT_EQ(window.text("modeTag"), QString::fromUtf8("\u00B7 Record"));
        }
        // "&&" shows one "&" on a button.
        EXPECT_EQ(window.child<QPushButton>("stopButton")->text().replace("&&", "&"), test.stop);
        EXPECT_TRUE(window.shows("stopButton"));
        EXPECT_FALSE(window.shows("closeButton"));
        EXPECT_FALSE(window.shows("banner"));
    }
}

// Minutes are not carried into hours and may grow past two digits: 3599 seconds are 59 minutes and
// 59 seconds, and 6000 are 100 minutes, shown as 100:00.
TEST(LiveRecordingWindow, ElapsedTimeIsMinutesAndSecondsWithoutHours) {
    const std::vector<std::pair<int, QString>> cases = {
        {0, "00:00"}, {59, "00:59"}, {60, "01:00"}, {3599, "59:59"}, {6000, "100:00"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(LiveRecordingWindowView::elapsedText(seconds), text) << seconds;
    }
}

// A session that never began capturing has no clock of its own: the window counts its ticks, and
// a hide and a show go on from there.
TEST(LiveRecordingWindow, ElapsedTimeCountsTicksGoesOnAfterAHideAndStopFreezesIt) {
    LiveWindow window(liveSession());
    auto* ticker = window.child<QTimer>("ticker");
    EXPECT_TRUE(ticker->isActive());
    EXPECT_EQ(ticker->interval(), 1000);
    EXPECT_EQ(window.text("elapsed"), "00:00");
    window.tick(61);
    EXPECT_EQ(window.text("elapsed"), "01:01");

    // Hiding stops the timer but must not lose the count, which is checked when the window is
    // shown again.
    window.host->hide();
    EXPECT_FALSE(ticker->isActive());
    window.host->show();
    EXPECT_TRUE(ticker->isActive());
    EXPECT_EQ(window.text("elapsed"), "01:01");
    // Goes on from the count before the hide: 61 and 5 ticks make 66 seconds, read below as 01:06.
    window.tick(5);

    window.click("stopButton");
    EXPECT_FALSE(ticker->isActive()) << "Stop freezes the time before the session has finished";
    EXPECT_EQ(window.text("elapsed"), "01:06");
    window.finishStop();
    EXPECT_FALSE(ticker->isActive());
}

TEST(LiveRecordingWindow, BannerShowsTheChunkErrorInAtMostThreeLines) {
    const auto session = liveSession();
    LiveWindow window(session);
    EXPECT_FALSE(window.shows("banner"));

    // The tags in the message have to appear as typed, since the text of an error is not markup.
    session->setChunkError(QStringLiteral("Whisper error: <b>model</b> failed"));
    EXPECT_TRUE(window.shows("banner"));
    EXPECT_EQ(window.text("bannerText"), "Whisper error: <b>model</b> failed");

    // 200 words of eight characters, spaces included, make 1600 characters, far more than three
    // lines of this window hold.
    QString longError;
    for (int word = 0; word < 200; ++word) {
        longError += QStringLiteral("failure ");
    }
    session->setChunkError(longError);
    // Lets the layout settle, as the visible lines and the height depend on the width the label
    // has been given.
    QApplication::processEvents();
    const QStringList lines = window.child<WindowParts::WrappedLabel>("bannerText")->visibleLines();
    EXPECT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.back().endsWith(QStringLiteral("…")));
    auto* bannerText = window.child<WindowParts::WrappedLabel>("bannerText");
    EXPECT_GE(bannerText->height(), 3 * bannerText->fontMetrics().lineSpacing())
        << "all three lines have their room";
    EXPECT_TRUE(window.shows("stopButton")) << "the banner leaves the bottom bar on screen";

    // An error taken back hides the banner again; it does not stay for the rest of the session.
    session->setChunkError(std::nullopt);
    EXPECT_FALSE(window.shows("banner"));
}

// Follows one session through its phases in the same window, so each step also checks that the
// view updates in place. The file is never created: the view only passes its path on.
TEST(LiveRecordingWindow, RecordOnlyBodyFollowsTheRecordingToItsEnd) {
    TestSupport::TemporaryFolder folder;
    const std::filesystem::path recording = folder.path() / "Recording 2026-01-01.wav";

    const auto session = liveSession(RecordingMode::recordOnly);
    LiveWindow window(session);
    EXPECT_TRUE(window.shows("recordBody"));
    // The body for the other mode is not built at all, which is more than being hidden.
    EXPECT_FALSE(window.child("liveBody"));
    EXPECT_EQ(window.text("audioStatus"), QStringLiteral("Recording…"));
    EXPECT_TRUE(window.shows("recordingNote"));
    EXPECT_EQ(window.text("recordingNote"),
              "Recording straight to disk. No transcription runs until you ask for it.");
    session->setStatusMessage("Recording from Microphone");
    EXPECT_EQ(window.text("audioStatus"), "Recording from Microphone");
    EXPECT_FALSE(window.shows("savedIcon"));
    EXPECT_FALSE(window.shows("failedIcon"));
    EXPECT_FALSE(window.shows("recordingActions"));

    // The file is set while the session still counts as running; the saved icon and the actions
    // are checked only after the finish, which comes last.
    session->setSavedAudioURL(recording);
    session->setStatusMessage("Saved recording");
    session->setDidFinish(true);
    EXPECT_TRUE(window.shows("savedIcon"));
    EXPECT_FALSE(window.shows("failedIcon"));
    EXPECT_FALSE(window.shows("recordingNote"));
    EXPECT_TRUE(window.shows("savedNote"));
    EXPECT_EQ(window.text("savedNote"),
              "Saved to disk. Transcribe it now or any time later from Transcribe File.");
    EXPECT_TRUE(window.shows("recordingActions"));
    EXPECT_FALSE(window.shows("transcriptActions"));
    EXPECT_TRUE(window.shows("closeButton"));
    EXPECT_FALSE(window.shows("stopButton"));

    // The buttons are looked up inside this group because the transcript actions use the name
    // showInFolder too.
    auto* actions = window.child("recordingActions");
    auto* transcribe = actions->findChild<QPushButton*>("transcribeNow");
    auto* show = actions->findChild<QPushButton*>("showInFolder");
    // Both have the same parent, so their x positions can be compared: Transcribe Now stands to
    // the left.
    EXPECT_LT(transcribe->x(), show->x());
    QTest::mouseClick(transcribe, Qt::LeftButton);
    QTest::mouseClick(show, Qt::LeftButton);
    EXPECT_EQ(window.transcribed, std::vector{recording});
    EXPECT_EQ(window.shown, std::vector{recording});
}

// A finished recording with no saved file is what the view takes for a failure: the message is
// only displayed, and it is the absent path that leaves out the note and the actions.
TEST(LiveRecordingWindow, RecordingThatWasNotSavedShowsTheWarningAndNoActions) {
    const auto session = liveSession(RecordingMode::recordOnly);
    LiveWindow window(session);
    session->setStatusMessage("Couldn't save recording");
    session->setDidFinish(true);
    EXPECT_TRUE(window.shows("failedIcon"));
    EXPECT_FALSE(window.shows("savedIcon"));
    EXPECT_FALSE(window.shows("savedNote"));
    EXPECT_FALSE(window.shows("recordingNote"));
    EXPECT_FALSE(window.shows("recordingActions"));
    EXPECT_EQ(window.text("audioStatus"), "Couldn't save recording");
}

// A recording whose save failed is offered for "Save As…" instead of the actions on a saved one,
// and Close asks before it throws the recording away.
TEST(LiveRecordingWindow, ARecordingThatCouldNotBeSavedIsOfferedForSaveAsAndCloseAsksFirst) {
    TestSupport::TemporaryFolder folder;
    for (const bool saveAs : {true, false}) {
        SCOPED_TRACE(saveAs ? "saved elsewhere" : "discarded");
        // Written anew in each round, as the first round saves the held recording elsewhere and
        // the second deletes it.
        const std::filesystem::path held = folder.write("held.wav", std::string(44, 'w'));
        const auto session = liveSession(RecordingMode::recordOnly);
        LiveWindow window(session);
        LiveTranscriptionSession::SavedRecording notSaved;
        notSaved.recording = held;
        // Told later as minutes and seconds: 65 becomes the "1:05" of the status after Save As.
        notSaved.duration = 65;
        notSaved.failure = "No space left on device";
        session->finishRecordOnly(notSaved);
        EXPECT_EQ(window.text("audioStatus"),
                  "Couldn't save the recording. No space left on device");
        EXPECT_TRUE(window.shows("failedIcon"));
        EXPECT_FALSE(window.shows("savedNote"));
        EXPECT_TRUE(window.shows("saveRecordingAs"));
        EXPECT_FALSE(window.shows("transcribeNow"));
        EXPECT_EQ(window.child<QPushButton>("saveRecordingAs")->text(), "Save As…");
        if (saveAs)
            UITest::screenshot(*window.view, "live-window-recording-not-saved");

        // The first Close meets a refusal. The window, the session and the held file must all
        // survive it, since this is the only copy of the recording.
        window.click("closeButton");
        EXPECT_EQ(window.discardQuestions, 1);
        EXPECT_EQ(window.closes, 0);
        EXPECT_EQ(window.store.activeSession(), session);
        EXPECT_TRUE(std::filesystem::exists(held));

        if (saveAs) {
            // The panel has no answer yet, which counts as a cancel and must leave the held file
            // in place.
            window.click("saveRecordingAs"); // cancelled
            EXPECT_TRUE(std::filesystem::exists(held));
            window.savePanel.answer = folder.path() / "mine.wav";
            window.click("saveRecordingAs");
            // One suggestion for each time the panel was opened, the cancelled time included.
            ASSERT_EQ(window.savePanel.suggested.size(), 2u);
            EXPECT_TRUE(window.savePanel.suggested[0].startsWith("Recording "));
            EXPECT_TRUE(window.savePanel.suggested[0].endsWith(".wav"));
            EXPECT_TRUE(std::filesystem::exists(folder.path() / "mine.wav"));
            EXPECT_EQ(window.text("audioStatus"), "Saved 1:05 to mine.wav");
            EXPECT_TRUE(window.shows("savedIcon"));
            EXPECT_TRUE(window.shows("transcribeNow"));
            EXPECT_FALSE(window.shows("saveRecordingAs"));
            window.click("closeButton");
            // Still the one question from before: once the recording is saved, Close has nothing
            // to lose and does not ask.
            EXPECT_EQ(window.discardQuestions, 1);
        } else {
            // With consent the second Close asks again, making two questions, and then removes the
            // held file.
            window.agreeToDiscard = true;
            window.click("closeButton");
            EXPECT_EQ(window.discardQuestions, 2);
            EXPECT_FALSE(std::filesystem::exists(held));
        }
        // Either way the window closes once in the round, as the refused Close did not count.
        EXPECT_EQ(window.closes, 1);
        EXPECT_FALSE(window.store.activeSession());
    }
}

TEST(LiveRecordingWindow, LiveBodyShowsListeningThenTheTranscriptScrolledToItsEnd) {
    const auto session = liveSession();
    LiveWindow window(session);
    auto* transcript = window.child<QPlainTextEdit>("transcript");
    EXPECT_TRUE(window.shows("liveBody"));
    EXPECT_EQ(transcript->toPlainText(), "");
    EXPECT_EQ(transcript->placeholderText(), QStringLiteral("Listening…"));
    EXPECT_TRUE(transcript->font().italic());
    EXPECT_TRUE(transcript->textInteractionFlags() & Qt::TextSelectableByMouse);

    // Grows the text by one chunk at a time, as a running session would, so the view has to follow
    // the end at each update. Each chunk ends in a space, which is trimmed before it is set.
    QString text;
    for (int chunk = 0; chunk < 80; ++chunk) {
        text += QStringLiteral("Chunk %1 says something worth keeping. ").arg(chunk);
        session->setLiveTranscript(text.trimmed());
    }
    QApplication::processEvents();
    EXPECT_EQ(transcript->toPlainText(), text.trimmed());
    EXPECT_FALSE(transcript->font().italic());
    QScrollBar* bar = transcript->verticalScrollBar();
    // Without a range to scroll, the check after this one would hold even for a view that never
    // scrolled.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_GE(window.child("liveBody")->findChild<WindowParts::Panel*>()->height(), 140);

    // A window showing a session that already has text starts at its top.
    LiveWindow again(session);
    // A second window on the same session, opened while the first still stands at its end.
    auto* shownAgain = again.child<QPlainTextEdit>("transcript");
    EXPECT_EQ(shownAgain->toPlainText(), text.trimmed());
    EXPECT_EQ(shownAgain->verticalScrollBar()->value(), 0);
}

// A finished live window without words says so in its status alone: the placeholder that told
// of listening is gone. Its note on all audio recorded in place of the application tells a
// stretch of under a second as it was.
TEST(LiveRecordingWindow, AFinishedWindowWithoutWordsShowsNoPlaceholder) {
    const auto session =
        liveSession(RecordingMode::live, AppAudioSource{"gone", "Gone Player", true});
    LiveWindow window(session);
    auto* transcript = window.child<QPlainTextEdit>("transcript");
    EXPECT_EQ(transcript->placeholderText(), QStringLiteral("Listening…"));

    // The stretch runs from 2.3 to 2.47 seconds, which is 0.17 of a second. Rounded down it would
    // read as no time at all, so the note says "under a second" and gives its start as 0:02.
    session->setSourceNote(
        LiveTranscriptionSession::allAudioNote({{2.3, 2.47}}, 4.2, "Gone Player"));
    session->setStatusMessage(QStringLiteral("No speech detected."));
    // The finish, not the message, is what takes the placeholder away: the transcript is empty
    // both before and after.
    session->setDidFinish(true);
    QApplication::processEvents();
    EXPECT_EQ(transcript->toPlainText(), "");
    EXPECT_EQ(transcript->placeholderText(), "");
    EXPECT_EQ(window.text("status"), "No speech detected.");
    EXPECT_TRUE(window.shows("banner"));
    EXPECT_EQ(window.text("bannerText"), "All audio was recorded for under a second at 0:02, "
                                         "while Gone Player was not running.");
    UITest::screenshot(*window.view, "live-window-finished-no-speech");
}

TEST(LiveRecordingWindow, TranscriptActionsOfferShowInFolderOnlyForASavedTranscript) {
    TestSupport::TemporaryFolder folder;
    const std::filesystem::path saved = folder.path() / "Transcript 2026.txt";
    const std::filesystem::path chosen = folder.path() / "chosen.txt";

    const auto session = liveSession();
    LiveWindow window(session);
    // Set early, because the save panel is asked only when Save As is clicked, further down.
    window.savePanel.answer = chosen;
    session->setLiveTranscript("hello there");
    session->setFinalTranscript("hello there");
    // Finished with a transcript but no file: the text can be saved, but there is nothing to show
    // in a folder yet.
    session->setDidFinish(true);
    EXPECT_TRUE(window.shows("transcriptActions"));
    EXPECT_FALSE(window.shows("showInFolder"));
    EXPECT_TRUE(window.shows("saveAs"));
    EXPECT_FALSE(window.shows("recordingActions"));

    // The path arrives after the finish, and the view has to add the button then.
    session->setSavedFileURL(saved);
    auto* show = window.child<QPushButton>("showInFolder");
    EXPECT_TRUE(window.shows("showInFolder"));
    EXPECT_LT(show->x(), window.child("saveAs")->x());
    QTest::mouseClick(show, Qt::LeftButton);
    EXPECT_EQ(window.shown, std::vector{saved});

    window.click("saveAs");
    // The suggestion is a plain name and not that of the file already saved.
    EXPECT_EQ(window.savePanel.suggested, std::vector<QString>{"Transcript.txt"});
    EXPECT_EQ(UITest::readFile(chosen), "hello there");
}

// Walks through one stop in the order a session goes: pressed, progress messages, finish,
// completion. The button is disabled from the press on, so there can be only one completion to
// wait for.
TEST(LiveRecordingWindow, StopShowsSavingUntilTheSessionReturnsThenClose) {
    const auto session = liveSession();
    LiveWindow window(session);
    EXPECT_FALSE(window.shows("spinner"));

    window.click("stopButton");
    EXPECT_TRUE(window.view->isStopping());
    EXPECT_EQ(window.stops.size(), 1u);
    EXPECT_TRUE(window.shows("spinner"));
    // The view's own text, which stands only until the session reports something itself, as in the
    // next step.
    EXPECT_EQ(window.text("status"), QStringLiteral("Saving…"));
    EXPECT_FALSE(window.child<QPushButton>("stopButton")->isEnabled());
    session->setStatusMessage("Finishing 2 chunks");
    EXPECT_EQ(window.text("status"), "Finishing 2 chunks");

    window.click("stopButton");
    EXPECT_EQ(window.stops.size(), 1u) << "a second press while stopping does nothing";

    session->setStatusMessage("Copied to clipboard");
    session->setFinalTranscript("");
    // The session finishes before its completion is called; only after both are the stopping flag
    // and the spinner checked.
    session->setDidFinish(true);
    window.finishStop();
    EXPECT_FALSE(window.view->isStopping());
    EXPECT_FALSE(window.shows("spinner"));
    EXPECT_EQ(window.text("status"), "Copied to clipboard");
    EXPECT_FALSE(window.shows("stopButton"));
    EXPECT_TRUE(window.shows("closeButton"));
    EXPECT_EQ(window.text("sourceName"), "Microphone") << "the header stays";

    window.click("closeButton");
    EXPECT_EQ(window.closes, 1);
    EXPECT_EQ(window.sessionAtClose, nullptr) << "the store is cleared before onClose";
    EXPECT_EQ(window.store.activeSession(), nullptr);
    // The view for a window without a session replaces the content only when posted events run, so
    // it is looked for after them.
    QApplication::processEvents();
    EXPECT_TRUE(window.shows("emptyView"));
}

TEST(LiveRecordingWindow, FailedStopReportsTheErrorAndLetsTheUserRetry) {
    // 300 "é" written as e and a combining accent: 200 characters are 400 code units.
    QString description;
    // Makes 300 characters of two code units each, 600 units in all, so that a limit counted in
    // units would cut at a different place from one counted in characters.
    for (int character = 0; character < 300; ++character) {
        description += QStringLiteral("e\u0301");
    }
    const auto session = liveSession();
    LiveWindow window(session);
    window.tick(3);
    window.click("stopButton");
    window.finishStop(std::make_exception_ptr(std::runtime_error(description.toStdString())));

    // QString::left counts code units, so 400 of them are the 200 whole characters that the view
    // keeps, with no accent parted from its letter.
    const QString expected = "Couldn't finish recording: " + description.left(400);
    EXPECT_EQ(session->statusMessage(), expected);
    EXPECT_EQ(session->chunkError(), expected);
    EXPECT_TRUE(window.shows("banner"));
    EXPECT_EQ(window.text("bannerText"), expected);
    EXPECT_EQ(window.text("status"), expected);
    EXPECT_FALSE(window.view->isStopping());
    EXPECT_TRUE(window.child<QPushButton>("stopButton")->isEnabled());
    // The clock keeps the three ticks from before the stop; a failed stop does not set it going
    // again.
    EXPECT_FALSE(window.child<QTimer>("ticker")->isActive()) << "the timer stays stopped";
    EXPECT_EQ(window.text("elapsed"), "00:03");

    window.click("stopButton");
    // The first completion was taken out by finishStop, so the one in the list belongs to the
    // second press.
    EXPECT_EQ(window.stops.size(), 1u) << "Stop can be pressed again";
}

// The same shortcut serves whichever main button is in place. While a stop is under way that
// button is disabled, so the second press must neither stop again nor close.
TEST(LiveRecordingWindow, CtrlReturnPressesStopThenNothingWhileStoppingThenClose) {
    const auto session = liveSession();
    LiveWindow window(session);
    window.pressCtrlReturn();
    EXPECT_EQ(window.stops.size(), 1u);
    window.pressCtrlReturn();
    EXPECT_EQ(window.stops.size(), 1u);
    EXPECT_EQ(window.closes, 0);

    // Once the session has finished and its stop has returned, the main button is Close, which the
    // next press reaches.
    session->setDidFinish(true);
    window.finishStop();
    window.pressCtrlReturn();
    EXPECT_EQ(window.closes, 1);
    EXPECT_EQ(window.store.activeSession(), nullptr);
}

// With no session there is nothing to clear, so closing must not write to the store, where a write
// would be announced to its other users.
TEST(LiveRecordingWindow, EmptyViewCloseOnlyCallsOnClose) {
    LiveWindow window;
    EXPECT_TRUE(window.shows("emptyView"));
    EXPECT_FALSE(window.child("content"));
    QSignalSpy storeWrites(&window.store, &SLStore::activeSessionChanged);
    window.pressCtrlReturn();
    window.click("closeButton");
    // One close from the shortcut and one from the click: the test's window only counts them and
    // stays open between the two.
    EXPECT_EQ(window.closes, 2);
    EXPECT_EQ(storeWrites.count(), 0);
}

// The view follows the store and not just the session it was built with. The new session brings
// its own body, and its clock starts from zero.
TEST(LiveRecordingWindow, ASessionPlacedInTheStoreReplacesTheEmptyView) {
    LiveWindow window;
    const auto session = liveSession(RecordingMode::recordOnly);
    window.store.setActiveSession(session);
    QApplication::processEvents();
    EXPECT_FALSE(window.shows("emptyView"));
    EXPECT_TRUE(window.shows("recordBody"));
    EXPECT_TRUE(window.child<QTimer>("ticker")->isActive());
    EXPECT_EQ(window.text("elapsed"), "00:00");
}

// The same text goes to the transcript, the banner and the status at once, the three places where
// text from outside could be taken for markup or push the window wider.
TEST(LiveRecordingWindow, TextsShowLiterallyAndNeverWidenTheWindow) {
    for (const QString& text : UITest::literalTexts()) {
        SCOPED_TRACE(text.left(30).toStdString());
        const auto session = liveSession();
        LiveWindow window(session);
        session->setLiveTranscript(text);
        session->setChunkError(text);
        session->setStatusMessage(text);
        QApplication::processEvents();
        EXPECT_EQ(window.child<QPlainTextEdit>("transcript")->toPlainText(), text);
        EXPECT_EQ(window.text("bannerText"), text);
        // A minimum above the window's 460 would make the layout force it wider, so the limit is
        // checked as well as the actual width.
        EXPECT_LE(window.view->minimumSizeHint().width(), 460);
        EXPECT_EQ(window.view->width(), 460);
        EXPECT_TRUE(window.shows("stopButton"));
    }
}

// Every text the user reads reaches a screen reader whole: the banner, the notes under a
// record-only status (static text named by all of their text), and a status line cut short on
// screen.
TEST(LiveRecordingWindow, EveryTextTheUserReadsHasAnAccessibleName) {
    const auto session = liveSession(RecordingMode::recordOnly);
    // Narrower than the usual window, so that the long status below does not fit its line.
    LiveWindow window(session, {300, 360});
    // Returns the role and the name together. A missing interface is recorded as a failure and
    // answered with an empty pair, so the comparison fails too instead of reading through null.
    const auto readOut = [&](const char* name) {
        QAccessibleInterface* text = QAccessible::queryAccessibleInterface(window.child(name));
        EXPECT_TRUE(text) << name;
        return text ? std::pair(text->role(), text->text(QAccessible::Name))
                    : std::pair(QAccessible::NoRole, QString());
    };
    const QString ended = QStringLiteral("The sound server stopped; the recording ends at 0:03.");
    session->setChunkError(ended);
    EXPECT_EQ(readOut("bannerText"), std::pair(QAccessible::StaticText, ended));
    EXPECT_EQ(readOut("recordingNote"),
              std::pair(QAccessible::StaticText,
                        QStringLiteral("Recording straight to disk. No transcription runs until "
                                       "you ask for it.")));
    const QString status = QStringLiteral("Saved 0:03 to Recording 2026-12-13 at 14.03.07.wav");
    session->setStatusMessage(status);
    session->setSavedAudioURL(std::filesystem::path("/nowhere/Recording.wav"));
    session->setDidFinish(true);
    EXPECT_EQ(readOut("savedNote"),
              std::pair(QAccessible::StaticText,
                        QStringLiteral("Saved to disk. Transcribe it now or any time later from "
                                       "Transcribe File.")));
    EXPECT_EQ(readOut("audioStatus"), std::pair(QAccessible::StaticText, status));
    // Makes sure the case is the intended one: only if the line on screen differs from the full
    // status does the next check show that the reader gets more than the screen.
    ASSERT_NE(window.child<ElidedLabel>("status")->text(), status) << "the status is not cut";
    EXPECT_EQ(readOut("status"), std::pair(QAccessible::StaticText, status));
}

// Starts the session and waits for its start to succeed.
bool started(LiveTranscriptionSession& session) {
    // Set by the completion, even when it brings an error, so a failed start is reported at once
    // and does not use up the wait. False is returned only when no answer comes within 90 seconds.
    bool done = false;
    session.start([&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        done = true;
    });
    return QTest::qWaitFor([&] { return done; }, 90000);
}

// A real record-only session of an application that no longer runs: from the moment the window
// shows it, its banner and its status say that all audio is recorded in its place.
TEST(LiveRecordingWindow, AllAudioInPlaceOfTheApplicationIsShownFromTheStart) {
    // Declared first and so destroyed last: the session and the recorder below are gone before
    // their server is.
    SoundServerTest::PrivateSoundServer daemon;
    SystemAudioCoordinator coordinator;
    LiveTranscriptionSession::Services services;
    // Only the address is passed on, so the coordinator is declared before the session that uses
    // it.
    services.coordinator = &coordinator;
    const auto session = std::make_shared<LiveSessionDouble>(
        LiveCaptureConfig{.source = AppAudioSource{"gone", "Gone Player", true}},
        RecordingMode::recordOnly, services);
    ASSERT_TRUE(started(*session));
    LiveWindow window(session);
    const QString note = QStringLiteral("Gone Player is no longer running; recording all audio.");
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.shows("banner"); }, 90000));
    EXPECT_EQ(window.text("bannerText"), note);
    EXPECT_EQ(window.text("audioStatus"), note);
    EXPECT_EQ(window.text("status"), note);
    UITest::screenshot(*window.view, "live-window-all-audio");
    // A recorder of the test's own on the same server: once it has heard two seconds, the
    // recording holds about as much.
    CaptureTest::Heard heard;
    // Declared after the object its sink writes to, so the recorder is destroyed first and cannot
    // deliver into something that no longer exists.
    AudioRecorder witness;
    witness.setSampleSink(heard.sink());
    witness.start(false);
    // Counted in samples at 44100 a second, so two seconds are 88200. Waiting for sound and not
    // for time keeps the test valid on a slow machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.count() >= 2 * 44100; }, 90000));
    bool stopped = false;
    session->stop([&](std::exception_ptr) { stopped = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 90000));
    ASSERT_TRUE(session->capturedDuration());
    // The finished window keeps a note of what was recorded in place of the application.
    const int length = int(*session->capturedDuration());
    // The length is cut to whole seconds before it is split: 3.7 seconds become 3 and read as
    // 0:03.
    const QString stretch =
        QString::asprintf("All audio was recorded from 0:00 to %d:%02d, while Gone Player was not "
                          "running.",
                          length / 60, length % 60);
    EXPECT_TRUE(window.shows("banner"));
    EXPECT_EQ(window.text("bannerText"), stretch);
    UITest::screenshot(*window.view, "live-window-all-audio-finished");
}

// Seconds of a minutes-and-seconds time, "m:ss" or "mm:ss".
int secondsOf(const QString& time) {
    const auto parts = time.split(u':');
    return parts.size() == 2 ? parts[0].toInt() * 60 + parts[1].toInt() : -1;
}

// A real record-only session whose window is hidden, and made anew, while it records: shown
// again, the clock goes on from the recording's own time, then stops where the recording ended.
TEST(LiveRecordingWindow, TheClockGoesOnFromTheRecordingsTimeWhenTheWindowComesBack) {
    SoundServerTest::PrivateSoundServer daemon;
    const auto session =
        std::make_shared<LiveSessionDouble>(LiveCaptureConfig{}, RecordingMode::recordOnly);
    ASSERT_TRUE(started(*session));
    LiveWindow window(session);
    // A hidden window does not tick, so the time that passes from here on can reach its clock only
    // from the recording itself.
    window.host->hide();
    // A recorder of the test's own on the same server: once it has heard three seconds, the
    // recording has gone on for at least two.
    CaptureTest::Heard heard;
    AudioRecorder witness;
    witness.setSampleSink(heard.sink());
    witness.start(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.count() >= 3 * 44100; }, 90000));
    window.host->show();
    // One second less than the recorder heard, since the two recordings did not begin together and
    // the clock shows whole seconds.
    EXPECT_GE(secondsOf(window.text("elapsed")), 2) << "shown again";
    EXPECT_EQ(window.text("elapsed"), LiveRecordingWindowView::elapsedText(window.view->elapsed()));
    LiveWindow reopened(session);
    // At least as late and not equal, because the recording runs on while the second window is
    // made.
    EXPECT_GE(secondsOf(reopened.text("elapsed")), secondsOf(window.text("elapsed")))
        << "made anew";
    UITest::screenshot(*reopened.view, "live-window-clock-after-reopen");
    bool stopped = false;
    session->stop([&](std::exception_ptr) { stopped = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 90000));
    ASSERT_TRUE(session->capturedDuration());
    const int length = int(*session->capturedDuration());
    // Both windows show the same session, so both clocks have to stop at its length in whole
    // seconds, whatever each had counted.
    for (LiveWindow* shown : {&window, &reopened}) {
        EXPECT_EQ(shown->view->elapsed(), length);
        EXPECT_FALSE(shown->child<QTimer>("ticker")->isActive());
    }
}

// A real record-only session whose sound server dies: the header's clock stops where the
// recording ended, at the length of the samples it saved, as the status tells it.
TEST(LiveRecordingWindow, TheClockStopsWhereTheRecordingEndedWhenItsServerDies) {
    SoundServerTest::PrivateSoundServer daemon;
    const auto session =
        std::make_shared<LiveSessionDouble>(LiveCaptureConfig{}, RecordingMode::recordOnly);
    ASSERT_TRUE(started(*session));
    LiveWindow window(session);
    // A recorder of the test's own on the same server: once it has heard two seconds, the
    // session has about as much.
    CaptureTest::Heard heard;
    AudioRecorder witness;
    witness.setSampleSink(heard.sink());
    witness.start(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.count() >= 2 * 44100; }, 90000));
    // Pushes the clock to 12 seconds or more, ahead of the roughly two that were recorded. Only a
    // clock set back to the real length can then pass the checks at the end.
    window.tick(12);
    EXPECT_GE(window.view->elapsed(), 12);
    daemon.kill();
    // No stop is asked for here: the session has to notice the lost server and finish by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->didFinish(); }, 90000))
        << "the recording went on after its server died";
    ASSERT_TRUE(session->savedAudioURL()) << session->statusMessage().toStdString();
    const QString status = session->statusMessage();
    // Takes the minutes and seconds out of the status, so "Saved 0:03 to" gives 0 and 3, and 3
    // seconds. The clock is then held against what the user is told.
    const auto saved = QRegularExpression("^Saved (\\d+):(\\d\\d) to ").match(status);
    ASSERT_TRUE(saved.hasMatch()) << status.toStdString();
    const int seconds = saved.captured(1).toInt() * 60 + saved.captured(2).toInt();
    EXPECT_FALSE(window.child<QTimer>("ticker")->isActive()) << "the clock runs on";
    EXPECT_EQ(window.view->elapsed(), seconds);
    EXPECT_EQ(window.text("elapsed"), LiveRecordingWindowView::elapsedText(seconds));
    UITest::screenshot(*window.view, "live-window-server-died");
}

} // namespace

// Every state at the window's size and a smaller one, for a person to look at; each keeps its
// bottom bar and its actions on screen.
TEST(LiveRecordingWindow, Screenshots) {
    TestSupport::TemporaryFolder folder;
    const QString text = QStringLiteral(
        "So the plan for Thursday is to move the release to the afternoon, check the installer "
        "on the older machines first, and write down anything that looks off before we ship. "
        "Then we go through the open reports one by one and decide which ones wait.");
    using Setup = std::function<void(LiveSessionDouble&, LiveWindow&)>;
    struct State {
        std::string name;
        RecordingMode mode;
        LiveAudioSource source;
        Setup setup;
        // Names of the parts that must be visible in the state, checked at both heights.
        std::vector<const char*> onScreen;
    };
    // Message first and finish last, so the view is complete when it changes to its finished form.
    const auto finish = [](LiveSessionDouble& session, const QString& status) {
        session.setStatusMessage(status);
        session.setDidFinish(true);
    };
    const std::vector<State> states = {
        {"live-running-text",
         RecordingMode::live,
         Microphone{},
         [&](LiveSessionDouble& s, LiveWindow& w) {
             s.setStatusMessage("Listening · 3 chunks transcribed");
             s.setLiveTranscript(text);
             // Shows as 01:23, a clock with both minutes and seconds for the picture.
             w.tick(83);
         },
         {"stopButton", "transcript"}},
        {"live-running-empty",
         RecordingMode::live,
         Microphone{},
         [](LiveSessionDouble& s, LiveWindow&) { s.setStatusMessage("Listening…"); },
         {"stopButton", "transcript"}},
        {"record-recording",
         RecordingMode::recordOnly,
         AppAudioSource{"org.mozilla.firefox", "Firefox"},
         [](LiveSessionDouble& s, LiveWindow& w) {
             s.setStatusMessage("Recording Firefox");
             w.tick(7);
         },
         {"stopButton", "recordingNote"}},
        {"live-stopping",
         RecordingMode::live,
         Microphone{},
         [&](LiveSessionDouble& s, LiveWindow& w) {
             s.setLiveTranscript(text);
             w.tick(42);
             // The completion is left uncalled, so the picture is taken with the stop under way.
             w.click("stopButton");
         },
         {"stopButton", "spinner"}},
        {"live-finished-saved",
         RecordingMode::live,
         Microphone{},
         [&](LiveSessionDouble& s, LiveWindow&) {
             s.setLiveTranscript(text);
             s.setFinalTranscript(text);
             // The path only has to be set for Show in Folder to appear; no file is written for
             // it.
             s.setSavedFileURL(folder.path() / "Transcript 2026-01-01 at 10.00.00.txt");
             finish(s, "Copied to clipboard and saved to Transcript 2026-01-01 at 10.00.00.txt");
         },
         {"closeButton", "showInFolder", "saveAs"}},
        {"live-finished-unsaved",
         RecordingMode::live,
         AppAudioSource::allApps(),
         [&](LiveSessionDouble& s, LiveWindow&) {
             s.setLiveTranscript(text);
             s.setFinalTranscript(text);
             finish(s, "Copied to clipboard");
         },
         {"closeButton", "saveAs"}},
        {"record-finished-saved",
         RecordingMode::recordOnly,
         Microphone{},
         [&](LiveSessionDouble& s, LiveWindow&) {
             s.setSavedAudioURL(folder.path() / "Recording 2026-01-01.wav");
             finish(s, "Saved Recording 2026-01-01 at 10.00.00.wav");
         },
         {"closeButton", "transcribeNow", "savedNote"}},
        {"record-finished-failed",
         RecordingMode::recordOnly,
         Microphone{},
         [&](LiveSessionDouble& s, LiveWindow&) {
             finish(s, "Couldn't save the recording: the disk is full");
         },
         {"closeButton", "failedIcon"}},
        {"live-stop-failed",
         RecordingMode::live,
         Microphone{},
         [&](LiveSessionDouble& s, LiveWindow& w) {
             s.setLiveTranscript(text);
             w.tick(95);
             w.click("stopButton");
             // A long message on purpose: the banner has to be cut to its lines without driving
             // the Stop button off the screen.
             w.finishStop(std::make_exception_ptr(std::runtime_error(
                 "The sound server closed the stream while the last chunk was being written, "
                 "so the recording could not be finished. Check that the device is still "
                 "connected and try again.")));
         },
         {"stopButton", "banner"}},
    };
    // The smaller height is the harder case, as the body has to give way while the bottom bar and
    // the actions stay.
    for (const QSize size : {QSize(460, 360), QSize(460, 320)}) {
        const std::string suffix = "-" + std::to_string(size.height());
        for (const State& state : states) {
            SCOPED_TRACE(state.name + suffix);
            // A new session for each state and size, since a setup may have finished the one
            // before.
            const auto session = liveSession(state.mode, state.source);
            LiveWindow window(session, size);
            state.setup(*session, window);
            QApplication::processEvents();
            // The content must not have forced the window to another size, which would make the
            // checks below meaningless for the size under test.
            EXPECT_EQ(window.view->size(), size);
            for (const char* name : state.onScreen) {
                EXPECT_TRUE(window.shows(name)) << name;
            }
            // The name is built from state and height, such as live-window-live-stopping-320, so
            // no picture overwrites another.
            UITest::screenshot(*window.view, "live-window-" + state.name + suffix);
        }
        // The window without a session has no setup to run, so it is made apart from the list,
        // once for each size.
        LiveWindow empty(nullptr, size);
        EXPECT_TRUE(empty.shows("closeButton"));
        UITest::screenshot(*empty.view, "live-window-empty" + suffix);
    }
}
