// Quits while files are being transcribed on the process's engine, the way the tray application
// quits: the event loop ends, the background work is stopped and waited for, and main returns.
// The quit comes while the model loads or while the decoder runs: the stand-in's text decoder,
// as the runtime builds or runs it, holds the transcriptions there until the quit's stop, and
// asks for the quit once they are all held. Writes how many transcriptions were still running
// at the quit, then the status each ended with. Usage:
// quit_during_transcription <audio file> <transcriptions> loading|decoding
#include <QCoreApplication>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/sessions/BackgroundWork.h"
#include "app/sessions/FileTranscriptionSession.h"
#include "app/sessions/GuiThread.h"
#include "platform/ml/Architecture.h"

namespace {

using namespace Sayloft;

// Holds every thread that reaches it until the quit's stop; asks for the quit once that many
// are held.
class Hold {
public:
    explicit Hold(int threads) : threads_(threads) {}

    void wait() {
        std::unique_lock lock(mutex_);
        if (++arrived_ == threads_)
            postToGuiThread([] { QCoreApplication::quit(); });
        changed_.wait(lock, [this] { return released_; });
    }
    // Background work: lets the held threads go once the quit asks the background work to stop,
    // so that they go on with the stop already asked for.
    void releaseAtTheStop(std::stop_token quitting) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, quitting, [] { return false; });
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    const int threads_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    int arrived_ = 0;
    bool released_ = false;
};

// The runtime's decoder network, run through the hold.
class HeldDecoder : public ML::Architecture {
public:
    HeldDecoder(std::unique_ptr<ML::Architecture> network, Hold& hold)
        : network_(std::move(network)), hold_(hold) {}

    Features predict(const Features& inputs, Features* state) const override {
        hold_.wait();
        return network_->predict(inputs, state);
    }
    std::optional<Features> makeState() const override { return network_->makeState(); }

private:
    const std::unique_ptr<ML::Architecture> network_;
    Hold& hold_;
};

// Has the runtime build the decoder network through the hold (loading) or run it through the
// hold (decoding).
void holdTheDecoder(Hold& hold, bool whileLoading) {
    auto& registry = ML::ArchitectureRegistry::shared();
    const auto build = *registry.find("whisper-decoder");
    registry.add("whisper-decoder", [build, &hold, whileLoading](const auto& manifest, auto weights,
                                                                 const auto& configuration) {
        if (whileLoading) {
            hold.wait();
            return build(manifest, std::move(weights), configuration);
        }
        return std::unique_ptr<ML::Architecture>(std::make_unique<HeldDecoder>(
            build(manifest, std::move(weights), configuration), hold));
    });
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    QCoreApplication application(argc, argv);
    const int transcriptions = std::stoi(argv[2]);
    const bool whileLoading = std::string(argv[3]) == "loading";
    // One thread loads the model while the others wait for it; every one decodes.
    static Hold hold(whileLoading ? 1 : transcriptions);
    holdTheDecoder(hold, whileLoading);
    BackgroundWork::shared().run([](std::stop_token quitting) { hold.releaseAtTheStop(quitting); });

    std::vector<std::shared_ptr<FileTranscriptionSession>> sessions;
    for (int count = transcriptions; count > 0; --count) {
        sessions.push_back(
            std::make_shared<FileTranscriptionSession>(argv[1], WhisperModel::small, false));
        // One that ends before the quit ends the wait for it.
        sessions.back()->run([] { QCoreApplication::quit(); });
    }
    const int status = QCoreApplication::exec();
    int running = 0;
    for (const auto& session : sessions)
        running += session->inProgress() ? 1 : 0;
    std::printf("running at the quit: %d\n", running);
    BackgroundWork::shared().stopAndWait();
    // The outcomes the stopped transcriptions posted.
    QCoreApplication::sendPostedEvents();
    for (const auto& session : sessions)
        std::printf("%s\n", qPrintable(session->statusMessage()));
    return status;
}
