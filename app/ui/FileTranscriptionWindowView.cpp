/*
 * Shows the store's active file transcription and keeps the widgets in step with it. build()
 * replaces the whole content when the store changes to another session, or puts a closing view
 * there when it has none. After that the session's change signals lead to refresh(), which creates
 * nothing and only shows, hides and fills the widgets build() left in content_. The session, the
 * content and the shown widget are replaced together, so content_ is set only while session_ is.
 */
#include "app/ui/FileTranscriptionWindowView.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/ElidedLabel.h"
#include "app/ui/ViewStyle.h"
#include "app/ui/WindowKeys.h"
#include "app/ui/WindowParts.h"

namespace Sayloft {

using namespace WindowParts;
using ViewStyle::TextStyle;

// The pointers own nothing: the widgets belong to their Qt parents, so resetting this struct
// deletes none of them. Each build step fills in its own members, and refresh() reads them all
// without a null check, so it may run only after the last step.
struct FileTranscriptionWindowView::Content {
    QWidget* progressBody = nullptr;
    WrappedLabel* progressStatus = nullptr;
    QWidget* failureBody = nullptr;
    ReadOnlyText* failureText = nullptr;
    QWidget* transcriptBody = nullptr;
    ReadOnlyText* transcript = nullptr;
    QWidget* statusBody = nullptr;
    WrappedLabel* bodyStatus = nullptr;
    ElidedLabel* status = nullptr;
    QPushButton* reveal = nullptr;
    QPushButton* saveAs = nullptr;
    QPushButton* close = nullptr;
};

FileTranscriptionWindowView::FileTranscriptionWindowView(SLStore& store, Actions actions,
                                                         QWidget* parent)
    : QWidget(parent), store_(store), actions_(std::move(actions)) {
    // Absent actions get their defaults first, because build() hands these two on to the buttons.
    useDesktopDefaults(actions_.savePanel, actions_.showInFolder, this);
    setMinimumWidth(460);
    flatColumn(this);
    WindowKeys::closeOnEscape(this);
    WindowKeys::pressDefaultOnReturn(this);
    // A signal that leaves the same session in place rebuilds nothing, so the widgets and the
    // focus the user has survive it.
    connect(&store_, &SLStore::activeFileTranscriptionChanged, this, [this] {
        if (store_.activeFileTranscription() != session_) {
            build();
        }
    });
    build();
}

// Defined here because the unique_ptr can only delete Content where the struct is complete.
FileTranscriptionWindowView::~FileTranscriptionWindowView() = default;

void FileTranscriptionWindowView::build() {
    if (session_) {
        // Cuts only this view's connections. A session kept alive elsewhere would otherwise go on
        // calling refresh() for content that is no longer its own.
        disconnect(session_.get(), nullptr, this, nullptr);
    }
    retire(shown_);
    content_.reset();
    focusGiven_ = false;
    session_ = store_.activeFileTranscription();

    // content_ stays null on this path, which makes a refresh() return at once.
    if (!session_) {
        shown_ = doneView(actions_.onClose, this);
        layout()->addWidget(shown_);
        WindowKeys::settleFocus(this);
        return;
    }

    // Has to exist before the build steps below, which store their widgets in it.
    content_ = std::make_unique<Content>();
    auto* root = new QWidget(this);
    root->setObjectName("content");
    QVBoxLayout* column = flatColumn(root);
    buildHeader(*column, root);
    column->addWidget(divider(root));
    column->addWidget(buildProgressBody(root));
    column->addWidget(buildFailureBody(root), 1);
    column->addWidget(buildTranscriptBody(root), 1);
    column->addWidget(buildStatusBody(root));
    // Takes up the height the visible body leaves free, so that the bottom bar stays at the lower
    // edge under a body of one line.
    column->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
    buildBottomBar(*column, root);

    shown_ = root;
    layout()->addWidget(root);
    // The signals share one signature, so their pointers fit in one list; a signal with other
    // arguments needs a connect of its own.
    for (auto signal : {&FileTranscriptionSession::statusMessageChanged,
                        &FileTranscriptionSession::inProgressChanged,
                        &FileTranscriptionSession::finalTranscriptChanged,
                        &FileTranscriptionSession::savedFileURLChanged,
                        &FileTranscriptionSession::failureChanged}) {
        connect(session_.get(), signal, this, &FileTranscriptionWindowView::refresh);
    }
    // Signals tell only of later changes, and the session may already be running or ended when the
    // view is built.
    refresh();
}

void FileTranscriptionWindowView::buildHeader(QVBoxLayout& column, QWidget* root) {
    QHBoxLayout* row = addHeader(&column, root);
    QWidget* header = row->parentWidget();
    row->addWidget(symbolLabel(Symbol::document, ViewStyle::font(*root, TextStyle::body), header));
    // Elided in the middle, a long name keeps its beginning and its extension.
    row->addWidget(titleLabel("fileName", Qt::ElideMiddle,
                              QString::fromStdString(session_->fileURL().filename().string()),
                              header));
    row->addStretch(1);
}

QWidget* FileTranscriptionWindowView::buildProgressBody(QWidget* root) {
    auto* body = new QWidget(root);
    body->setObjectName("progressBody");
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    const QFont font = ViewStyle::font(*root, TextStyle::body);
    auto* spinner = new Spinner(QFontMetrics(font).height(), body);
    spinner->setObjectName("spinner");
    // Aligned to the top, the spinner stays beside the first line when the status wraps.
    row->addWidget(spinner, 0, Qt::AlignTop);
    content_->progressStatus = secondaryText("progressStatus", font, body);
    row->addWidget(content_->progressStatus, 1);
    content_->progressBody = body;
    return body;
}

QWidget* FileTranscriptionWindowView::buildFailureBody(QWidget* root) {
    auto* body = new QWidget(root);
    body->setObjectName("failureBody");
    auto* box = new QVBoxLayout(body);
    box->setContentsMargins(12, 12, 12, 12);
    box->setSpacing(8);
    auto* title = new QWidget(body);
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(6);
    const QFont bold = ViewStyle::font(*root, TextStyle::body, QFont::Bold);
    titleRow->addWidget(symbolLabel(Symbol::warningTriangle, bold, title, red));
    auto* titleText = new QLabel(QStringLiteral("Transcription failed"), title);
    titleText->setFont(bold);
    ViewStyle::setTextColor(*titleText, red);
    titleRow->addWidget(titleText);
    titleRow->addStretch(1);
    box->addWidget(title);
    auto* failure = new ReadOnlyText(body);
    failure->setObjectName("failureText");
    failure->setAccessibleName(QStringLiteral("Why the transcription failed"));
    failure->setFont(ViewStyle::font(*root, TextStyle::caption));
    // Without the document's own margin the text starts at the same left edge as the title above
    // it.
    failure->document()->setDocumentMargin(0);
    ViewStyle::setSecondary(*failure);
    box->addWidget(failure, 1);
    content_->failureBody = body;
    content_->failureText = failure;
    return body;
}

QWidget* FileTranscriptionWindowView::buildTranscriptBody(QWidget* root) {
    auto* body = new QWidget(root);
    body->setObjectName("transcriptBody");
    auto* box = new QVBoxLayout(body);
    box->setContentsMargins(12, 12, 12, 0);
    const auto [panel, transcript] = transcriptPanel(body);
    // However short or long the transcript is, the panel stays between 140 and 280 high.
    panel->setMinimumHeight(140);
    panel->setMaximumHeight(280);
    box->addWidget(panel);
    content_->transcriptBody = body;
    content_->transcript = transcript;
    return body;
}

// The body for a session that ended with neither a failure nor a transcript, where the status
// message is all there is to tell.
QWidget* FileTranscriptionWindowView::buildStatusBody(QWidget* root) {
    auto* body = new QWidget(root);
    body->setObjectName("statusBody");
    auto* box = new QVBoxLayout(body);
    box->setContentsMargins(12, 12, 12, 12);
    content_->bodyStatus =
        secondaryText("bodyStatus", ViewStyle::font(*root, TextStyle::body), body);
    box->addWidget(content_->bodyStatus);
    content_->statusBody = body;
    return body;
}

void FileTranscriptionWindowView::buildBottomBar(QVBoxLayout& column, QWidget* root) {
    Content& content = *content_;
    QHBoxLayout* row = addBottomBar(&column, 8, root);
    QWidget* bottom = row->parentWidget();
    content.status = statusLabel(Qt::ElideMiddle, bottom);
    row->addWidget(content.status, 1);
    // The buttons get a weak pointer, so they do not keep a session alive after the view and the
    // store have let go of it.
    const std::weak_ptr<FileTranscriptionSession> weak = session_;
    // The button is given the getter and not a value, since the file may be saved only after the
    // bar is built.
    content.reveal =
        revealButton(QStringLiteral("Reveal"), "reveal", weak,
                     &FileTranscriptionSession::savedFileURL, actions_.showInFolder, bottom);
    row->addWidget(content.reveal);
    content.saveAs =
        saveAsButton(weak, &FileTranscriptionSession::finalTranscript, actions_.savePanel, bottom);
    row->addWidget(content.saveAs);
    content.close = closeButton(bottom);
    connect(content.close, &QPushButton::clicked, this, &FileTranscriptionWindowView::closeSession);
    row->addWidget(content.close);
}

// Picks one of the four bodies in a fixed order: running first, then failure, then transcript,
// then plain status. A session that ended with both a failure and a transcript shows the failure
// body, yet Save As stays visible, because that button asks only for a transcript.
void FileTranscriptionWindowView::refresh() {
    if (!content_) {
        return;
    }
    Content& content = *content_;
    const FileTranscriptionSession& session = *session_;
    const bool running = session.inProgress();
    const bool failed = !running && session.failure().has_value();
    const bool transcribed = !running && !failed && session.finalTranscript().has_value();

    content.progressBody->setVisible(running);
    content.progressStatus->setText(session.statusMessage());
    content.failureBody->setVisible(failed);
    // Hidden bodies are filled too, with empty text where there is no value, so no text of an
    // earlier state is left in them.
    content.failureText->showText(session.failure().value_or(QString()));
    content.transcriptBody->setVisible(transcribed);
    content.transcript->showText(session.finalTranscript().value_or(QString()));
    content.statusBody->setVisible(!running && !failed && !transcribed);
    content.bodyStatus->setText(session.statusMessage());

    content.status->setFullText(session.statusMessage());
    const bool hasTranscript = session.finalTranscript().has_value();
    content.reveal->setVisible(hasTranscript && session.savedFileURL().has_value());
    content.saveAs->setVisible(hasTranscript);
    content.close->setVisible(!running);
    // focusGiven_ lasts until the next build(), so later refreshes of the same ended session do
    // not count as a new ending.
    WindowKeys::focusWhenFinished(content.close, !running, focusGiven_);
    WindowKeys::settleFocus(this);
}

// The store lets go of the session before onClose runs, so the host closes its window with no
// transcription active. The session itself is not told to stop here; Close is hidden while it
// runs.
void FileTranscriptionWindowView::closeSession() {
    store_.setActiveFileTranscription(nullptr);
    if (actions_.onClose) {
        actions_.onClose();
    }
}

} // namespace Sayloft
