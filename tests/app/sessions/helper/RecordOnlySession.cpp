// Records from the microphone in a record-only session until something ends the process, the way
// the tray application records; writes "recording" once the capture runs, or "failed: <reason>".
#include <QCoreApplication>

#include <cstdio>
#include <exception>
#include <memory>

#include "app/sessions/LiveTranscriptionSession.h"

int main(int argc, char** argv) {
    using namespace Sayloft;
    QCoreApplication application(argc, argv);
    const auto session =
        std::make_shared<LiveTranscriptionSession>(LiveCaptureConfig{}, RecordingMode::recordOnly);
    session->start([](std::exception_ptr error) {
        if (!error) {
            std::printf("recording\n");
        } else {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                std::printf("failed: %s\n", failure.what());
            }
            QCoreApplication::exit(1);
        }
        std::fflush(stdout);
    });
    return QCoreApplication::exec();
}
