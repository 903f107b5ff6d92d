#include "app/ui/FileTranscriptionWindowView.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/ElidedLabel.h"
#include "app/ui/ViewStyle.h"
#include "app/ui/WindowParts.h"

namespace Sayloft {

using namespace WindowParts;
using ViewStyle::TextStyle;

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
    useDesktopDefaults(actions_.savePanel, actions_.showInFolder, this);
    setMinimumWidth(460);
    flatColumn(this);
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
    retire(shown_);
    content_.reset();
    session_ = store_.activeFileTranscription();

    if (!session_) {
        shown_ = doneView(actions_.onClose, this);
        layout()->addWidget(shown_);
        return;
    }

    content_ = std::make_unique<Content>();
    Content& content = *content_;
    auto* root = new QWidget(this);
    root->setObjectName("content");
    QVBoxLayout* column = flatColumn(root);
    const QFont body = ViewStyle::font(*root, TextStyle::body);
    const QFont caption = ViewStyle::font(*root, TextStyle::caption);

    QHBoxLayout* headerRow = addHeader(column, root);
    QWidget* header = headerRow->parentWidget();
    headerRow->addWidget(symbolLabel(Symbol::document, body, header));
    headerRow->addWidget(titleLabel("fileName", Qt::ElideMiddle,
                                    QString::fromStdString(session_->fileURL().filename().string()),
                                    header));
    headerRow->addStretch(1);
    column->addWidget(divider(root));

    content.progressBody = new QWidget(root);
    content.progressBody->setObjectName("progressBody");
    {
        auto* row = new QHBoxLayout(content.progressBody);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(10);
        auto* spinner = new Spinner(QFontMetrics(body).height(), content.progressBody);
        spinner->setObjectName("spinner");
        row->addWidget(spinner, 0, Qt::AlignTop);
        content.progressStatus = new WrappedLabel(0, content.progressBody);
        content.progressStatus->setObjectName("progressStatus");
        content.progressStatus->setFont(body);
        ViewStyle::setSecondary(*content.progressStatus);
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
        const QFont bold = ViewStyle::font(*root, TextStyle::body, QFont::Bold);
        titleRow->addWidget(symbolLabel(Symbol::warningTriangle, bold, title, red));
        auto* titleText = new QLabel(QStringLiteral("Transcription failed"), title);
        titleText->setFont(bold);
        ViewStyle::setTextColor(*titleText, red);
        titleRow->addWidget(titleText);
        titleRow->addStretch(1);
        box->addWidget(title);
        content.failureText = new ReadOnlyText(content.failureBody);
        content.failureText->setObjectName("failureText");
        content.failureText->setFont(caption);
        content.failureText->document()->setDocumentMargin(0);
        ViewStyle::setSecondary(*content.failureText);
        box->addWidget(content.failureText, 1);
    }
    column->addWidget(content.failureBody, 1);

    content.transcriptBody = new QWidget(root);
    content.transcriptBody->setObjectName("transcriptBody");
    {
        auto* box = new QVBoxLayout(content.transcriptBody);
        box->setContentsMargins(12, 12, 12, 0);
        const auto [panel, transcript] = transcriptPanel(content.transcriptBody);
        content.transcript = transcript;
        panel->setMinimumHeight(140);
        panel->setMaximumHeight(280);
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
        content.bodyStatus->setFont(body);
        ViewStyle::setSecondary(*content.bodyStatus);
        box->addWidget(content.bodyStatus);
    }
    column->addWidget(content.statusBody);

    column->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
    QHBoxLayout* bottomRow = addBottomBar(column, 8, root);
    QWidget* bottom = bottomRow->parentWidget();
    content.status = statusLabel(Qt::ElideMiddle, bottom);
    bottomRow->addWidget(content.status, 1);
    const std::weak_ptr<FileTranscriptionSession> weak = session_;
    content.reveal = actionButton(QStringLiteral("Reveal"), QStyle::SP_DirIcon, "reveal", bottom);
    connect(content.reveal, &QPushButton::clicked, this, [this, weak] {
        if (const auto session = weak.lock(); session && session->savedFileURL()) {
            actions_.showInFolder(*session->savedFileURL());
        }
    });
    bottomRow->addWidget(content.reveal);
    content.saveAs = saveAsButton(weak, actions_.savePanel, bottom);
    bottomRow->addWidget(content.saveAs);
    content.close = closeButton(bottom);
    connect(content.close, &QPushButton::clicked, this, &FileTranscriptionWindowView::closeSession);
    bottomRow->addWidget(content.close);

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
