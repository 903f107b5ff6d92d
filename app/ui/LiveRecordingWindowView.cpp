/*
 * Shows one live recording from its start to its results: a clock, the transcript or the state of
 * the audio, Stop, and then the actions on what was saved. build() makes the content anew for each
 * session and connects its signals, and refresh() derives what is visible from the session and
 * isStopping_. stop() hands over a callback that ends the stopping state whenever the session is
 * done. The clock counts ticks while the content is shown, and freezes once a stop begins or the
 * session reports its captured duration.
 */
#include "app/ui/LiveRecordingWindowView.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "app/sessions/FailureMessage.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/ViewStyle.h"
#include "app/ui/WindowKeys.h"
#include "app/ui/WindowParts.h"

namespace Sayloft {

using namespace WindowParts;
using ViewStyle::TextStyle;

namespace {

// The first `count` characters (grapheme clusters) of the text.
QString leadingCharacters(const QString& text, int count) {
    // Counting graphemes keeps a cut from splitting a character. An e followed by a combining
    // accent is one grapheme, so a count of 1 returns both code units. A count of 0 gives an empty
    // string.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    int end = 0;
    for (int taken = 0; taken < count && end < text.size(); ++taken) {
        end = int(graphemes.toNextBoundary());
        // The finder answers -1 when there is no further boundary; then nothing needs cutting.
        if (end < 0) {
            return text;
        }
    }
    return text.left(end);
}

// Only an application brings a name of its own; a source of another kind is shown as the
// microphone.
QString sourceName(const LiveAudioSource& source) {
    if (const auto* app = std::get_if<AppAudioSource>(&source)) {
        return QString::fromStdString(app->name);
    }
    return QStringLiteral("Microphone");
}

// A section of result actions: a divider 12 below what is above, then a row of buttons 8 apart.
QHBoxLayout* actionSection(QWidget* section) {
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 12, 0, 0);
    column->setSpacing(0);
    column->addWidget(divider(section));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(16, 10, 16, 0);
    row->setSpacing(8);
    column->addLayout(row);
    return row;
}

// The body below the banner: a column 16 in from the sides and 14 from the top, rows 6 apart.
QVBoxLayout* bodyColumn(QWidget* body) {
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 14, 16, 0);
    column->setSpacing(6);
    return column;
}

// A caption label with its symbol, bold and secondary: "Audio", "Transcript".
QWidget* sectionLabel(const QString& title, Symbol kind, QWidget* parent) {
    auto* label = new QWidget(parent);
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    const QFont caption = ViewStyle::font(*parent, TextStyle::caption, QFont::Bold);
    row->addWidget(
        symbolLabel(kind, caption, label, label->palette().color(QPalette::PlaceholderText)));
    auto* text = new QLabel(title, label);
    text->setFont(caption);
    ViewStyle::setSecondary(*text);
    row->addWidget(text);
    row->addStretch(1);
    return label;
}

} // namespace

// Which members are set depends on the mode. The audio status, its icons and its notes exist only
// when recording without transcription, the transcript only otherwise, so code that uses them must
// check the mode or the pointer first. The widgets belong to their Qt parents, not to this struct.
struct LiveRecordingWindowView::Content {
    QWidget* root = nullptr;
    QLabel* elapsed = nullptr;
    QWidget* banner = nullptr;
    WrappedLabel* bannerText = nullptr;
    WrappedLabel* audioStatus = nullptr;
    QWidget* savedIcon = nullptr;
    QWidget* failedIcon = nullptr;
    QWidget* recordingIcon = nullptr;
    QWidget* recordingNote = nullptr;
    QWidget* savedNote = nullptr;
    ReadOnlyText* transcript = nullptr;
    QWidget* transcriptActions = nullptr;
    QWidget* showTranscript = nullptr;
    QWidget* recordingActions = nullptr;
    QPushButton* transcribeRecording = nullptr;
    QWidget* showRecording = nullptr;
    QWidget* saveRecordingAs = nullptr;
    QWidget* spinner = nullptr;
    ElidedLabel* status = nullptr;
    QPushButton* stop = nullptr;
    QPushButton* close = nullptr;
};

