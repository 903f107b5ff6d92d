#include "app/sessions/LiveTranscriptionSession.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <variant>

#include "app/capture/AudioRecorder.h"
#include "app/capture/RecordingFile.h"
#include "app/capture/SystemAudioCoordinator.h"
#include "app/capture/Trace.h"
#include "app/sessions/AudioSaver.h"
#include "app/sessions/BackgroundWork.h"
#include "app/sessions/ChunkFolder.h"
#include "app/sessions/FailureMessage.h"
#include "app/sessions/GuiThread.h"
#include "app/sessions/TranscriptSaver.h"
#include "app/sessions/VADChunker.h"
#include "platform/sys/FileWrites.h"
#include "platform/sys/System.h"
#include "platform/sys/UUID.h"
#include "platform/text/Graphemes.h"

namespace Sayloft {

namespace {

namespace fs = std::filesystem;

// The engine's chunks in flight at most; a chunk that comes while this many run is dropped.
constexpr std::int64_t maxPendingChunks = 4;
// Failures in a row from which the error banner shows.
constexpr std::int64_t failuresForBanner = 3;
// Characters of the engine's message the banner shows at most.
constexpr std::size_t bannerCharacters = 140;
constexpr double systemAudioSampleRate = 48000;

template <typename... Arguments>
std::string format(const char* pattern, Arguments... arguments) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, arguments...);
    return text;
}

std::string memoryFigure() {
    return format("%.0f", Platform::residentMemoryMiB());
}

std::string sourceDescription(const LiveAudioSource& source) {
    if (const auto* app = std::get_if<AppAudioSource>(&source))
        return "appAudio(" + app->name + ")";
    return "microphone";
}

QString statusText(WhisperServer::StartupPhase phase, WhisperModel model) {
    switch (phase) {
    case WhisperServer::StartupPhase::importing:
        return QStringLiteral("Starting Whisper…");
    case WhisperServer::StartupPhase::loadingModel:
        return QStringLiteral("Loading ") + QString::fromUtf8(model.displayName()) + u'…';
    case WhisperServer::StartupPhase::warming:
        return QStringLiteral("Warming up…");
    case WhisperServer::StartupPhase::ready:
        break;
    }
    return QStringLiteral("Listening…");
}

