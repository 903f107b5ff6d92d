// The content of the "Transcribe" window: the store's file transcription while it runs and after
// it ended — the file's name, the progress line, then the transcript, the failure or the final
// status, and Reveal, Save As… and Close. It only observes the session. GUI thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "app/sessions/FileTranscriptionSession.h"
#include "app/sessions/TranscriptSaver.h"
#include "app/ui/FolderRevealer.h"
#include "app/ui/SLStore.h"

class QVBoxLayout;

namespace Sayloft {

class FileTranscriptionWindowView : public QWidget {
    Q_OBJECT

public:
    // What the host gives; an absent one does nothing, or is the desktop's own where noted.
    struct Actions {
        std::function<void()> onClose;        // closes the window
        TranscriptSaver::SavePanel savePanel; // none: the modal save dialog over this window
        FolderRevealer::Reveal showInFolder;  // none: the file manager
    };

    // Children, by object name: "emptyView" without a session; else "header" with "fileName";
    // the body "progressBody" (with "spinner", "progressStatus"), "failureBody" (with
    // "failureText"), "transcriptBody" (with "transcript") or "statusBody" (with "bodyStatus");
    // "bottomBar" with "status", "reveal", "saveAs", "closeButton".
    FileTranscriptionWindowView(SLStore& store, Actions actions, QWidget* parent = nullptr);
    ~FileTranscriptionWindowView() override;

private:
    struct Content;

    void build();
    void buildHeader(QVBoxLayout& column, QWidget* root);
    QWidget* buildProgressBody(QWidget* root);
    QWidget* buildFailureBody(QWidget* root);
    QWidget* buildTranscriptBody(QWidget* root);
    QWidget* buildStatusBody(QWidget* root);
    void buildBottomBar(QVBoxLayout& column, QWidget* root);
    void refresh();
    void closeSession();

    SLStore& store_;
    Actions actions_;
    std::shared_ptr<FileTranscriptionSession> session_;
    QWidget* shown_ = nullptr;
    std::unique_ptr<Content> content_;
    bool focusGiven_ = false; // to Close, once the transcription ended
};

} // namespace Sayloft