LiveRecordingWindowView::LiveRecordingWindowView(SLStore& store, Actions actions, QWidget* parent)
    : QWidget(parent), store_(store), actions_(std::move(actions)), ticker_(new QTimer(this)) {
    // The defaults must be in place before build(), which passes these actions on to the buttons.
    useDesktopDefaults(actions_.savePanel, actions_.showInFolder, this);
    // A host's own stopSession must call the completion it is given: apart from a rebuild, nothing
    // else clears isStopping_, and Stop would stay disabled.
    if (!actions_.stopSession) {
        actions_.stopSession = [](LiveTranscriptionSession& session,
                                  LiveTranscriptionSession::Completion done) {
            session.stop(std::move(done));
        };
    }
    if (!actions_.confirmDiscard) {
        actions_.confirmDiscard = [this] {
            QMessageBox question(QMessageBox::Warning, QStringLiteral("Discard the recording?"),
                                 QStringLiteral("The recording could not be saved. If you close "
                                                "now, it is thrown away."),
                                 QMessageBox::NoButton, window());
            question.setObjectName("discardQuestion");
            question.addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
            QPushButton* keep = question.addButton(QMessageBox::Cancel);
            // Cancel is the default button and also the one QMessageBox takes for Escape, so
            // Return, Escape and closing the box all keep the recording.
            question.setDefaultButton(keep);
            question.exec();
            return question.clickedButton() != keep;
        };
    }
    ticker_->setObjectName("ticker");
    ticker_->setInterval(1000);
    // Adding one for each tick can drift from real time. startTicker() takes the count anew from
    // the recording's start, and showCapturedDuration() replaces it with the length of the
    // samples.
    connect(ticker_, &QTimer::timeout, this, [this] {
        ++elapsed_;
        if (content_) {
            content_->elapsed->setText(elapsedText(elapsed_));
        }
    });
    flatColumn(this);
    WindowKeys::closeOnEscape(this);
    WindowKeys::pressDefaultOnReturn(this);
    connect(&store_, &SLStore::activeSessionChanged, this,
            &LiveRecordingWindowView::sessionChanged);
    build();
}

// Defined here because Content is complete only in this file.
LiveRecordingWindowView::~LiveRecordingWindowView() = default;

// Minutes run on past the hour: 3725 seconds give 62:05. Expects a count that is not negative.
QString LiveRecordingWindowView::elapsedText(int seconds) {
    return QString::asprintf("%02d:%02d", seconds / 60, seconds % 60);
}

// A signal for the session already shown must not rebuild, as that would reset the clock and
// forget a stop under way.
void LiveRecordingWindowView::sessionChanged() {
    if (store_.activeSession() == session_) {
        return;
    }
    build();
}

