// A live take running in a program set up as the application is (its quit guard, and the exit
// guard that writes what a quit would), on the display and the sound server its environment
// names, over an engine whose transcriptions it scripts. The take's window shows "first words",
// heard in a first chunk; a second chunk is then being transcribed, and hears "later words" once
// the program's end has begun (the trace log names the exit, or the take's stop) or fails when it
// is stopped. From that moment on it sends SIGTERM to each process named: its display, its sound
// server, or its session manager, which then asks it to save and to die. It ends as that end
// makes it end.
// Usage: live_take_program <pid>...
#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/Trace.h"
#include "app/sessions/BackgroundWork.h"
#include "app/sessions/GuiThread.h"
#include "app/ui/AppWindow.h"
#include "app/ui/ClipboardPasteboard.h"
#include "app/ui/ExitGuard.h"
#include "app/ui/LiveRecordingWindowView.h"
#include "app/ui/QuitGuard.h"
#include "app/ui/SLStore.h"
#include "core/support/CancellationError.h"
#include "tests/app/engine/EngineTestSupport.h"

using namespace Sayloft;
namespace fs = std::filesystem;

namespace {

class TakeSession : public LiveTranscriptionSession {
public:
    using LiveTranscriptionSession::admitChunk;
    using LiveTranscriptionSession::LiveTranscriptionSession;
};

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Whether the trace log names the exit, or the take's stop.
bool endBegun() {
    const std::string trace = contents(Trace::filePath());
    return trace.find("exit — Qt ends the program") != std::string::npos ||
           trace.find("stop pressed") != std::string::npos;
}

// "text:<words>" hears the words; "hold" is the second chunk; a chunk the chunker cut from the
// silent sound server hears nothing.
EngineTest::Results transcribe(const std::string& path, std::stop_token stop,
                               const std::vector<pid_t>& ends) {
    const std::string chunk = contents(path);
    if (chunk.starts_with("text:"))
        return {EngineTest::result(chunk.substr(5))};
    if (chunk != "hold")
        return {};
    postToGuiThread([ends] {
        for (const pid_t pid : ends)
            ::kill(pid, SIGTERM);
    });
    while (!endBegun()) {
        OndrelCore::checkCancellation(stop);
        // The pause between two looks at the trace log.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {EngineTest::result("later words")};
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    std::vector<pid_t> ends;
    for (int i = 1; i < argc; ++i)
        ends.push_back(static_cast<pid_t>(std::atoi(argv[i])));

    SLStore& store = SLStore::shared();
    QuitGuard quitGuard(
        store,
        [](LiveTranscriptionSession& session, LiveTranscriptionSession::Completion done) {
            session.stop(std::move(done));
        },
        ClipboardPasteboard::shared());
    std::optional<ExitGuard> exitGuard(
        std::in_place, [&quitGuard](std::chrono::steady_clock::time_point deadline) {
            quitGuard.writeAtExit(deadline);
        });

    EngineTest::PipelineMaker maker;
    maker.script = [ends](const std::string& path, const Sonalet::DecodingOptions&,
                          std::stop_token stop) { return transcribe(path, stop, ends); };
    WhisperEngine engine(fs::path("/models/scripted"), maker.factory());
    const auto session = std::make_shared<TakeSession>(
        LiveCaptureConfig{}, RecordingMode::live,
        LiveTranscriptionSession::Services{.engine = &engine,
                                           .pasteboard = ClipboardPasteboard::shared()});
    std::unique_ptr<AppWindow> window;
    QTimer shown;
    session->start([&](std::exception_ptr error) {
        if (error) {
            QCoreApplication::exit(2);
            return;
        }
        store.setActiveSession(session);
        window = std::make_unique<AppWindow>(
            std::make_unique<LiveRecordingWindowView>(store, LiveRecordingWindowView::Actions{}),
            AppWindow::Style{"Recording", QSize(460, 360), true});
        window->present();
        session->admitChunk(bytes("text:first words"));
        // The second chunk comes once the window shows the first one's words.
        QObject::connect(&shown, &QTimer::timeout, [&] {
            if (!window->findChild<QPlainTextEdit*>("transcript")
                     ->toPlainText()
                     .contains(QStringLiteral("first words")))
                return;
            shown.stop();
            session->admitChunk(bytes("hold"));
        });
        shown.start(10);
    });
    const int status = QApplication::exec();
    exitGuard.reset();
    BackgroundWork::shared().stopAndWait();
    store.setActiveSession(nullptr);
    return status;
}
