// Quits while files are being transcribed on the process's engine, the way the tray application
// quits: the event loop ends, the background work is stopped and waited for, and main returns.
// Writes how many transcriptions were still running at the quit. Usage:
// quit_during_transcription <audio file> <transcriptions> <milliseconds before the quit>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/sessions/BackgroundWork.h"
#include "app/sessions/FileTranscriptionSession.h"

int main(int argc, char** argv) {
    using namespace Sayloft;
    if (argc != 4)
        return 2;
    QCoreApplication application(argc, argv);
    std::vector<std::shared_ptr<FileTranscriptionSession>> sessions;
    for (int count = std::stoi(argv[2]); count > 0; --count) {
        sessions.push_back(
            std::make_shared<FileTranscriptionSession>(argv[1], WhisperModel::small, false));
        sessions.back()->run();
    }
    QTimer::singleShot(std::stoi(argv[3]), &application, &QCoreApplication::quit);
    const int status = QCoreApplication::exec();
    int running = 0;
    for (const auto& session : sessions)
        running += session->inProgress() ? 1 : 0;
    std::printf("running at the quit: %d\n", running);
    BackgroundWork::shared().stopAndWait();
    return status;
}