void LiveRecordingWindowView::build() {
    if (session_) {
        // Without this an earlier session that is still finishing would go on refreshing the view
        // of its successor.
        disconnect(session_.get(), nullptr, this, nullptr);
    }
    retire(shown_);
    content_.reset();
    // The ticker belongs to the view and outlives the content, so it would count on into the next
    // session.
    stopTicker();
    // An earlier session's stop may still be pending. Its callback compares sessions before it
    // touches this flag, so the reset here holds for the new one.
    isStopping_ = false;
    elapsed_ = 0;
    focusGiven_ = false;
    session_ = store_.activeSession();

    // On this path content_ stays null, which the ticker, refresh() and transcriptChanged() take
    // as nothing to update.
    if (!session_) {
        shown_ = doneView(actions_.onClose, this);
        layout()->addWidget(shown_);
        WindowKeys::settleFocus(this);
        return;
    }

    content_ = std::make_unique<Content>();
    auto* root = new QWidget(this);
    root->setObjectName("content");
    content_->root = root;
    QVBoxLayout* column = flatColumn(root);
    buildHeader(*column, root);
    column->addWidget(buildBanner(root));
    column->addWidget(divider(root));
    // The live transcript gets the spare height; the record body keeps its own and leaves the rest
    // to the spacer below.
    column->addWidget(recordOnly() ? buildRecordBody(root) : buildLiveBody(root),
                      recordOnly() ? 0 : 1);
    column->addWidget(buildTranscriptActions(root));
    column->addWidget(buildRecordingActions(root));
    column->addSpacerItem(new QSpacerItem(0, 12, QSizePolicy::Minimum, QSizePolicy::Expanding));
    buildBottomBar(*column, root);

    shown_ = root;
    layout()->addWidget(root);

    for (auto signal : {&LiveTranscriptionSession::statusMessageChanged,
                        &LiveTranscriptionSession::chunkErrorChanged,
                        &LiveTranscriptionSession::finalTranscriptChanged,
                        &LiveTranscriptionSession::savedFileURLChanged,
                        &LiveTranscriptionSession::savedAudioURLChanged,
                        &LiveTranscriptionSession::heldRecordingChanged,
                        &LiveTranscriptionSession::sourceNoteChanged,
                        &LiveTranscriptionSession::didFinishChanged}) {
        connect(session_.get(), signal, this, &LiveRecordingWindowView::refresh);
    }
    connect(session_.get(), &LiveTranscriptionSession::capturedDurationChanged, this,
            &LiveRecordingWindowView::showCapturedDuration);
    // A session may have ended before it is shown here. Its length then appears at once, and
    // startTicker() below sees the captured duration and leaves the clock alone.
    showCapturedDuration();
    connect(session_.get(), &LiveTranscriptionSession::liveTranscriptChanged, this,
            &LiveRecordingWindowView::transcriptChanged);
    // Null in record mode, which has no transcript panel.
    if (content_->transcript) {
        content_->transcript->showText(session_->liveTranscript());
    }
    refresh();
    // A view already on screen gets no further show event, so the clock starts here; a hidden one
    // starts it in showEvent().
    if (isVisible()) {
        startTicker();
    }
}

void LiveRecordingWindowView::buildHeader(QVBoxLayout& column, QWidget* root) {
    QHBoxLayout* row = addHeader(&column, root);
    QWidget* header = row->parentWidget();
    row->addWidget(new PulseDot(header));
    row->addWidget(
        titleLabel("sourceName", Qt::ElideRight, sourceName(session_->config().source), header));
    if (recordOnly()) {
        auto* tag = new QLabel(QStringLiteral("· Record"), header);
        tag->setObjectName("modeTag");
        ViewStyle::setFont(*tag, TextStyle::caption2);
        ViewStyle::setSecondary(*tag);
        row->addWidget(tag);
    }
    row->addStretch(1);
    auto* elapsed = new QLabel(elapsedText(elapsed_), header);
    elapsed->setObjectName("elapsed");
    // In a fixed-width font the digits do not shift as the seconds change. The size is taken from
    // the body text to match the header.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(ViewStyle::font(*root, TextStyle::body).pointSizeF());
    mono.setBold(true);
    elapsed->setFont(mono);
    ViewStyle::setTextColor(*elapsed, red);
    row->addWidget(elapsed);
    content_->elapsed = elapsed;
}

QWidget* LiveRecordingWindowView::buildBanner(QWidget* root) {
    // An alpha of 20 out of 255 leaves about 8 percent of the orange, a faint tint behind the
    // text.
    auto* banner = new Tinted(QColor(orange.red(), orange.green(), orange.blue(), 20), root);
    banner->setObjectName("banner");
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(16, 6, 16, 6);
    row->setSpacing(6);
    const QFont caption = ViewStyle::font(*root, TextStyle::caption);
    row->addWidget(symbolLabel(Symbol::errorOctagon, caption, banner), 0, Qt::AlignTop);
    auto* text = new WrappedLabel(3, banner);
    text->setObjectName("bannerText");
    text->setFont(caption);
    // darker(115) divides the brightness of the orange by 1.15, which sets the text off better
    // from the tint.
    ViewStyle::setTextColor(*text, orange.darker(115));
    row->addWidget(text, 1);
    content_->banner = banner;
    content_->bannerText = text;
    return banner;
}

QWidget* LiveRecordingWindowView::buildRecordBody(QWidget* root) {
    auto* body = new QWidget(root);
    body->setObjectName("recordBody");
    QVBoxLayout* column = bodyColumn(body);
    column->addWidget(sectionLabel(QStringLiteral("Audio"), Symbol::waveform, body));
    column->addWidget(buildAudioPanel(body, root));
    return body;
}

