// Ends the way Qt ends a program whose display went away: exit(1) from inside the event loop. Set
// up as the application sets itself up (its quit guard, and the exit guard that writes the
// clipboard's transcript), with a finished transcript ("words at the exit") on the clipboard alone
// and a piece of background work that names new files over and over, as a stop's save names its
// file; the exit comes once it runs. The work ends when asked to stop, or with "stubborn" never.
// Usage: exit_program [stubborn]
#include <QApplication>
#include <QDateTime>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <string>

#include "app/sessions/BackgroundWork.h"
#include "app/sessions/GuiThread.h"
#include "app/sessions/TranscriptSaver.h"
#include "app/ui/ClipboardPasteboard.h"
#include "app/ui/ExitGuard.h"
#include "app/ui/QuitGuard.h"
#include "app/ui/SLStore.h"

using namespace Sayloft;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const bool stubborn = argc > 1 && std::string(argv[1]) == "stubborn";
    QuitGuard quitGuard(
        SLStore::shared(), [](LiveTranscriptionSession&, LiveTranscriptionSession::Completion) {},
        ClipboardPasteboard::shared());
    const ExitGuard exitGuard([&quitGuard](std::chrono::steady_clock::time_point deadline) {
        quitGuard.writeAtExit(deadline);
    });
    const QString words = QStringLiteral("words at the exit");
    const QObject session;
    ClipboardPasteboard::shared()->setString(session, words, words);
    BackgroundWork::shared().run([stubborn](std::stop_token quitting) {
        postToGuiThread([] { std::exit(1); });
        while (stubborn || !quitting.stop_requested())
            TranscriptSaver::newName("Recording", "wav", QDateTime::currentDateTime());
    });
    return QApplication::exec();
}