std::u16string_view utf16(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// The first `count` user-perceived characters (grapheme clusters) of the text.
QString leadingCharacters(const QString& text, std::size_t count) {
    const auto boundaries = Platform::graphemeBoundaries(utf16(text));
    if (boundaries.size() <= count + 1)
        return text;
    return text.left(static_cast<qsizetype>(boundaries[count]));
}

std::size_t characterCount(const QString& text) {
    return Platform::graphemeCount(utf16(text));
}

// Whether anything but spaces and tabs is left (Unicode space separators count as spaces).
bool hasText(const QString& text) {
    for (const QChar c : text)
        if (c != u'\t' && c.category() != QChar::Separator_Space)
            return true;
    return false;
}

QString fileName(const fs::path& path) {
    return QString::fromStdString(path.filename().string());
}

// "m:ss" of the duration's whole seconds.
std::string minutesAndSeconds(double duration) {
    const double whole = std::trunc(duration);
    const auto seconds = whole > 0 && whole < 9.2e18 ? static_cast<std::int64_t>(whole) : 0;
    return format("%" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
}

// Runs the work on a background thread, which a quit waits for. The work hands its completion on
// to the GUI thread rather than keeping a copy: what a completion holds (the session, often) is
// released there.
template <typename Work>
void runDetached(Work work) {
    BackgroundWork::shared().run([work = std::move(work)](std::stop_token) mutable { work(); });
}

// Ends the system-audio capture that a session began and nobody will stop now.
void endAbandonedCapture(SystemAudioCoordinator* systemAudio) {
    try {
        runDetached([systemAudio] {
            try {
                systemAudio->stop();
            } catch (...) {
            }
        });
    } catch (const std::system_error&) {
        // No thread, or the application is quitting: the capture ends with the process.
    }
}

// Runs the work on the GUI thread with the session, unless the session is gone by then.
template <typename Session, typename Work>
void postToSession(std::weak_ptr<Session> weak, Work work) {
    postToGuiThread([weak = std::move(weak), work = std::move(work)]() mutable {
        if (const auto session = weak.lock())
            work(*session);
    });
}

// Writes the chunk to "<chunk folder>/<uuid>.wav". Throws std::system_error with the reason,
// leaving nothing behind.
fs::path writeChunkFile(const std::vector<std::uint8_t>& wavData) {
    const fs::path folder = ChunkFolder::make();
    const fs::path file = folder / (Platform::UUID::make().uuidString() + ".wav");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(),
                                "Could not create " + file.string());
    const std::uint8_t* bytes = wavData.data();
    std::size_t left = wavData.size();
    int failed = 0;
    while (left > 0 && !failed) {
        const ssize_t written = ::write(fd, bytes, left);
        if (written < 0 && errno != EINTR)
            failed = errno;
        if (written > 0) {
            bytes += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    if (::close(fd) != 0 && !failed)
        failed = errno;
    if (failed) {
        ::unlink(file.c_str());
        throw std::system_error(failed, std::generic_category(),
                                "Could not write " + file.string());
    }
    return file;
}

// The file system's words for what went wrong: "No space left on device".
QString reasonOf(const std::system_error& error) {
    return QString::fromStdString(error.code().message());
}

// The running transcript with a chunk's words after it.
QString joined(const QString& transcript, const QString& words) {
    return transcript.isEmpty() ? words : transcript + u' ' + words;
}

// The text as a file keeps it: followed by the note, when there is one.
QString withNote(const QString& text, const std::optional<QString>& note) {
    return note ? text + QStringLiteral("\n\n") + *note : text;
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

// The chunks' words where their threads leave them, for whoever cannot wait for the GUI thread:
// each chunk's from the end of its transcription until the session has shown them, and which
// chunks are still being transcribed. Every member may be called from any thread.
class LiveTranscriptionSession::ChunkWords {
public:
    // The chunk is being transcribed.
    void begin(std::int64_t id) {
        std::lock_guard lock(mutex_);
        running_.insert(id);
    }
    // Its transcription ended, with the words it heard, if any.
    void end(std::int64_t id, const std::optional<QString>& words) {
        {
            std::lock_guard lock(mutex_);
            running_.erase(id);
            if (words)
                ended_.emplace_back(id, *words);
        }
        changed_.notify_all();
    }
    // The session shows the chunk's words from now on.
    void shown(std::int64_t id) {
        std::lock_guard lock(mutex_);
        std::erase_if(ended_, [id](const auto& chunk) { return chunk.first == id; });
    }
    // Waits until no chunk is being transcribed, or the deadline; then the words not shown, in
    // the order their chunks ended.
    std::vector<QString> unshown(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [this] { return running_.empty(); });
        std::vector<QString> words;
        for (const auto& chunk : ended_)
            words.push_back(chunk.second);
        return words;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::int64_t> running_;
    std::vector<std::pair<std::int64_t, QString>> ended_;
};

LiveTranscriptionSession::LiveTranscriptionSession(LiveCaptureConfig config, RecordingMode mode)
    : LiveTranscriptionSession(std::move(config), mode, Services{}) {}

LiveTranscriptionSession::LiveTranscriptionSession(LiveCaptureConfig config, RecordingMode mode,
                                                   Services services)
    : config_(std::move(config)), mode_(mode), services_(std::move(services)),
      chunkWords_(std::make_shared<ChunkWords>()) {
    if (mode_ == RecordingMode::live) {
        startupPhase_ = WhisperServer::StartupPhase::importing;
    }
    if (services_.pasteboard)
        connect(services_.pasteboard.get(), &Pasteboard::changed, this,
                &LiveTranscriptionSession::showDelivery);
}

// Chunks still being transcribed are of no use to anyone any more, nor is a system-audio capture
// still running.
LiveTranscriptionSession::~LiveTranscriptionSession() {
    for (auto& [id, task] : chunkTasks_)
        task.request_stop();
    if (capturingSystemAudio_)
        endAbandonedCapture(&coordinator());
}

WhisperEngine& LiveTranscriptionSession::engine() const {
    return services_.engine ? *services_.engine : WhisperEngine::shared();
}

SystemAudioCoordinator& LiveTranscriptionSession::coordinator() const {
    return services_.coordinator ? *services_.coordinator : SystemAudioCoordinator::shared();
}

std::optional<double> LiveTranscriptionSession::chunkerSampleRate() const {
    if (!chunker_)
        return std::nullopt;
    return chunker_->sampleRate();
}

// ---- Start

void LiveTranscriptionSession::start(Completion done) {
    Trace::log("session start — source=" + sourceDescription(config_.source) +
               " mode=" + std::string(description(mode_)) +
               " model=" + std::string(config_.model.rawValue()) + " mem=" + memoryFigure() + "MB");
    if (mode_ == RecordingMode::recordOnly) {
        setStartupPhase(std::nullopt);
        setStatusMessage(QStringLiteral("Recording…"));
        startCapture(std::move(done));
        return;
    }
    setStatusMessage(statusText(WhisperServer::StartupPhase::importing, config_.model));
    setStartupPhase(WhisperServer::StartupPhase::importing);
    server_ = std::make_shared<WhisperServer>(config_.model, engine());

    // Phase updates are posted, as is the end of the preparation after them: every update has
    // run when the session goes on listening.
    WeakSelf weak = weak_from_this();
    const WhisperModel model = config_.model;
    WhisperServer::PhaseHandler onPhase = [weak, model](WhisperServer::StartupPhase phase) {
        postToSession(weak, [phase, model](LiveTranscriptionSession& session) {
            session.setStartupPhase(phase);
            session.setStatusMessage(statusText(phase, model));
        });
    };
    try {
        runDetached([server = server_, onPhase, weak, done]() mutable {
            std::exception_ptr failure;
            try {
                server->start(onPhase);
            } catch (...) {
                failure = std::current_exception();
            }
            postToSession(weak,
                          [failure, done = std::move(done)](LiveTranscriptionSession& session) {
                              if (failure) {
                                  if (done)
                                      done(failure);
                                  return;
                              }
                              session.setStartupPhase(std::nullopt);
                              session.setStatusMessage(QStringLiteral("Listening…"));
                              session.startCapture(done);
                          });
        });
    } catch (...) {
        if (done)
            done(std::current_exception());
    }
}

// Starts the microphone or system-audio capture; a live session then listens, a record-only one
// writes every block from the first on to its file.
void LiveTranscriptionSession::startCapture(Completion done) {
    const bool recordOnly = mode_ == RecordingMode::recordOnly;
    const auto* app = std::get_if<AppAudioSource>(&config_.source);
    std::shared_ptr<AudioRecorder> recorder;
    if (!app) {
        micRecorder_ = std::make_shared<AudioRecorder>();
        recorder = micRecorder_;
    }
    SystemAudioCoordinator* systemAudio = app ? &coordinator() : nullptr;
    std::optional<AppAudioSource> source = app ? std::optional(*app) : std::nullopt;
    WeakSelf weak = weak_from_this();
    try {
        runDetached([recorder, systemAudio, source, recordOnly, weak, done]() mutable {
            std::exception_ptr failure;
            double rate = systemAudioSampleRate;
            std::shared_ptr<RecordingFile> file;
            try {
                if (recordOnly)
                    file = std::make_shared<RecordingFile>(RecordingFile::inProgressFolder(),
                                                           recorder ? recorder->sampleRate()
                                                                    : systemAudioSampleRate);
                if (recorder) {
                    // The microphone's rate is known once it starts, before its first block.
                    if (file)
                        recorder->setSampleSink(
                            [file, mic = std::weak_ptr(recorder)](std::span<const float> block) {
                                if (const auto strong = mic.lock())
                                    file->append(block, strong->sampleRate());
                            });
                    recorder->start(false);
                    rate = recorder->sampleRate();
                } else {
                    AudioRecorder::SampleSink sink;
                    if (file)
                        sink = [file](std::span<const float> block) {
                            file->append(block, systemAudioSampleRate);
                        };
                    systemAudio->start(source, false, std::move(sink));
                }
            } catch (const std::system_error& error) {
                failure =
                    file ? std::current_exception()
                         : std::make_exception_ptr(std::runtime_error(
                               "Couldn't create the recording file: " + error.code().message()));
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure && file) {
                file->close();
                std::error_code ignored;
                fs::remove(file->path(), ignored);
                file.reset();
            }
            postToGuiThread([weak, failure, rate, systemAudio, mic = recorder != nullptr, file,
                             done = std::move(done)] {
                const auto session = weak.lock();
                if (!session) {
                    // The capture this start began is nobody's now: end it. A microphone
                    // recorder ends with its last owner; its file stays for the next start.
                    if (!failure && !mic)
                        endAbandonedCapture(systemAudio);
                    return;
                }
                session->capturingSystemAudio_ = !failure && !mic;
                session->recordingFile_ = file;
                if (!failure) {
                    session->recordingStarted_ = std::chrono::steady_clock::now();
                    session->watchCapture();
                }
                if (!failure && session->mode_ == RecordingMode::live)
                    session->listen(rate);
                if (done)
                    done(failure);
            });
        });
    } catch (...) {
        if (done)
            done(std::current_exception());
    }
}

// What the capture tells reaches the session on the GUI thread, with the moment it was told.
void LiveTranscriptionSession::watchCapture() {
    CaptureBuffer::NoticeSink sink = [weak = weak_from_this()](CaptureNotice notice) {
        postToSession(
            weak, [notice, at = std::chrono::steady_clock::now()](
                      LiveTranscriptionSession& session) { session.captureNoticed(notice, at); });
    };
    if (micRecorder_)
        micRecorder_->setNoticeSink(std::move(sink));
    else
        coordinator().setNoticeSink(std::move(sink));
}

// A capture whose stream failed has ended: the session stops, keeping what came before.
void LiveTranscriptionSession::captureNoticed(CaptureNotice notice,
                                              std::chrono::steady_clock::time_point at) {
    if (!micRecorder_ && !capturingSystemAudio_)
        return; // its stop has already taken the recording
    switch (notice) {
    case CaptureNotice::streamFailed:
        captureFailed_ = true;
        stop(nullptr);
        break;
    case CaptureNotice::appGone: {
        const auto* app = std::get_if<AppAudioSource>(&config_.source);
        const QString note =
            QString::fromStdString((app ? app->name : std::string("The application")) +
                                   " is no longer running; recording all audio.");
        setSourceNote(note);
        allAudio_.push_back({secondsRecorded(at), std::nullopt});
        if (!isStopping_)
            setStatusMessage(note);
        break;
    }
    case CaptureNotice::appBack:
        setSourceNote(std::nullopt);
        if (!allAudio_.empty() && !allAudio_.back().to)
            allAudio_.back().to = secondsRecorded(at);
        if (!isStopping_)
            setStatusMessage(mode_ == RecordingMode::recordOnly ? QStringLiteral("Recording…")
                                                                : QStringLiteral("Listening…"));
        break;
    }
}

// Cuts what the capture hears into chunks from now on. The sink holds the chunker weakly and the
// chunker's callback the session, so that a dropped session or chunker stops being fed.
void LiveTranscriptionSession::listen(double sampleRate) {
    chunker_ = std::make_shared<VADChunker>(sampleRate);
    WeakSelf weak = weak_from_this();
    chunker_->setOnChunk([weak](std::vector<std::uint8_t> wavData) {
        auto chunk = std::make_shared<std::vector<std::uint8_t>>(std::move(wavData));
        postToSession(weak, [chunk](LiveTranscriptionSession& session) {
            session.admitChunk(std::move(*chunk));
        });
    });
    AudioRecorder::SampleSink sink = [chunker =
                                          std::weak_ptr(chunker_)](std::span<const float> block) {
        if (const auto strong = chunker.lock())
            strong->feed(block);
    };
    if (micRecorder_)
        micRecorder_->setSampleSink(std::move(sink));
    else
        coordinator().setSampleSink(std::move(sink));
}

// ---- Chunks

void LiveTranscriptionSession::admitChunk(std::vector<std::uint8_t> wavData) {
    if (isFinishing_)
        return;
    if (pendingChunks_ >= maxPendingChunks) {
        Trace::log("chunk dropped — transcriber behind, pending=" + std::to_string(pendingChunks_));
        return;
    }
    const std::int64_t id = nextChunkID_;
    std::stop_source task;
    WeakSelf weak = weak_from_this();
    // The chunk's file is gone before its outcome and its completion arrive, in one post; its
    // words are left where an end of the process finds them first.
    auto transcribe = [server = server_, task, weak, id, words = chunkWords_,
                       wavData = std::move(wavData)](std::stop_token quitting) mutable {
        const std::stop_callback quit(quitting, [&task] { task.request_stop(); });
        const std::stop_token stop = task.get_token();
        std::optional<QString> text, failure, lost;
        std::optional<fs::path> file;
        // A session that is finishing has cancelled the chunk: it is not transcribed.
        if (server && !stop.stop_requested()) {
            try {
                file = writeChunkFile(wavData);
            } catch (const std::system_error& error) {
                lost = reasonOf(error);
            }
        }
        if (file) {
            try {
                text = QString::fromStdString(server->transcribe(*file, std::nullopt, stop));
            } catch (...) {
                failure = failureMessage(std::current_exception());
            }
            std::error_code ignored;
            fs::remove(*file, ignored);
        }
        const bool heard = text && hasText(*text);
        words->end(id, heard ? text : std::nullopt);
        postToSession(weak, [id, text, heard, failure, lost](LiveTranscriptionSession& session) {
            if (heard)
                session.chunkTranscribed(*text);
            else if (failure)
                session.recordChunkFailure(*failure);
            else if (lost)
                session.chunkLost(*lost);
            session.chunkCompleted(id);
        });
    };
    chunkWords_->begin(id);
    try {
        BackgroundWork::shared().run(std::move(transcribe));
    } catch (const std::system_error&) {
        chunkWords_->end(id, std::nullopt);
        return; // no thread for it: the chunk is lost
    }
    ++pendingChunks_;
    ++nextChunkID_;
    chunkTasks_.emplace(id, std::move(task));
}

void LiveTranscriptionSession::chunkTranscribed(const QString& text) {
    consecutiveChunkFailures_ = 0;
    setChunkError(std::nullopt);
    appendTranscript(text);
}

// A chunk whose audio never reached the engine: the delivered text misses it, which the user is
// told when the session ends.
void LiveTranscriptionSession::chunkLost(const QString& reason) {
    Trace::log("chunk lost — its audio file could not be written: " + reason.toStdString());
    if (!lostChunks_)
        lostChunks_ = reason;
}

void LiveTranscriptionSession::recordChunkFailure(const QString& message) {
    if (isFinishing_)
        return;
    if (++consecutiveChunkFailures_ < failuresForBanner)
        return;
    const QString banner =
        QStringLiteral("Whisper error: ") + leadingCharacters(message, bannerCharacters);
    setChunkError(banner);
    setStatusMessage(banner);
}

void LiveTranscriptionSession::chunkCompleted(std::int64_t id) {
    --pendingChunks_;
    chunkTasks_.erase(id);
    chunkWords_->shown(id);
    if (isDraining_ && pendingChunks_ <= 0)
        endDrain();
}

void LiveTranscriptionSession::appendTranscript(const QString& text) {
    setLiveTranscript(joined(liveTranscript_, text));
}

// ---- Stop

void LiveTranscriptionSession::stop(Completion done) {
    if (didFinish_ || isStopping_)
        return;
    isStopping_ = true;
    setStatusMessage(QStringLiteral("Finishing…"));
    Trace::log("stop pressed — mem=" + memoryFigure() + "MB");

    // The chunker's last chunk is admitted before the capture's end comes back, both posted in
    // this order from the one thread.
    std::shared_ptr<VADChunker> chunker = mode_ == RecordingMode::live ? chunker_ : nullptr;
    std::shared_ptr<AudioRecorder> recorder = micRecorder_;
    SystemAudioCoordinator* systemAudio =
        std::holds_alternative<AppAudioSource>(config_.source) ? &coordinator() : nullptr;
    std::shared_ptr<RecordingFile> file = recordingFile_;
    WeakSelf weak = weak_from_this();
    try {
        runDetached([chunker, recorder, systemAudio, file, weak, done]() mutable {
            std::exception_ptr failure;
            auto recording = std::make_shared<CapturedRecording>();
            try {
                if (chunker)
                    chunker->flush();
                if (systemAudio)
                    *recording = systemAudio->stop();
                else if (recorder)
                    *recording = recorder->stop();
            } catch (...) {
                failure = std::current_exception();
            }
            // The capture has handed over its last block: the file is complete.
            std::optional<SavedRecording> saved;
            if (!failure && file) {
                recording->duration = file->duration();
                saved = saveRecording(*file);
            }
            postToSession(weak, [failure, recording, saved,
                                 done = std::move(done)](LiveTranscriptionSession& session) {
                if (failure) {
                    session.isStopping_ = false;
                    emit session.stopFailed();
                    if (done)
                        done(failure);
                    return;
                }
                session.captureStopped(*recording, done);
                if (session.mode_ == RecordingMode::live)
                    return;
                if (saved)
                    session.finishRecordOnly(*saved);
                else
                    session.finishRecordOnly(SavedRecording{});
                if (session.captureEndNote_)
                    session.setChunkError(session.captureEndNote_);
                if (done)
                    done(nullptr);
            });
        });
    } catch (...) {
        isStopping_ = false;
        emit stopFailed();
        if (done)
            done(std::current_exception());
    }
}

void LiveTranscriptionSession::captureStopped(const CapturedRecording& recording, Completion done) {
    micRecorder_.reset();
    capturingSystemAudio_ = false;
    // A record-only recording is its file; the recorder buffered nothing.
    const std::uint64_t size =
        recordingFile_ ? 44 + recordingFile_->sampleCount() * 2 : recording.wavData.size();
    const double bytes = static_cast<double>(size);
    Trace::log(format("recorder stopped — duration=%.1fs wavBytes=%" PRIu64 " (%.1fMB) mem=",
                      recording.duration, size, bytes / 1048576) +
               memoryFigure() + "MB");
    // The durations shown are those of the samples kept, never the clock's: a record-only
    // recording's are its file's.
    const double rate = recording.sampleRate > 0 ? recording.sampleRate : 1;
    const double seconds =
        recordingFile_ ? recording.duration : static_cast<double>(recording.sampleCount) / rate;
    setCapturedDuration(seconds);
    noteAllAudio(seconds);
    if (captureFailed_) {
        captureEndNote_ = QString::fromStdString(
            "The sound server stopped; the recording ends at " + minutesAndSeconds(seconds) + ".");
        Trace::log("capture ended by a stream failure — " + captureEndNote_->toStdString());
    }
    if (mode_ == RecordingMode::live)
        finishLive(std::move(done));
}

// Waits for the chunks in flight until none is left or the deadline passes, on the GUI thread's
// events: the completions that lower the count keep arriving meanwhile.
void LiveTranscriptionSession::finishLive(Completion done) {
    isFinishing_ = true;
    Trace::log("finishLive — draining, pending=" + std::to_string(pendingChunks_));
    drainDone_ = std::move(done);
    isDraining_ = true;
    if (pendingChunks_ <= 0) {
        endDrain();
        return;
    }
    QTimer::singleShot(services_.drainDeadline, QCoreApplication::instance(),
                       [weak = weak_from_this()] {
                           if (const auto session = weak.lock())
                               session->endDrain();
                       });
}

// Cancels the chunks still in flight (whatever they give later never reaches the delivered
// text) and delivers.
void LiveTranscriptionSession::endDrain() {
    if (!isDraining_)
        return;
    isDraining_ = false;
    for (auto& [id, task] : chunkTasks_)
        task.request_stop();
    chunkTasks_.clear();
    server_.reset();
    chunker_.reset();
    const QString text = liveTranscript_.trimmed();
    Trace::log("finishLive done — " + std::to_string(characterCount(text)) + " chars");
    deliver(text);
    if (captureEndNote_)
        setChunkError(captureEndNote_);
    setDidFinish(true);
    if (const Completion done = std::exchange(drainDone_, {}))
        done(nullptr);
}

void LiveTranscriptionSession::deliver(const QString& text) {
    const std::optional<QString> lost =
        lostChunks_
            ? std::optional(QStringLiteral("Some audio could not be transcribed: ") + *lostChunks_)
            : std::nullopt;
    if (text.isEmpty()) {
        setStatusMessage(lost.value_or(QStringLiteral("No speech detected.")));
        return;
    }
    if (lost)
        setChunkError(lost);
    setFinalTranscript(text);
    const QString fileText = *transcriptForFile();
    if (config_.saveToFile)
        setSavedFileURL(TranscriptSaver::autoSave(fileText));
    if (services_.pasteboard) {
        services_.pasteboard->setString(*this, text, fileText);
        if (savedFileURL_)
            services_.pasteboard->markSaved(text);
    }
    showDelivery();
}

// Whether the clipboard still holds the transcript, and whether a file does.
void LiveTranscriptionSession::showDelivery() {
    if (!finalTranscript_)
        return;
    const bool held = !services_.pasteboard || services_.pasteboard->holds(*finalTranscript_);
    setStatusMessage(Pasteboard::deliveredStatus(held, config_.saveToFile, savedFileURL_));
}

std::optional<QString> LiveTranscriptionSession::transcriptForFile() const {
    if (!finalTranscript_)
        return std::nullopt;
    return withNote(*finalTranscript_, allAudio_.empty() ? std::nullopt : sourceNote_);
}

std::optional<QString>
LiveTranscriptionSession::transcriptAtExit(std::chrono::steady_clock::time_point deadline) const {
    if (mode_ != RecordingMode::live || didFinish_)
        return std::nullopt;
    QString text = liveTranscript_;
    for (const QString& words : chunkWords_->unshown(deadline))
        text = joined(text, words);
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return withNote(text, allAudioNote(secondsRecorded(std::chrono::steady_clock::now())));
}

double LiveTranscriptionSession::secondsRecorded(std::chrono::steady_clock::time_point at) const {
    if (!recordingStarted_ || at <= *recordingStarted_)
        return 0;
    return std::chrono::duration<double>(at - *recordingStarted_).count();
}

void LiveTranscriptionSession::noteAllAudio(double length) {
    const std::optional<QString> note = allAudioNote(length);
    if (!note)
        return;
    setSourceNote(note);
    Trace::log("all audio recorded — " + note->toStdString());
}

std::optional<QString> LiveTranscriptionSession::allAudioNote(double length) const {
    const auto* app = std::get_if<AppAudioSource>(&config_.source);
    if (allAudio_.empty() || !app)
        return std::nullopt;
    return allAudioNote(allAudio_, length, app->name);
}

QString LiveTranscriptionSession::allAudioNote(const std::vector<AllAudioStretch>& stretches,
                                               double length, const std::string& app) {
    std::string spans;
    for (std::size_t at = 0; at < stretches.size(); ++at) {
        const double from = std::min(stretches[at].from, length);
        const double to = std::clamp(stretches[at].to.value_or(length), from, length);
        spans += at == 0 ? "" : at + 1 == stretches.size() ? " and " : ", ";
        spans += to - from < 1 ? "for under a second at " + minutesAndSeconds(from)
                               : "from " + minutesAndSeconds(from) + " to " + minutesAndSeconds(to);
    }
    return QString::fromStdString("All audio was recorded " + spans + ", while " + app +
                                  " was not running.");
}

LiveTranscriptionSession::SavedRecording
LiveTranscriptionSession::saveRecording(RecordingFile& file) {
    file.close();
    SavedRecording saved;
    saved.recording = file.path();
    saved.duration = file.duration();
    saved.bytes = 44 + file.sampleCount() * 2;
    saved.lost = file.failure();
    try {
        saved.file = AudioSaver::keep(file.path());
    } catch (const std::system_error& error) {
        saved.failure = error.code().message();
    }
    return saved;
}

void LiveTranscriptionSession::finishRecordOnly(const SavedRecording& saved) {
    recordingFile_.reset();
    if (saved.recording.empty()) {
        setStatusMessage(QStringLiteral("No audio was captured."));
        Trace::log("finishRecordOnly — empty capture, nothing saved");
    } else if (saved.file) {
        setSavedAudioURL(*saved.file);
        QString status =
            QString::fromStdString("Saved " + minutesAndSeconds(saved.duration) + " to ") +
            fileName(*saved.file);
        if (saved.lost)
            status +=
                QString::fromStdString(" (later audio could not be written: " + *saved.lost + ")");
        setStatusMessage(status);
        Trace::log("finishRecordOnly — saved " + saved.file->string() +
                   " bytes=" + std::to_string(saved.bytes));
    } else {
        heldRecording_ = saved.recording;
        heldDuration_ = saved.duration;
        emit heldRecordingChanged();
        setStatusMessage(QStringLiteral("Couldn't save the recording. ") +
                         QString::fromStdString(saved.failure.value_or("")));
        Trace::log("finishRecordOnly — save FAILED: " + saved.failure.value_or("") +
                   "; the recording stays in " + saved.recording.string());
    }
    setDidFinish(true);
}

bool LiveTranscriptionSession::saveHeldRecordingAs(const fs::path& target) {
    if (!heldRecording_)
        return false;
    try {
        Platform::moveFile(*heldRecording_, target);
    } catch (const std::system_error& error) {
        setStatusMessage(QStringLiteral("Couldn't save the recording. ") + reasonOf(error));
        Trace::log("save as " + target.string() + " FAILED: " + error.code().message());
        return false;
    }
    Trace::log("recording saved as " + target.string());
    heldRecording_.reset();
    emit heldRecordingChanged();
    setSavedAudioURL(target);
    setStatusMessage(QString::fromStdString("Saved " + minutesAndSeconds(heldDuration_) + " to ") +
                     fileName(target));
    return true;
}

void LiveTranscriptionSession::discardHeldRecording() {
    if (!heldRecording_)
        return;
    std::error_code ignored;
    fs::remove(*heldRecording_, ignored);
    Trace::log("unsaved recording discarded — " + heldRecording_->string());
    heldRecording_.reset();
    emit heldRecordingChanged();
}

void LiveTranscriptionSession::endForQuit() {
    // Marked, so that the next start tells it from one a crash cut short.
    const auto keepForNextStart = [](const fs::path& file) {
        fs::path kept = file;
        try {
            kept = RecordingFile::markKept(file);
        } catch (const std::system_error& error) {
            Trace::log("quit — could not mark " + file.string() +
                       " as kept: " + error.code().message());
        }
        Trace::log("quit — the recording that was not saved stays in " + kept.string() +
                   "; it is recovered at the next start");
        return kept;
    };
    if (heldRecording_) {
        if (assign(heldRecording_, std::optional(keepForNextStart(*heldRecording_))))
            emit heldRecordingChanged();
        return;
    }
    if (didFinish_)
        return;
    if (recordingFile_) {
        recordingFile_->close();
        keepForNextStart(recordingFile_->path());
        return;
    }
    if (mode_ != RecordingMode::live)
        return;
    noteAllAudio(secondsRecorded(std::chrono::steady_clock::now()));
    isFinishing_ = true;
    isDraining_ = true;
    drainDone_ = {};
    endDrain();
}

void LiveTranscriptionSession::setStatusMessage(const QString& message) {
    if (assign(statusMessage_, message)) {
        emit statusMessageChanged();
    }
}

void LiveTranscriptionSession::setChunkError(const std::optional<QString>& error) {
    if (assign(chunkError_, error)) {
        emit chunkErrorChanged();
    }
}

void LiveTranscriptionSession::setSourceNote(const std::optional<QString>& note) {
    if (assign(sourceNote_, note)) {
        emit sourceNoteChanged();
    }
}

void LiveTranscriptionSession::setCapturedDuration(const std::optional<double>& duration) {
    if (assign(capturedDuration_, duration)) {
        emit capturedDurationChanged();
    }
}

void LiveTranscriptionSession::setStartupPhase(
    const std::optional<WhisperServer::StartupPhase>& phase) {
    if (assign(startupPhase_, phase)) {
        emit startupPhaseChanged();
    }
}

void LiveTranscriptionSession::setLiveTranscript(const QString& text) {
    if (assign(liveTranscript_, text)) {
        emit liveTranscriptChanged();
    }
}

void LiveTranscriptionSession::setFinalTranscript(const std::optional<QString>& text) {
    if (assign(finalTranscript_, text)) {
        emit finalTranscriptChanged();
    }
}

void LiveTranscriptionSession::setSavedFileURL(const std::optional<std::filesystem::path>& url) {
    if (assign(savedFileURL_, url)) {
        emit savedFileURLChanged();
    }
}

void LiveTranscriptionSession::setSavedAudioURL(const std::optional<std::filesystem::path>& url) {
    if (assign(savedAudioURL_, url)) {
        emit savedAudioURLChanged();
    }
}

void LiveTranscriptionSession::setDidFinish(bool finished) {
    if (assign(didFinish_, finished)) {
        emit didFinishChanged();
    }
}

} // namespace Sayloft