// The recording's state: its symbol and status, and the note on where the audio goes.
QWidget* LiveRecordingWindowView::buildAudioPanel(QWidget* body, QWidget* root) {
    Content& content = *content_;
    const QFont font = ViewStyle::font(*root, TextStyle::body);
    const QFont caption = ViewStyle::font(*root, TextStyle::caption);
    auto* panel = new Panel(body);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    content.recordingIcon = symbolLabel(Symbol::waveform, font, panel);
    content.savedIcon = symbolLabel(Symbol::checkmarkCircle, font, panel);
    content.savedIcon->setObjectName("savedIcon");
    content.failedIcon = symbolLabel(Symbol::warningTriangle, font, panel);
    content.failedIcon->setObjectName("failedIcon");
    // The three icons share one place in the row. refresh() shows exactly one: recording until the
    // session finishes, then saved or failed.
    for (QWidget* icon : {content.recordingIcon, content.savedIcon, content.failedIcon}) {
        row->addWidget(icon, 0, Qt::AlignTop);
    }
    content.audioStatus = new WrappedLabel(2, panel);
    content.audioStatus->setObjectName("audioStatus");
    content.audioStatus->setFont(font);
    row->addWidget(content.audioStatus, 1);
    column->addLayout(row);
    QFont italic = caption;
    italic.setItalic(true);
    auto* recording = secondaryText("recordingNote", italic, panel);
    // The texts of both notes are fixed here; refresh() only switches between them, and shows
    // neither when the recording ended without a saved file.
    recording->setText(
        QStringLiteral("Recording straight to disk. No transcription runs until you ask for it."));
    content.recordingNote = recording;
    column->addWidget(recording);
    auto* saved = secondaryText("savedNote", caption, panel);
    saved->setText(
        QStringLiteral("Saved to disk. Transcribe it now or any time later from Transcribe File."));
    content.savedNote = saved;
    column->addWidget(saved);
    return panel;
}

QWidget* LiveRecordingWindowView::buildLiveBody(QWidget* root) {
    auto* body = new QWidget(root);
    body->setObjectName("liveBody");
    QVBoxLayout* column = bodyColumn(body);
    column->addWidget(sectionLabel(QStringLiteral("Transcript"), Symbol::waveform, body));
    const auto [panel, transcript] = transcriptPanel(body);
    // Works on a copy of the palette, so only this widget's placeholder is fainter. Its alpha is
    // scaled and not set, so an alpha of 0.5 becomes 0.375.
    QPalette palette = transcript->palette();
    QColor tertiary = palette.color(QPalette::PlaceholderText);
    tertiary.setAlphaF(tertiary.alphaF() * 0.75);
    palette.setColor(QPalette::PlaceholderText, tertiary);
    transcript->setPalette(palette);
    // 140 to 260 high; a window made smaller than its design takes from it first.
    panel->setMinimumHeight(96);
    panel->setMaximumHeight(260);
    column->addWidget(panel, 1);
    // Set only in this body, so a null transcript marks record mode for build() and
    // transcriptChanged().
    content_->transcript = transcript;
    return body;
}

QWidget* LiveRecordingWindowView::buildTranscriptActions(QWidget* root) {
    auto* section = new QWidget(root);
    section->setObjectName("transcriptActions");
    QHBoxLayout* row = actionSection(section);
    // Weak, so the buttons do not hold the session after the view has moved on to another.
    const std::weak_ptr<LiveTranscriptionSession> weak = session_;
    auto* show =
        revealButton(QStringLiteral("Show in Folder"), "showInFolder", weak,
                     &LiveTranscriptionSession::savedFileURL, actions_.showInFolder, section);
    row->addWidget(show);
    // Save As takes its text from transcriptForFile, not from the live text in the panel.
    row->addWidget(saveAsButton(weak, &LiveTranscriptionSession::transcriptForFile,
                                actions_.savePanel, section));
    row->addStretch(1);
    content_->transcriptActions = section;
    content_->showTranscript = show;
    return section;
}

