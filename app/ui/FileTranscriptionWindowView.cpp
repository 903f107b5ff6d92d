#include "app/ui/FileTranscriptionWindowView.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/SaveDialog.h"
#include "app/ui/WindowParts.h"

namespace Sayloft {

using namespace WindowParts;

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
    if (!actions_.savePanel) {
        actions_.savePanel = SaveDialog::panel(this);
    }
    if (!actions_.showInFolder) {
        actions_.showInFolder = [](const std::filesystem::path& file) {
            FolderRevealer::show(file);
        };
    }
    setMinimumWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    connect(&store_, &SLStore::activeFileTranscriptionChanged, this, [this] {
        if (store_.activeFileTranscription() != session_) {
            build();
        }
    });
    build();
}

FileTranscriptionWindowView::~FileTranscriptionWindowView() = default;

void FileTranscriptionWindowView::build() {
    if (session_) {
        disconnect(session_.get(), nullptr, this, nullptr);
    }
    if (shown_) {
        // The old content may be running the click that brought us here.
        shown_->hide();
        shown_->deleteLater();
    }
    content_.reset();
    session_ = store_.activeFileTranscription();

    if (!session_) {
        shown_ = doneView(
            [this] {
                if (actions_.onClose) {
                    actions_.onClose();
                }
            },
            this);
        shown_->setObjectName("emptyView");
        layout()->addWidget(shown_);
        return;
    }

    content_ = std::make_unique<Content>();
    Content& content = *content_;
    auto* root = new QWidget(this);
    root->setObjectName("content");
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QFont base = root->font();
    const QFont subheadline = textFont(base, TextStyle::subheadline);
    const QFont caption = textFont(base, TextStyle::caption);

    auto* header = new Bar(root);
    header->setObjectName("header");
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 10, 16, 10);
    headerRow->setSpacing(10);
    headerRow->addWidget(symbolLabel(Symbol::document, subheadline, header));
    auto* name = new ElidedLabel(Qt::ElideMiddle, header);
    name->setObjectName("fileName");
    name->setFont(textFont(base, TextStyle::subheadline, true));
    name->setFullText(QString::fromStdString(session_->fileURL().filename().string()));
    headerRow->addWidget(name);
    headerRow->addStretch(1);
    column->addWidget(header);
    column->addWidget(divider(root));

    content.progressBody = new QWidget(root);
    content.progressBody->setObjectName("progressBody");
    {
        auto* row = new QHBoxLayout(content.progressBody);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(10);
        auto* spinner = new Spinner(QFontMetrics(subheadline).height(), content.progressBody);
        spinner->setObjectName("spinner");
        row->addWidget(spinner, 0, Qt::AlignTop);
        content.progressStatus = new WrappedLabel(0, content.progressBody);
        content.progressStatus->setObjectName("progressStatus");
        content.progressStatus->setFont(subheadline);
        setSecondary(content.progressStatus);
        row->addWidget(content.progressStatus, 1);
    }
    column->addWidget(content.progressBody);

    content.failureBody = new QWidget(root);
    content.failureBody->setObjectName("failureBody");
    {
        auto* box = new QVBoxLayout(content.failureBody);
        box->setContentsMargins(12, 12, 12, 12);
        box->setSpacing(8);
        auto* title = new QWidget(content.failureBody);
        auto* titleRow = new QHBoxLayout(title);
        titleRow->setContentsMargins(0, 0, 0, 0);
        titleRow->setSpacing(6);
        const QFont bold = textFont(base, TextStyle::subheadline, true);
        titleRow->addWidget(symbolLabel(Symbol::warningTriangle, bold, title, red));
        auto* titleText = new QLabel(QStringLiteral("Transcription failed"), title);
        titleText->setFont(bold);
        setTextColor(titleText, red);
        titleRow->addWidget(titleText);
        titleRow->addStretch(1);
        box->addWidget(title);
        content.failureText = new ReadOnlyText(content.failureBody);
        content.failureText->setObjectName("failureText");
        content.failureText->setFont(caption);
        content.failureText->document()->setDocumentMargin(0);
        setSecondary(content.failureText);
        box->addWidget(content.failureText, 1);
    }
    column->addWidget(content.failureBody, 1);

    content.transcriptBody = new QWidget(root);
    content.transcriptBody->setObjectName("transcriptBody");
    {
        auto* box = new QVBoxLayout(content.transcriptBody);
        box->setContentsMargins(12, 12, 12, 0);
        auto* panel = new Panel(content.transcriptBody);
        auto* panelColumn = new QVBoxLayout(panel);
        panelColumn->setContentsMargins(0, 0, 0, 0);
        content.transcript = new ReadOnlyText(panel);
        content.transcript->setObjectName("transcript");
        content.transcript->setFont(textFont(base, TextStyle::body));
        panelColumn->addWidget(content.transcript);
        panel->setMinimumHeight(140);
        panel->setMaximumHeight(280);
        panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        box->addWidget(panel);
    }
    column->addWidget(content.transcriptBody, 1);

    content.statusBody = new QWidget(root);
    content.statusBody->setObjectName("statusBody");
    {
        auto* box = new QVBoxLayout(content.statusBody);
        box->setContentsMargins(12, 12, 12, 12);
        content.bodyStatus = new WrappedLabel(0, content.statusBody);
        content.bodyStatus->setObjectName("bodyStatus");
        content.bodyStatus->setFont(subheadline);
        setSecondary(content.bodyStatus);
        box->addWidget(content.bodyStatus);
    }
    column->addWidget(content.statusBody);

    column->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
    column->addWidget(divider(root));

    auto* bottom = new Bar(root);
    bottom->setObjectName("bottomBar");
    auto* bottomRow = new QHBoxLayout(bottom);
    bottomRow->setContentsMargins(16, 12, 16, 12);
    bottomRow->setSpacing(8);
    content.status = new ElidedLabel(Qt::ElideMiddle, bottom);
    content.status->setObjectName("status");
    content.status->setFont(caption);
    setSecondary(content.status);
    bottomRow->addWidget(content.status, 1);
    const std::weak_ptr<FileTranscriptionSession> weak = session_;
    content.reveal = new QPushButton(style()->standardIcon(QStyle::SP_DirIcon),
                                     QStringLiteral("Reveal"), bottom);
    content.reveal->setObjectName("reveal");
    connect(content.reveal, &QPushButton::clicked, this, [this, weak] {
        if (const auto session = weak.lock(); session && session->savedFileURL()) {
            actions_.showInFolder(*session->savedFileURL());
        }
    });
    bottomRow->addWidget(content.reveal);
    content.saveAs = new QPushButton(style()->standardIcon(QStyle::SP_DialogSaveButton),
                                     QStringLiteral("Save As…"), bottom);
    content.saveAs->setObjectName("saveAs");
    connect(content.saveAs, &QPushButton::clicked, this, [this, weak] {
        if (const auto session = weak.lock(); session && session->finalTranscript()) {
            TranscriptSaver::saveAs(*session->finalTranscript(), std::nullopt, actions_.savePanel);
        }
    });
    bottomRow->addWidget(content.saveAs);
    content.close = new QPushButton(QStringLiteral("Close"), bottom);
    content.close->setObjectName("closeButton");
    setDefaultAction(content.close);
    connect(content.close, &QPushButton::clicked, this, &FileTranscriptionWindowView::closeSession);
    bottomRow->addWidget(content.close);
    column->addWidget(bottom);

    shown_ = root;
    layout()->addWidget(root);
    for (auto signal : {&FileTranscriptionSession::statusMessageChanged,
                        &FileTranscriptionSession::inProgressChanged,
                        &FileTranscriptionSession::finalTranscriptChanged,
                        &FileTranscriptionSession::savedFileURLChanged,
                        &FileTranscriptionSession::failureChanged}) {
        connect(session_.get(), signal, this, &FileTranscriptionWindowView::refresh);
    }
    refresh();
}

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
}

void FileTranscriptionWindowView::closeSession() {
    store_.setActiveFileTranscription(nullptr);
    if (actions_.onClose) {
        actions_.onClose();
    }
}

} // namespace Sayloft
