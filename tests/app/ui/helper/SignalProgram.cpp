// Set up for its quit as the application sets itself up (its quit guard and the termination
// signals), with a finished transcript ("words at the quit") on the clipboard alone, which its
// quit writes. Says "running" on standard output once its event loop runs, and while it runs
// repeats what comes on its standard input; ends with the loop's status.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

#include "app/ui/ClipboardPasteboard.h"
#include "app/ui/QuitGuard.h"
#include "app/ui/SLStore.h"
#include "app/ui/TerminationSignals.h"

using namespace Sayloft;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    TerminationSignals::quitOnTerminationSignals();
    QuitGuard quitGuard(
        SLStore::shared(), [](LiveTranscriptionSession&, LiveTranscriptionSession::Completion) {},
        ClipboardPasteboard::shared());
    const QString words = QStringLiteral("words at the quit");
    const QObject session;
    ClipboardPasteboard::shared()->setString(session, words, words);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char bytes[256];
        const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (got <= 0)
            input.setEnabled(false);
        else [[maybe_unused]]
            const auto written = ::write(STDOUT_FILENO, bytes, got);
    });
    QTimer::singleShot(0, [] {
        std::printf("running\n");
        std::fflush(stdout);
    });
    return QApplication::exec();
}