QWidget* LiveRecordingWindowView::buildRecordingActions(QWidget* root) {
    auto* section = new QWidget(root);
    section->setObjectName("recordingActions");
    QHBoxLayout* row = actionSection(section);
    const std::weak_ptr<LiveTranscriptionSession> weak = session_;
    auto* transcribe = actionButton(QStringLiteral("Transcribe Now"),
                                    QStyle::SP_FileDialogContentsView, "transcribeNow", section);
    setProminent(transcribe, accent);
    connect(transcribe, &QPushButton::clicked, this, [this, weak] {
        // The URL is read at the click, because the section is built before anything is saved.
        // With the session gone, no saved file or no action from the host, the click does nothing.
        if (const auto session = weak.lock();
            session && session->savedAudioURL() && actions_.onTranscribeFile) {
            actions_.onTranscribeFile(*session->savedAudioURL());
        }
    });
    row->addWidget(transcribe);
    auto* show =
        revealButton(QStringLiteral("Show in Folder"), "showInFolder", weak,
                     &LiveTranscriptionSession::savedAudioURL, actions_.showInFolder, section);
    row->addWidget(show);
    // Handled by this view and not by the shared save button, because it moves an audio file the
    // session holds and does not write text.
    auto* saveAs = actionButton(QStringLiteral("Save As…"), QStyle::SP_DialogSaveButton,
                                "saveRecordingAs", section);
    connect(saveAs, &QPushButton::clicked, this, &LiveRecordingWindowView::saveRecordingAs);
    row->addWidget(saveAs);
    row->addStretch(1);
    content_->recordingActions = section;
    content_->transcribeRecording = transcribe;
    content_->showRecording = show;
    content_->saveRecordingAs = saveAs;
    return section;
}

void LiveRecordingWindowView::buildBottomBar(QVBoxLayout& column, QWidget* root) {
    Content& content = *content_;
    QHBoxLayout* row = addBottomBar(&column, 12, root);
    QWidget* bottom = row->parentWidget();
    content.spinner =
        new Spinner(QFontMetrics(ViewStyle::font(*root, TextStyle::caption)).height(), bottom);
    content.spinner->setObjectName("spinner");
    row->addWidget(content.spinner);
    content.status = statusLabel(Qt::ElideRight, bottom);
    row->addWidget(content.status, 1);
    // The doubled ampersand shows as a single one; alone it would mark a keyboard shortcut in the
    // label.
    content.stop = new QPushButton(
        QIcon(symbol(Symbol::stopCircle, 12, devicePixelRatioF())),
        recordOnly() ? QStringLiteral("Stop") : QStringLiteral("Stop && Save"), bottom);
    content.stop->setObjectName("stopButton");
    ViewStyle::setFont(*content.stop, TextStyle::body, QFont::Bold);
    setProminent(content.stop, red);
    WindowKeys::setDefaultAction(content.stop);
    connect(content.stop, &QPushButton::clicked, this, &LiveRecordingWindowView::stop);
    row->addWidget(content.stop);
    content.close = closeButton(bottom);
    connect(content.close, &QPushButton::clicked, this, &LiveRecordingWindowView::closeSession);
    row->addWidget(content.close);
}

