/*
 * Transcribes one file on a background thread and publishes the result on the GUI thread. run()
 * starts a job that calls the static transcribe(), which turns text or a caught exception into an
 * Outcome; the job posts that to the GUI thread, where the matching deliver() overload updates the
 * observed fields. Text that is not empty then goes to the file and the clipboard, and
 * showDelivery() words the status from both. The job works on copies and touches no field off the
 * GUI thread, so the fields need no lock.
 */
#include "app/sessions/FileTranscriptionSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "app/capture/Trace.h"
#include "app/sessions/BackgroundWork.h"
#include "app/sessions/GuiThread.h"
#include "app/sessions/TranscriptSaver.h"
#include "core/support/FoundationExtensions.h"
#include "platform/audio/AudioFile.h"
#include "platform/text/Graphemes.h"

namespace Sayloft {
namespace fs = std::filesystem;

namespace {

QString nameOf(const fs::path& file) {
    return QString::fromStdString(file.filename().string());
}

// Characters as the user perceives them: grapheme clusters.
std::size_t characterCount(const QString& text) {
    // Borrows the text's own UTF-16 buffer for this call; a letter with a separate combining
    // accent is two units but counts once.
    return Platform::graphemeCount(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
}

// Assigns and tells whether the value changed.
template <typename Value>
bool assign(Value& field, const Value& value) {
    if (field == value) {
        return false;
    }
    field = value;
    return true;
}

} // namespace

FileTranscriptionSession::FileTranscriptionSession(std::filesystem::path fileURL,
                                                   WhisperModel model, bool saveToFile)
    : FileTranscriptionSession(std::move(fileURL), model, saveToFile, Services{}) {}

FileTranscriptionSession::FileTranscriptionSession(std::filesystem::path fileURL,
                                                   WhisperModel model, bool saveToFile,
                                                   Services services)
    : fileURL_(std::move(fileURL)), model_(model), saveToFile_(saveToFile),
      services_(std::move(services)) {
    // The clipboard can change long after delivery, and the status has to follow it.
    if (services_.pasteboard)
        connect(services_.pasteboard.get(), &Pasteboard::changed, this,
                &FileTranscriptionSession::showDelivery);
}

FileTranscriptionSession::~FileTranscriptionSession() = default;

FileTranscriptionSession::Outcome FileTranscriptionSession::transcribe(Transcriber& transcriber,
                                                                       const fs::path& file,
                                                                       WhisperModel model,
                                                                       std::stop_token quitting) {
    const double deadline = FileTranscriptionSession::deadline(file);
    Trace::log(OndrelCore::formatted("file transcribe start — %s model=%s deadline=%.0fs",
                                     file.c_str(), std::string(model.rawValue()).c_str(),
                                     deadline));
    // Taken after the deadline is read, so the traced time leaves out opening the file for its
    // duration.
    const auto started = std::chrono::steady_clock::now();
    try {
        // Trimming turns text of nothing but white space into an empty one, which deliver()
        // reports as no speech.
        const QString text =
            QString::fromStdString(
                transcriber.transcribe(file, std::nullopt, deadline, std::move(quitting)))
                .trimmed();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        Trace::log(OndrelCore::formatted("file transcribe OK — %zu chars in %.1fs",
                                         characterCount(text), took.count()));
        return Transcript{text};
    } catch (...) {
        // An exception that left this function would keep the outcome from being posted, and the
        // session would stay in progress.
        const std::string description = OndrelCore::descriptionOf(std::current_exception());
        Trace::log("file transcribe FAILED — " + description);
        return Failure{QString::fromStdString(description)};
    }
}

void FileTranscriptionSession::run(std::function<void()> done) {
    setStatusMessage(QStringLiteral("Transcribing ") + nameOf(fileURL_) + QStringLiteral("…"));
    auto transcriber = services_.transcriber ? services_.transcriber
                                             : std::make_shared<WhisperTranscriber>(model_);
    // The worker holds the session weakly and hands the outcome, with the completion, to the
    // GUI thread: a session dropped meanwhile is never touched, and whatever the completion
    // holds is released there.
    const auto completion = std::make_shared<std::function<void()>>(std::move(done));
    // Copied into the job and kept here for the catch below; both copies share one completion. The
    // locked pointer keeps the session alive through delivery and completion, even if a slot drops
    // its last other owner.
    const auto finish = [weak = weak_from_this(), completion](const Outcome& outcome) {
        if (const auto session = weak.lock()) {
            std::visit([&](const auto& end) { session->deliver(end); }, outcome);
            if (*completion)
                (*completion)();
        }
    };
    try {
        BackgroundWork::shared().run([finish, transcriber = std::move(transcriber), file = fileURL_,
                                      model = model_](std::stop_token quitting) mutable {
            // The transcription runs while this capture is initialized, so still on the worker;
            // only finish(outcome) waits for the GUI thread.
            postToGuiThread([finish = std::move(finish),
                             outcome = transcribe(*transcriber, file, model, std::move(quitting))] {
                finish(outcome);
            });
        });
    } catch (const std::system_error& error) {
        // The job could not be started, so the failure is delivered right here, before run()
        // returns, and the completion still runs.
        Trace::log(std::string("file transcribe FAILED — ") + error.what());
        finish(Failure{QString::fromStdString(error.what())});
    }
}

void FileTranscriptionSession::deliver(const Transcript& transcript) {
    setInProgress(false);
    if (transcript.text.isEmpty()) {
        // The final transcript stays unset, so a later clipboard change cannot replace this
        // message.
        setStatusMessage(QStringLiteral("No speech detected in ") + nameOf(fileURL_) +
                         QStringLiteral("."));
        return;
    }
    // Set before the clipboard is written, because showDelivery() does nothing without it.
    setFinalTranscript(transcript.text);
    // Saving comes before the clipboard step, which reads savedFileURL_ to decide whether to mark
    // the text as saved.
    if (saveToFile_)
        setSavedFileURL(TranscriptSaver::autoSave(transcript.text));
    if (services_.pasteboard) {
        // Clipboard and file text are the same here; a live session's file text may end with a
        // note.
        services_.pasteboard->setString(*this, transcript.text, transcript.text);
        if (savedFileURL_)
            services_.pasteboard->markSaved(transcript.text);
    }
    showDelivery();
}

// Whether the clipboard still holds the transcript, and whether a file does.
void FileTranscriptionSession::showDelivery() {
    // Clipboard changes also arrive before delivery and after a failure; the status then stays as
    // it is.
    if (!finalTranscript_)
        return;
    const bool held = !services_.pasteboard || services_.pasteboard->holds(*finalTranscript_);
    setStatusMessage(Pasteboard::deliveredStatus(held, saveToFile_, savedFileURL_));
}

void FileTranscriptionSession::deliver(const Failure& failure) {
    setFailure(failure.description);
    setStatusMessage(QStringLiteral("Transcription failed: ") + failure.description);
    setInProgress(false);
}

double FileTranscriptionSession::deadline(const fs::path& fileURL) {
    // Also used when the file cannot be opened: the transcription is tried all the same.
    constexpr double unknown = 600;
    try {
        const Platform::AudioFile file(fileURL.string());
        const double seconds =
            static_cast<double>(file.length()) / file.processingFormat().sampleRate;
        // A sample rate of zero gives infinity or NaN, which the first test catches.
        if (!std::isfinite(seconds) || seconds <= 0)
            return unknown;
        // The floor holds up to 40 seconds of audio: 30 seconds give 120, not 90, while 10 minutes
        // give 1800.
        return std::max(3 * seconds, 120.0);
    } catch (const std::exception&) {
        return unknown;
    }
}

void FileTranscriptionSession::setStatusMessage(const QString& message) {
    if (assign(statusMessage_, message)) {
        emit statusMessageChanged();
    }
}

void FileTranscriptionSession::setInProgress(bool inProgress) {
    if (assign(inProgress_, inProgress)) {
        emit inProgressChanged();
    }
}

void FileTranscriptionSession::setFinalTranscript(const std::optional<QString>& text) {
    if (assign(finalTranscript_, text)) {
        emit finalTranscriptChanged();
    }
}

// No file over no file counts as unchanged, so nothing is emitted then.
void FileTranscriptionSession::setSavedFileURL(const std::optional<std::filesystem::path>& url) {
    if (assign(savedFileURL_, url)) {
        emit savedFileURLChanged();
    }
}

void FileTranscriptionSession::setFailure(const std::optional<QString>& failure) {
    if (assign(failure_, failure)) {
        emit failureChanged();
    }
}

} // namespace Sayloft
