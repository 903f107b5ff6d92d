// Shared by the session windows' tests: sessions whose observed fields the test sets, the
// actions a host would give with what they received, and screenshots under <build>/screenshots.
#pragma once

#include <QWidget>

#include <filesystem>
#include <string>
#include <vector>

#include "app/sessions/FileTranscriptionSession.h"
#include "app/sessions/LiveTranscriptionSession.h"
#include "app/sessions/TranscriptSaver.h"

namespace UITest {

class LiveSessionDouble : public Sayloft::LiveTranscriptionSession {
public:
    using LiveTranscriptionSession::LiveTranscriptionSession;
    using LiveTranscriptionSession::setDidFinish;
    using LiveTranscriptionSession::setFinalTranscript;
    using LiveTranscriptionSession::setLiveTranscript;
    using LiveTranscriptionSession::setSavedAudioURL;
    using LiveTranscriptionSession::setSavedFileURL;
};

class FileSessionDouble : public Sayloft::FileTranscriptionSession {
public:
    using FileTranscriptionSession::FileTranscriptionSession;
    using FileTranscriptionSession::setFailure;
    using FileTranscriptionSession::setFinalTranscript;
    using FileTranscriptionSession::setInProgress;
    using FileTranscriptionSession::setSavedFileURL;
    using FileTranscriptionSession::setStatusMessage;
};

// A save panel that answers with `answer` (none: cancelled) and keeps the names it suggested.
struct SavePanelDouble {
    std::optional<std::filesystem::path> answer;
    std::vector<QString> suggested;

    Sayloft::TranscriptSaver::SavePanel panel();
};

// Grabs the window into <build>/screenshots/<name>.png.
void screenshot(QWidget& window, const std::string& name);

// Whether the child lies wholly inside the window and is shown.
bool fullyVisible(const QWidget& window, const QWidget* child);

// The text of a file.
std::string readFile(const std::filesystem::path& file);

} // namespace UITest