// Sets every state-dependent widget from scratch, so it can be called at any time and in any order
// of signals. The rules overlap by mode: the record branch touches only the audio panel, the other
// only the transcript, and the two action sections follow below for both.
void LiveRecordingWindowView::refresh() {
    if (!content_) {
        return;
    }
    Content& content = *content_;
    const LiveTranscriptionSession& session = *session_;
    const bool finished = session.didFinish();

    // What is recorded in place of the chosen application, then the chunks' or the stop's error.
    QStringList banner;
    // With both texts present they appear as one line, joined by a space; with neither the banner
    // is hidden.
    for (const auto& text : {session.sourceNote(), session.chunkError()}) {
        if (text) {
            banner.append(*text);
        }
    }
    content.banner->setVisible(!banner.isEmpty());
    content.bannerText->setText(banner.join(u' '));

    if (recordOnly()) {
        const bool saved = session.savedAudioURL().has_value();
        content.recordingIcon->setVisible(!finished);
        content.savedIcon->setVisible(finished && saved);
        content.failedIcon->setVisible(finished && !saved);
        content.audioStatus->setText(!finished && session.statusMessage().isEmpty()
                                         ? QStringLiteral("Recording…")
                                         : session.statusMessage());
        content.recordingNote->setVisible(!finished);
        content.savedNote->setVisible(finished && saved);
    } else {
        // A finished recording is heard no more: no placeholder beside its status.
        content.transcript->setPlaceholderText(finished ? QString() : QStringLiteral("Listening…"));
        QFont body = content.transcript->font();
        // Italic only while there is no text, so the placeholder is slanted and the transcript
        // upright.
        body.setItalic(session.liveTranscript().isEmpty());
        content.transcript->setFont(body);
    }

    content.transcriptActions->setVisible(session.finalTranscript().has_value());
    // A transcript that has no saved file still offers Save As, only without Show in Folder.
    content.showTranscript->setVisible(session.savedFileURL().has_value());
    // A held recording has no place on disk the user chose, so Save As is its only action. A saved
    // one offers Transcribe Now and Show in Folder instead. If both are set, the held one decides.
    const bool held = session.heldRecording().has_value();
    content.recordingActions->setVisible(recordOnly() &&
                                         (session.savedAudioURL().has_value() || held));
    content.transcribeRecording->setVisible(!held);
    content.showRecording->setVisible(!held);
    content.saveRecordingAs->setVisible(held);

    content.spinner->setVisible(isStopping_);
    // The message of the session has precedence; the spinner's own text fills in only while
    // stopping with no message.
    content.status->setFullText(isStopping_ && session.statusMessage().isEmpty()
                                    ? QStringLiteral("Saving…")
                                    : session.statusMessage());
    content.stop->setVisible(!finished);
    // Disabled but still visible while stopping, so that a second click cannot ask for another
    // stop.
    content.stop->setEnabled(!isStopping_);
    content.close->setVisible(finished);
    // A recording saved is there to be transcribed; anything else is done with.
    QPushButton* main = content.transcribeRecording->isVisibleTo(this) ? content.transcribeRecording
                                                                       : content.close;
    // Both are set on each refresh, so a default chosen earlier does not linger when a held
    // recording gets saved and Transcribe Now appears.
    content.transcribeRecording->setDefault(main == content.transcribeRecording);
    content.close->setDefault(main == content.close);
    WindowKeys::focusWhenFinished(main, finished, focusGiven_);
    WindowKeys::settleFocus(this);
}

void LiveRecordingWindowView::transcriptChanged() {
    // The signal is connected in both modes, but record mode has no transcript to update.
    if (!content_ || !content_->transcript) {
        return;
    }
    content_->transcript->showText(session_->liveTranscript());
    content_->transcript->scrollToEnd();
    // Needed here too, since the italic font depends on whether the transcript is empty.
    refresh();
}

// Asks the session to stop and returns without waiting for it. A second call while stopping, or
// after the end, does nothing.
void LiveRecordingWindowView::stop() {
    // A strong reference of its own keeps the session alive through the call below, even if the
    // store changes and build() replaces session_ meanwhile.
    const std::shared_ptr<LiveTranscriptionSession> session = session_;
    if (!session || isStopping_ || session->didFinish()) {
        return;
    }
    // Set before stopSession is called, because the completion may run before that call returns.
    // Set afterwards, it would stay true with nothing left to clear it.
    isStopping_ = true;
    stopTicker();
    refresh();
    // The completion may come after the view or the session is gone, so it holds neither of them
    // strongly and checks both.
    const QPointer<LiveRecordingWindowView> view(this);
    const std::weak_ptr<LiveTranscriptionSession> weak = session;
    actions_.stopSession(*session, [view, weak](std::exception_ptr error) {
        const auto session = weak.lock();
        // The error is recorded on the session even when the view is gone. It is cut to 200
        // characters, and goes both to the status and, through the chunk error, to the banner.
        if (error && session) {
            session->setStatusMessage(QStringLiteral("Couldn't finish recording: ") +
                                      leadingCharacters(failureMessage(error), 200));
            session->setChunkError(session->statusMessage());
        }
        // Only the view that still shows this session is updated, so a late completion cannot end
        // the stopping state of the next one. If the session is gone and the view has none either,
        // the two nulls match and refresh() returns for lack of content.
        if (view && view->session_ == session) {
            view->isStopping_ = false;
            view->refresh();
        }
    });
}

