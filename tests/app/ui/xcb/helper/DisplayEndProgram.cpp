// Meets the end of its X display as the application meets a logout: set up as the application
// sets itself up (its quit guard, and the exit guard that writes the clipboard's transcript) on
// Qt's xcb platform, with a finished transcript ("words at the display's end") delivered to the
// clipboard, it ends the X server from inside its event loop, as the desktop's end ends it, and
// goes on until Qt ends it.
// Usage: display_end_program <the X server's process id>
#include <QApplication>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <string>

#include "app/ui/ClipboardPasteboard.h"
#include "app/ui/ExitGuard.h"
#include "app/ui/QuitGuard.h"
#include "app/ui/SLStore.h"

using namespace Sayloft;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 2)
        return 2;
    const pid_t server = std::stoi(argv[1]);
    QuitGuard quitGuard(
        SLStore::shared(), [](LiveTranscriptionSession&, LiveTranscriptionSession::Completion) {},
        ClipboardPasteboard::shared());
    const ExitGuard exitGuard([&quitGuard](std::chrono::steady_clock::time_point deadline) {
        quitGuard.writeAtExit(deadline);
    });
    const QString words = QStringLiteral("words at the display's end");
    const QObject session;
    ClipboardPasteboard::shared()->setString(session, words, words);
    QTimer::singleShot(0, [server] { ::kill(server, SIGTERM); });
    return QApplication::exec();
}