// Asks where the recording that could not be saved should go, and moves it there.
void LiveRecordingWindowView::saveRecordingAs() {
    // Kept strongly, since the default dialog is modal and runs an event loop in which session_
    // may change before the user answers.
    const std::shared_ptr<LiveTranscriptionSession> session = session_;
    if (!session || !session->heldRecording()) {
        return;
    }
    // The current local time makes up the suggested name, with dots in place of colons, as in
    // 14.07.09, because some file systems refuse colons.
    const QString name = QStringLiteral("Recording ") +
                         QLocale::system().toString(QDateTime::currentDateTime(),
                                                    QStringLiteral("yyyy-MM-dd 'at' HH.mm.ss")) +
                         QStringLiteral(".wav");
    // A cancelled dialog gives no path, and the recording stays held for another try.
    if (const auto chosen = actions_.savePanel(name, TranscriptSaver::defaultDirectory())) {
        session->saveHeldRecordingAs(*chosen);
    }
}

// Ends the view's use of the session, asking first if a recording would be lost. If the user
// declines, nothing has changed yet and the window stays as it was.
void LiveRecordingWindowView::closeSession() {
    if (session_ && session_->heldRecording()) {
        if (!actions_.confirmDiscard()) {
            return;
        }
        // Has to come before the store is cleared, since that can lead to build() and leave
        // session_ null.
        session_->discardHeldRecording();
    }
    store_.setActiveSession(nullptr);
    if (actions_.onClose) {
        actions_.onClose();
    }
}

// A recording that ended, whatever ended it, shows the length of its samples from then on.
void LiveRecordingWindowView::showCapturedDuration() {
    if (!content_ || !session_->capturedDuration()) {
        return;
    }
    stopTicker();
    // Fractions are dropped and not rounded: 61.9 seconds show as 01:01.
    const double seconds = std::trunc(*session_->capturedDuration());
    // Converting a double outside the range of int is undefined, so such a length shows as 00:00.
    // A NaN fails both comparisons and ends there as well.
    elapsed_ = seconds > 0 && seconds < std::numeric_limits<int>::max() ? int(seconds) : 0;
    content_->elapsed->setText(elapsedText(elapsed_));
}

void LiveRecordingWindowView::startTicker() {
    // A finished, stopping or ended recording keeps its frozen time.
    if (!content_ || session_->didFinish() || session_->capturedDuration() || isStopping_) {
        return;
    }
    // The clock shows the recording's own time, however long the content was off screen.
    if (const auto& started = session_->recordingStarted()) {
        // The steady clock does not jump when the system time is changed. At 75.8 seconds the
        // count becomes 75, shown as 01:15. Without a start time elapsed_ keeps the value it had.
        const std::chrono::duration<double> since = std::chrono::steady_clock::now() - *started;
        elapsed_ = since.count() < std::numeric_limits<int>::max() ? int(since.count()) : 0;
    }
    content_->elapsed->setText(elapsedText(elapsed_));
    // Starting a timer that already runs restarts its interval, so a second call does not make it
    // tick twice.
    ticker_->start();
}

// Leaves elapsed_ and the label alone, so the last time stays on display.
void LiveRecordingWindowView::stopTicker() {
    ticker_->stop();
}

void LiveRecordingWindowView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window coming back from the taskbar shows the same content: the count goes on.
    if (!event->spontaneous()) {
        startTicker();
    }
}

void LiveRecordingWindowView::hideEvent(QHideEvent* event) {
    // Minimising is a spontaneous hide and lets the ticker run on. When the program hides the view
    // it stops, and the next showEvent() makes up the time missed from the recording's start.
    if (!event->spontaneous()) {
        stopTicker();
    }
    QWidget::hideEvent(event);
}

} // namespace Sayloft
