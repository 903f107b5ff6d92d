// The live session over an engine whose pipeline the test scripts, and over the real engine with
// the stand-in model; captures on the tests' private sound server (tests/sound-server), or on a
// server that never answers.
#include "app/sessions/LiveTranscriptionSession.h"

#include <gtest/gtest.h>

#include <QScopeGuard>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/capture/AudioRecorder.h"
#include "app/capture/IdleInhibitor.h"
#include "app/capture/RecordingFile.h"
#include "app/capture/SystemAudioCoordinator.h"
#include "app/sessions/AudioSaver.h"
#include "app/sessions/BackgroundWork.h"
#include "core/support/CancellationError.h"
#include "speech/values/WhisperError.h"
#include "tests/app/capture/CaptureTestSupport.h"
#include "tests/app/engine/EngineTestSupport.h"
#include "tests/app/sessions/SessionTestSupport.h"
#include "tests/support/TestHome.h"
#include "tests/support/TestPaths.h"

using namespace Sayloft;
using namespace EngineTest;
using namespace SessionTest;
using CaptureTest::TraceLines;
using SoundServerTest::TemporaryFolder;
namespace fs = std::filesystem;
using Phase = WhisperServer::StartupPhase;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string missingModel =
    "Whisper transcription failed: Bundled transcription model is missing from the app. Please "
    "reinstall Sayloft.";

// Plays the file into the sound server's sink on a thread of its own, while the GUI thread goes on.
class Player {
public:
    explicit Player(const std::string& file)
        : thread_([this, file] {
              played_ = SoundServerTest::run("paplay '" + file + "'");
              done_ = true;
          }) {}
    // Waits, serving the GUI thread's events, until the file was played; whether it was.
    bool finish() {
        EXPECT_TRUE(waitUntil([&] { return done_.load(); })) << "the player never ended";
        return done_ && played_;
    }

private:
    std::atomic<bool> done_ = false;
    bool played_ = false;
    std::jthread thread_;
};

// The session with its protected steps in reach.
class TestSession : public LiveTranscriptionSession {
public:
    using LiveTranscriptionSession::admitChunk;
    using LiveTranscriptionSession::chunkerSampleRate;
    using LiveTranscriptionSession::LiveTranscriptionSession;
    using LiveTranscriptionSession::pendingChunks;
    using LiveTranscriptionSession::setLiveTranscript;
};

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A chunk's WAV data is its script, as text: "text:<t>" gives t, "fail:<m>" fails with m, and
// "hold:<t>" waits until the test releases t or the transcription is stopped, then gives t, or
// fails when t begins with "!". Any other chunk, one the chunker cut, is held like "hold:heard".
// Every chunk must come as a "<UUID>.wav" file in `folder`.
class ChunkScript {
public:
    explicit ChunkScript(fs::path folder) : folder_(std::move(folder)) {}

    ScriptedPipeline::Script script() {
        return [this](const std::string& path, const Sonalet::DecodingOptions&,
                      std::stop_token stop) { return transcribe(path, stop); };
    }

    void release(const std::string& text) {
        std::lock_guard lock(mutex_);
        released_.push_back(text);
        changed_.notify_all();
    }
    // Chunks held now, held ones stopped, transcriptions begun, and running now.
    struct Counts {
        int holding = 0, stopped = 0, calls = 0, running = 0;
    };
    Counts counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    Results transcribe(const fs::path& path, std::stop_token stop) {
        EXPECT_EQ(path.parent_path(), folder_);
        EXPECT_TRUE(matchesWhole(path.filename().string(),
                                 "[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.wav"))
            << path;
        std::string chunk = contentsOf(path);
        if (!chunk.starts_with("text:") && !chunk.starts_with("fail:") &&
            !chunk.starts_with("hold:"))
            chunk = "hold:heard";
        const std::string verb = chunk.substr(0, 5), argument = chunk.substr(5);
        std::unique_lock lock(mutex_);
        ++counts_.calls;
        ++counts_.running;
        struct Leaving {
            ChunkScript& script;
            ~Leaving() { --script.counts_.running; }
        } leaving{*this};
        if (verb == "fail:")
            throw std::runtime_error(argument);
        if (verb == "hold:") {
            ++counts_.holding;
            const bool released = changed_.wait(lock, stop, [&] {
                return std::find(released_.begin(), released_.end(), argument) != released_.end();
            });
            --counts_.holding;
            counts_.stopped += released ? 0 : 1;
            if (argument.starts_with("!"))
                throw std::runtime_error(argument.substr(1));
        }
        return Results{result(argument)};
    }

    const fs::path folder_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<std::string> released_;
    Counts counts_;
};

// Every value an observed field took, in order.
template <typename Value>
struct History {
    std::vector<Value> values;
    template <typename Signal>
    History(TestSession& session, Signal signal, std::function<Value()> read) {
        QObject::connect(&session, signal, &session, [this, read] { values.push_back(read()); });
    }
};

// The session's own trace lines, memory figures made "N".
std::vector<std::string> sessionTraces(const std::vector<std::string>& lines) {
    static const QRegularExpression memory("mem=-?[0-9]+MB");
    std::vector<std::string> traces;
    for (const auto& line : lines)
        if (line.rfind("session start", 0) == 0 || line.rfind("stop pressed", 0) == 0 ||
            line.rfind("recorder stopped", 0) == 0 || line.rfind("finish", 0) == 0 ||
            line.rfind("chunk dropped", 0) == 0 || line.rfind("quit", 0) == 0 ||
            line.rfind("capture ended", 0) == 0)
            traces.push_back(QString::fromStdString(line).replace(memory, "mem=NMB").toStdString());
    return traces;
}

// The tests' shared setting, with or without the tests' sound server (Base): empty HOME and XDG
// folders of the test's own (what an earlier test left for recovery is not there), an engine
// over the scripted pipeline, a clipboard that keeps what it gets, a coordinator of the test's
// own, a scratch folder, and the runtime folder (XDG_RUNTIME_DIR) whose chunk folder must be
// empty again when the test ends.
template <typename Base>
class SessionFixture : public Base {
protected:
    void SetUp() override {
        folders_.emplace();
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            oldRuntimeFolder_ = old;
        setenv("XDG_RUNTIME_DIR", runtimeFolder.path().c_str(), 1);
        runtimeFolderSet_ = true;
        maker.script = chunks.script();
    }
    void TearDown() override {
        if (runtimeFolderSet_) {
            EXPECT_TRUE(waitUntil([&] { return chunks.counts().running == 0; }));
            EXPECT_TRUE(waitUntil([&] {
                return !fs::exists(chunkFolder) || fs::is_empty(chunkFolder);
            })) << "chunk files were left behind";
            if (oldRuntimeFolder_)
                setenv("XDG_RUNTIME_DIR", oldRuntimeFolder_->c_str(), 1);
            else
                unsetenv("XDG_RUNTIME_DIR");
        }
        // The chunks' work uses the engine and the coordinator, which go with the fixture.
        BackgroundWork::shared().waitUntilIdle();
        Base::TearDown();
        folders_.reset();
    }

    std::shared_ptr<TestSession> session(RecordingMode mode, LiveCaptureConfig config = {}) {
        return std::make_shared<TestSession>(
            config, mode,
            LiveTranscriptionSession::Services{.engine = &engine,
                                               .coordinator = &coordinator,
                                               .pasteboard = pasteboard,
                                               .drainDeadline = drainDeadline});
    }

    // Stops the session and waits for the stop to complete.
    static void stop(TestSession& session, std::chrono::milliseconds limit = patience) {
        Outcome stopped;
        session.stop(stopped.completion());
        ASSERT_TRUE(stopped.wait(limit)) << "the stop never completed";
        ASSERT_FALSE(stopped.error) << stopped.message();
    }

    // A Documents folder whose "Sayloft" cannot be made: a regular file stands there.
    static void blockDocuments() {
        const fs::path folder = fs::path(std::getenv("HOME")) / "Documents";
        fs::create_directories(folder);
        fs::remove_all(folder / "Sayloft");
        std::ofstream(folder / "Sayloft") << "in the way";
    }
    static void unblockDocuments() {
        fs::remove_all(fs::path(std::getenv("HOME")) / "Documents" / "Sayloft");
    }

    // Starts a live session from the microphone, which hears the silent sink of the sound server.
    std::shared_ptr<TestSession> listening() {
        auto live = session(RecordingMode::live);
        Outcome started;
        live->start(started.completion());
        EXPECT_TRUE(started.wait());
        EXPECT_FALSE(started.error) << started.message();
        return live;
    }

    // Admits the chunk and waits until it completed.
    static void transcribe(TestSession& live, const std::string& chunk) {
        live.admitChunk(bytes(chunk));
        EXPECT_TRUE(waitUntil([&] { return live.pendingChunks() == 0; })) << chunk;
    }

    TemporaryFolder scratch;
    TemporaryFolder runtimeFolder;
    const fs::path chunkFolder =
        runtimeFolder.path() / "sayloft" / "chunks" / std::to_string(::getpid());
    ChunkScript chunks{chunkFolder};
    PipelineMaker maker;
    WhisperEngine engine{fs::path("/models/openai_whisper-small"), maker.factory()};
    SystemAudioCoordinator coordinator;
    std::shared_ptr<RecordingPasteboard> pasteboard = std::make_shared<RecordingPasteboard>();
    std::chrono::milliseconds drainDeadline = std::chrono::seconds(20);

private:
    std::optional<TestSupport::TestFolders> folders_;
    std::optional<std::string> oldRuntimeFolder_;
    bool runtimeFolderSet_ = false;
};

class LiveSession : public SessionFixture<::testing::Test> {};
class LiveSessionOnServer : public SessionFixture<SoundServerTest::OnSoundServer> {};

// ---- Without a sound server

TEST_F(LiveSession, AnEngineFailureFailsTheStartWithTheEnginesMessageBeforeAnyCapture) {
    // A capture, had one started, would fail on this address with a message of its own.
    const SoundServerTest::ServerAddress nowhere("unix:" + scratch.file("no-server"));
    struct Case {
        std::string what;
        bool modelFolder;
        std::vector<QString> statuses;
        std::vector<std::optional<Phase>> phases;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no model folder", false, {"Starting Whisper…"}, {}, missingModel},
        {"the facade fails",
         true,
         {"Starting Whisper…", "Loading Small — multilingual (bundled)…", "Warming up…"},
         {Phase::loadingModel, Phase::warming},
         "Model file not found at /models/x"},
    };
    maker.creation = [] {
        throw Sonalet::WhisperError::modelsUnavailable("Model file not found at /models/x");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WhisperEngine failing(c.modelFolder ? std::optional(fs::path("/models")) : std::nullopt,
                              maker.factory());
        auto live = std::make_shared<TestSession>(
            LiveCaptureConfig{}, RecordingMode::live,
            LiveTranscriptionSession::Services{.engine = &failing, .pasteboard = pasteboard});
        History<QString> statuses(*live, &LiveTranscriptionSession::statusMessageChanged,
                                  [&] { return live->statusMessage(); });
        History<std::optional<Phase>> phases(*live, &LiveTranscriptionSession::startupPhaseChanged,
                                             [&] { return live->startupPhase(); });
        Outcome started;
        live->start(started.completion());
        ASSERT_TRUE(started.wait());
        EXPECT_EQ(started.message(), c.message);
        EXPECT_EQ(statuses.values, c.statuses);
        EXPECT_EQ(phases.values, c.phases);
        EXPECT_FALSE(live->chunkerSampleRate());
    }
}

// A server that takes the connection and never answers: the start fails by the connect deadline,
// and the GUI thread serves its events meanwhile. A record-only session says "Recording…" before
// its capture begins and never touches the engine; a live one prepares the engine and listens
// before it starts the capture that fails.
TEST_F(LiveSession, ACaptureThatCannotStartFailsTheStartWhileTheGuiThreadGoesOn) {
    const SoundServerTest::SilentServer silent(scratch.file("silent"));
    const SoundServerTest::ServerAddress address("unix:" + scratch.file("silent"));
    const SoundServerTest::ConnectDeadline deadline(std::chrono::milliseconds(500));
    for (const auto mode : {RecordingMode::recordOnly, RecordingMode::live}) {
        SCOPED_TRACE(std::string(description(mode)));
        auto recording = session(mode);
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(10);
        Outcome started;
        recording->start(started.completion());
        if (mode == RecordingMode::recordOnly) {
            EXPECT_EQ(recording->statusMessage(), "Recording…");
            EXPECT_FALSE(recording->startupPhase());
        }
        ASSERT_TRUE(started.wait());
        EXPECT_NE(started.message(), "no error");
        EXPECT_GT(ticks, 3);
        EXPECT_EQ(recording->statusMessage(),
                  mode == RecordingMode::live ? "Listening…" : "Recording…");
        EXPECT_FALSE(recording->startupPhase());
        EXPECT_EQ(maker.calls(), mode == RecordingMode::live ? 1u : 0u);
    }
}

TEST_F(LiveSession, ASessionDroppedWhileItStartsIsNeverTouchedAgain) {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    maker.creation = [&] {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
    };
    Outcome started;
    auto live = session(RecordingMode::live);
    live->start(started.completion());
    EXPECT_TRUE(waitUntil([&] { return maker.calls() == 1; }));
    live.reset();
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    opened.notify_all();
    engine.prepare(); // returns once the dropped session's preparation ended
    // Time for a completion to come through wrongly; load can only make the check below pass vacuously.
    QTest::qWait(200);
    EXPECT_EQ(started.calls, 0);
}

// Stopping a session that holds no recorder: record only has nothing to save, live nothing to
// deliver. A second stop while the first runs, and any stop after it, does nothing.
TEST_F(LiveSession, StoppingWithoutARecorderFinishesOnceWithNothingToDeliver) {
    struct Case {
        RecordingMode mode;
        QString status;
        std::vector<std::string> traces;
    };
    const std::vector<Case> cases = {
        {RecordingMode::recordOnly,
         "No audio was captured.",
         {"stop pressed — mem=NMB", "recorder stopped — duration=0.0s wavBytes=0 (0.0MB) mem=NMB",
          "finishRecordOnly — empty capture, nothing saved"}},
        {RecordingMode::live,
         "No speech detected.",
         {"stop pressed — mem=NMB", "recorder stopped — duration=0.0s wavBytes=0 (0.0MB) mem=NMB",
          "finishLive — draining, pending=0", "finishLive done — 0 chars"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(description(c.mode)));
        auto stopping = session(c.mode);
        TraceLines traces;
        Outcome first, second, later;
        stopping->stop(first.completion());
        stopping->stop(second.completion());
        EXPECT_EQ(stopping->statusMessage(), "Finishing…");
        ASSERT_TRUE(first.wait());
        EXPECT_FALSE(first.error) << first.message();
        stopping->stop(later.completion());
        // Time for the other stops to complete wrongly; load can only make the check below pass vacuously.
        QTest::qWait(100);
        EXPECT_EQ(second.calls + later.calls, 0);
        EXPECT_EQ(stopping->statusMessage(), c.status);
        EXPECT_TRUE(stopping->didFinish());
        EXPECT_FALSE(stopping->finalTranscript());
        EXPECT_FALSE(stopping->savedAudioURL());
        EXPECT_TRUE(pasteboard->texts().empty());
        EXPECT_EQ(sessionTraces(traces.take()), c.traces);
    }
}

// The coordinator holds no recording: the stop fails with its error, the session stays
// unfinished at "Finishing…", and the window may stop it again.
TEST_F(LiveSession, AFailedStopLeavesTheSessionUnfinishedAndStoppableAgain) {
    for (const auto mode : {RecordingMode::recordOnly, RecordingMode::live}) {
        SCOPED_TRACE(std::string(description(mode)));
        auto stopping = session(mode, {.source = AppAudioSource::allApps()});
        for (int attempt = 0; attempt < 2; ++attempt) {
            Outcome stopped;
            stopping->stop(stopped.completion());
            ASSERT_TRUE(stopped.wait());
            EXPECT_EQ(stopped.message(), "Not currently recording.");
            EXPECT_FALSE(stopping->didFinish());
            EXPECT_EQ(stopping->statusMessage(), "Finishing…");
        }
    }
}

// The trimmed transcript goes to the clipboard and, when asked, to a file. The status says where
// it is while the clipboard holds it, and what stays once the clipboard holds something else.
TEST_F(LiveSession, TheTrimmedTranscriptGoesToTheClipboardAndWhenAskedToAFile) {
    struct Case {
        std::string what;
        QString transcript;
        bool save;
        bool blocked;
        std::optional<QString> delivered;
        std::string status; // a saved file's name shows as <name>
        std::string doneTrace;
        std::string replaced; // the status once the clipboard holds something else
    };
    const QString spoken = QStringLiteral("Grüße, 世界 👩‍👩‍👧 e\u0301");
    const std::vector<Case> cases = {
        {"copied", " \t" + spoken + "\n ", false, false, spoken, "Copied to clipboard",
         "finishLive done — 13 chars", ""},
        {"copied and saved", spoken, true, false, spoken, "Copied · Saved to <name>",
         "finishLive done — 13 chars", "Saved to <name>"},
        {"the file cannot be written", spoken, true, true, spoken,
         "Copied to clipboard (couldn't write file)", "finishLive done — 13 chars",
         "Couldn't write the transcript file"},
        {"nothing but white space", " \n\t ", true, false, std::nullopt, "No speech detected.",
         "finishLive done — 0 chars", "No speech detected."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pasteboard = std::make_shared<RecordingPasteboard>();
        if (c.blocked)
            blockDocuments();
        auto live = session(RecordingMode::live, {.saveToFile = c.save});
        live->setLiveTranscript(c.transcript);
        TraceLines traces;
        Outcome stopped;
        live->stop(stopped.completion());
        ASSERT_TRUE(stopped.wait());
        ASSERT_FALSE(stopped.error) << stopped.message();
        const auto lines = sessionTraces(traces.take());
        EXPECT_TRUE(live->didFinish());
        EXPECT_EQ(live->finalTranscript(), c.delivered);
        EXPECT_EQ(pasteboard->texts(),
                  c.delivered ? std::vector{*c.delivered} : std::vector<QString>{});
        const auto& file = live->savedFileURL();
        EXPECT_EQ(file.has_value(), c.status.find("<name>") != std::string::npos);
        std::string status = c.status, replaced = c.replaced;
        if (file) {
            EXPECT_EQ(file->parent_path(), fs::path(std::getenv("HOME")) / "Documents" / "Sayloft");
            EXPECT_TRUE(
                matchesWhole(file->filename().string(),
                             R"(Transcript \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d( \(\d+\))?\.txt)"));
            status.replace(status.find("<name>"), 6, file->filename().string());
            replaced.replace(replaced.find("<name>"), 6, file->filename().string());
            EXPECT_EQ(QString::fromStdString(contentsOf(*file)), spoken);
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.doneTrace);
        EXPECT_EQ(live->statusMessage().toStdString(), status);
        pasteboard->copyElsewhere(QStringLiteral("another program's words"));
        EXPECT_EQ(live->statusMessage().toStdString(), replaced);
        // The same words copied back.
        if (c.delivered) {
            pasteboard->copyElsewhere(*c.delivered);
            EXPECT_EQ(live->statusMessage().toStdString(), status);
        }
        unblockDocuments();
    }
}

// A recording of `seconds` at 16000 Hz in the folder of recordings in progress, closed.
std::shared_ptr<RecordingFile> recordedFile(double seconds) {
    auto file = std::make_shared<RecordingFile>(RecordingFile::inProgressFolder(), 16000);
    file->append(std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.25f), 16000);
    file->close();
    return file;
}

TEST_F(LiveSession, ARecordOnlyFinishSaysHowLongTheSavedSamplesLast) {
    struct Case {
        std::string what;
        double seconds;
        std::string status; // the saved file's name shows as <name>
    };
    const std::vector<Case> cases = {
        {"two minutes", 125.7, "Saved 2:05 to <name>"},
        {"under a second", 0.99, "Saved 0:00 to <name>"},
        {"no samples", 0, "Saved 0:00 to <name>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = recordedFile(c.seconds);
        const auto saved = LiveTranscriptionSession::saveRecording(*file);
        ASSERT_TRUE(saved.file) << saved.failure.value_or("");
        EXPECT_FALSE(fs::exists(file->path()));
        EXPECT_EQ(saved.file->parent_path(),
                  fs::path(std::getenv("HOME")) / "Documents" / "Sayloft");
        EXPECT_TRUE(
            matchesWhole(saved.file->filename().string(),
                         R"(Recording \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d( \(\d+\))?\.wav)"));
        EXPECT_EQ(fs::file_size(*saved.file), 44 + 2 * std::size_t(c.seconds * 16000));
        auto recording = session(RecordingMode::recordOnly);
        TraceLines traces;
        recording->finishRecordOnly(saved);
        EXPECT_TRUE(recording->didFinish());
        EXPECT_EQ(recording->savedAudioURL(), saved.file);
        std::string status = c.status;
        status.replace(status.find("<name>"), 6, saved.file->filename().string());
        EXPECT_EQ(recording->statusMessage().toStdString(), status);
        EXPECT_EQ(sessionTraces(traces.take()),
                  std::vector<std::string>{"finishRecordOnly — saved " + saved.file->string() +
                                           " bytes=" + std::to_string(saved.bytes)});
    }
    auto nothing = session(RecordingMode::recordOnly);
    nothing->finishRecordOnly({});
    EXPECT_EQ(nothing->statusMessage(), "No audio was captured.");
    EXPECT_TRUE(nothing->didFinish());
}

// A recording that cannot be saved stays where it was written, the status telling why, until the
// user saves it elsewhere or throws it away; a quit leaves it for the next start, saying so.
TEST_F(LiveSession, ARecordingWhoseSaveFailsIsKeptUntilSavedElsewhereOrDiscarded) {
    for (const bool saveElsewhere : {true, false}) {
        SCOPED_TRACE(saveElsewhere ? "saved elsewhere" : "discarded");
        blockDocuments();
        const auto file = recordedFile(3.5);
        const auto saved = LiveTranscriptionSession::saveRecording(*file);
        EXPECT_FALSE(saved.file);
        EXPECT_EQ(saved.failure, "Not a directory");
        auto recording = session(RecordingMode::recordOnly);
        recording->finishRecordOnly(saved);
        EXPECT_TRUE(recording->didFinish());
        EXPECT_FALSE(recording->savedAudioURL());
        EXPECT_EQ(recording->statusMessage(), "Couldn't save the recording. Not a directory");
        ASSERT_EQ(recording->heldRecording(), file->path());
        EXPECT_EQ(fs::file_size(file->path()), 44 + 2 * 56000u);

        // Kept at a quit, it is marked so that the next start does not take it for a crash's.
        TraceLines traces;
        recording->endForQuit();
        const fs::path kept =
            file->path().parent_path() / (file->path().stem().string() + ".kept.wav");
        EXPECT_EQ(traces.take(),
                  std::vector<std::string>{"quit — the recording that was not saved stays in " +
                                           kept.string() + "; it is recovered at the next start"});
        EXPECT_EQ(recording->heldRecording(), kept);
        EXPECT_TRUE(fs::exists(kept));
        recording->endForQuit();
        EXPECT_EQ(recording->heldRecording(), kept) << "marked once";

        const fs::path elsewhere = scratch.path() / "kept.wav";
        EXPECT_FALSE(recording->saveHeldRecordingAs(scratch.path() / "no such folder" / "a.wav"));
        EXPECT_TRUE(recording->statusMessage().startsWith("Couldn't save the recording. No such"))
            << recording->statusMessage().toStdString();
        if (saveElsewhere) {
            ASSERT_TRUE(recording->saveHeldRecordingAs(elsewhere));
            EXPECT_EQ(recording->savedAudioURL(), elsewhere);
            EXPECT_EQ(recording->statusMessage(), "Saved 0:03 to kept.wav");
            EXPECT_EQ(fs::file_size(elsewhere), 44 + 2 * 56000u);
        } else {
            recording->discardHeldRecording();
            EXPECT_FALSE(recording->savedAudioURL());
        }
        EXPECT_FALSE(recording->heldRecording());
        EXPECT_FALSE(fs::exists(file->path()));
        EXPECT_FALSE(fs::exists(kept));
        unblockDocuments();
    }
}

// What a killed run leaves: a recording cut anywhere is moved to the documents folder with a
// header that tells all it holds; one that a recording still writes is left alone.
TEST_F(LiveSession, LeftoverRecordingsAreRecoveredWithValidHeadersButRunningOnesAreLeftAlone) {
    const auto cut = recordedFile(2);
    fs::resize_file(cut->path(), fs::file_size(cut->path()) - 3001); // inside a sample
    RecordingFile running(RecordingFile::inProgressFolder(), 16000);
    running.append(std::vector<float>(1000, 0.5f), 16000);
    const fs::path kept = RecordingFile::markKept(recordedFile(1)->path());
    const auto recovery = AudioSaver::recoverLeftovers();
    ASSERT_EQ(recovery.kept.size(), 1u) << "the one kept at a quit is told apart";
    EXPECT_EQ(fs::file_size(recovery.kept[0]), 44 + 2 * 16000u);
    EXPECT_FALSE(fs::exists(kept));
    const auto& recovered = recovery.recovered;
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(
        matchesWhole(recovered[0].filename().string(),
                     R"(Recovered Recording \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d( \(2\))?\.wav)"));
    const std::string bytes = contentsOf(recovered[0]);
    const std::size_t samples = 32000 - 1501;
    ASSERT_EQ(bytes.size(), 44 + 2 * samples);
    const auto field = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(bytes[at])) |
               std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
               std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 |
               std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
    };
    EXPECT_EQ(field(4), 36 + 2 * samples);
    EXPECT_EQ(field(24), 16000u);
    EXPECT_EQ(field(40), 2 * samples);
    EXPECT_TRUE(fs::exists(running.path()));
}

// ---- On the tests' sound server

// Microphone at the rate its start found (the test server's 44100), system audio at 48000. A
// first live session loads the model; a second finds it loaded.
TEST_F(LiveSessionOnServer, ALiveStartShowsItsPhasesInOrderAndListensAtTheCapturesRate) {
    struct Case {
        LiveAudioSource source;
        std::string traceSource;
        double rate;
    };
    const std::vector<Case> cases = {{Microphone{}, "microphone", 44100},
                                     {AppAudioSource::allApps(), "appAudio(All Apps)", 48000}};
    // A model load that takes a while, as a real one does; nothing below depends on how long.
    maker.creation = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.traceSource);
        WhisperEngine fresh(fs::path("/models"), maker.factory());
        for (const bool first : {true, false}) {
            auto live = std::make_shared<TestSession>(
                LiveCaptureConfig{.source = c.source}, RecordingMode::live,
                LiveTranscriptionSession::Services{
                    .engine = &fresh, .coordinator = &coordinator, .pasteboard = pasteboard});
            History<QString> statuses(*live, &LiveTranscriptionSession::statusMessageChanged,
                                      [&] { return live->statusMessage(); });
            History<std::optional<Phase>> phases(*live,
                                                 &LiveTranscriptionSession::startupPhaseChanged,
                                                 [&] { return live->startupPhase(); });
            TraceLines traces;
            Outcome started;
            live->start(started.completion());
            ASSERT_TRUE(started.wait());
            ASSERT_FALSE(started.error) << started.message();
            EXPECT_EQ(live->statusMessage(), "Listening…");
            EXPECT_FALSE(live->startupPhase());
            EXPECT_EQ(live->chunkerSampleRate(), c.rate);
            if (first) {
                EXPECT_EQ(statuses.values,
                          (std::vector<QString>{"Starting Whisper…",
                                                "Loading Small — multilingual (bundled)…",
                                                "Warming up…", "Listening…"}));
                EXPECT_EQ(phases.values,
                          (std::vector<std::optional<Phase>>{Phase::loadingModel, Phase::warming,
                                                             Phase::ready, std::nullopt}));
            } else {
                EXPECT_EQ(statuses.values,
                          (std::vector<QString>{"Starting Whisper…", "Listening…"}));
                EXPECT_EQ(phases.values,
                          (std::vector<std::optional<Phase>>{Phase::ready, std::nullopt}));
            }
            stop(*live);
            EXPECT_EQ(live->statusMessage(), "No speech detected.");
            const auto lines = sessionTraces(traces.take());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(),
                      "session start — source=" + c.traceSource + " mode=live model=small mem=NMB");
        }
        EXPECT_FALSE(coordinator.isRecording());
    }
}

// Four chunks in flight at most; a fifth is dropped, and admission resumes when one completes.
// Texts join in the order their chunks finish. Once finishing began, chunks are dropped silently.
TEST_F(LiveSessionOnServer, AtMostFourChunksAreInFlightAndTextsJoinInTheOrderTheyFinish) {
    auto live = listening();
    TraceLines traces;
    for (const std::string name : {"T0", "T1", "T2", "T3"})
        live->admitChunk(bytes("hold:" + name));
    ASSERT_TRUE(waitUntil([&] { return chunks.counts().holding == 4; }));
    live->admitChunk(bytes("text:dropped"));
    EXPECT_EQ(live->pendingChunks(), 4);
    chunks.release("T2");
    ASSERT_TRUE(waitUntil([&] { return live->pendingChunks() == 3; }));
    EXPECT_EQ(live->liveTranscript(), "T2");
    live->admitChunk(bytes("text:F"));
    ASSERT_TRUE(waitUntil([&] { return live->liveTranscript() == "T2 F"; }));
    for (const std::string name : {"T0", "T3", "T1"}) {
        chunks.release(name);
        ASSERT_TRUE(waitUntil([&] { return live->liveTranscript().endsWith(name.c_str()); }));
    }
    ASSERT_TRUE(waitUntil([&] { return live->pendingChunks() == 0; }));
    stop(*live);
    live->admitChunk(bytes("text:after"));
    // Time for the chunk to be transcribed wrongly; load can only make the check below pass vacuously.
    QTest::qWait(100);

    EXPECT_EQ(live->finalTranscript(), "T2 F T0 T3 T1");
    EXPECT_EQ(pasteboard->texts(), std::vector<QString>{"T2 F T0 T3 T1"});
    EXPECT_EQ(live->statusMessage(), "Copied to clipboard");
    EXPECT_EQ(chunks.counts().calls, 5);
    const auto lines = sessionTraces(traces.take());
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "chunk dropped — transcriber behind, pending=4"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("chunk", 0) == 0; }),
              1);
}

// Two failures then a text: no banner. Three in a row: the banner and status show the first 140
// characters (grapheme clusters) of the third's message. An empty text changes nothing; a later
// text clears the banner and leaves the status.
TEST_F(LiveSessionOnServer, ThreeFailuresInARowShowTheBannerAndAnyTextClearsIt) {
    std::string longMessage;
    std::string first140;
    const std::vector<std::string> characters = {"e\u0301",  "👩‍👩‍👧", "🇩🇪", "語", "a",
                                                 "👋🏽", "\u0915\u094d\u0937"};
    for (std::size_t i = 0; i < 150; ++i) {
        longMessage += characters[i % characters.size()];
        if (i == 139)
            first140 = longMessage;
    }
    const QString banner = QString::fromStdString("Whisper error: " + first140);
    auto live = listening();
    History<std::optional<QString>> errors(*live, &LiveTranscriptionSession::chunkErrorChanged,
                                           [&] { return live->chunkError(); });
    struct Step {
        std::string chunk;
        std::optional<QString> chunkError;
        QString status;
        QString transcript;
    };
    const std::vector<Step> steps = {
        {"fail:one", std::nullopt, "Listening…", ""},
        {"fail:two", std::nullopt, "Listening…", ""},
        {"text:A", std::nullopt, "Listening…", "A"},
        {"fail:one", std::nullopt, "Listening…", "A"},
        {"fail:two", std::nullopt, "Listening…", "A"},
        {"fail:" + longMessage, banner, banner, "A"},
        {"text: \t ", banner, banner, "A"},
        {"fail:short", "Whisper error: short", "Whisper error: short", "A"},
        {"text:B", std::nullopt, "Whisper error: short", "A B"},
        {"fail:once more", std::nullopt, "Whisper error: short", "A B"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.chunk.substr(0, 20));
        transcribe(*live, step.chunk);
        EXPECT_EQ(live->chunkError(), step.chunkError);
        EXPECT_EQ(live->statusMessage(), step.status);
        EXPECT_EQ(live->liveTranscript(), step.transcript);
    }
    EXPECT_EQ(errors.values,
              (std::vector<std::optional<QString>>{banner, "Whisper error: short", std::nullopt}));
    stop(*live);
}

// The drain ends at its deadline while the GUI thread goes on; the chunk still held is cancelled
// through its stop token, and what it gives afterwards, or how it fails, never reaches the
// delivered text or the failure count.
TEST_F(LiveSessionOnServer, ADrainThatReachesItsDeadlineCancelsTheChunksLeft) {
    drainDeadline = std::chrono::milliseconds(300);
    auto live = listening();
    transcribe(*live, "text:A");
    transcribe(*live, "fail:one");
    transcribe(*live, "fail:two");
    live->admitChunk(bytes("hold:late"));
    ASSERT_TRUE(waitUntil([&] { return chunks.counts().holding == 1; }));
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    TraceLines traces;
    Outcome stopped;
    live->stop(stopped.completion());
    ASSERT_TRUE(stopped.wait());
    EXPECT_GT(ticks, 3);
    EXPECT_TRUE(live->didFinish());
    ASSERT_TRUE(
        waitUntil([&] { return chunks.counts().stopped == 1 && live->pendingChunks() == 0; }));
    EXPECT_EQ(live->liveTranscript(), "A late");
    EXPECT_EQ(live->finalTranscript(), "A");
    EXPECT_EQ(pasteboard->texts(), std::vector<QString>{"A"});
    EXPECT_EQ(live->statusMessage(), "Copied to clipboard");
    const auto lines = sessionTraces(traces.take());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "finishLive — draining, pending=1"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "finishLive done — 1 chars"), lines.end());

    // A failure that ends a cancelled chunk is not counted.
    auto failing = listening();
    transcribe(*failing, "fail:one");
    transcribe(*failing, "fail:two");
    failing->admitChunk(bytes("hold:!late"));
    ASSERT_TRUE(waitUntil([&] { return chunks.counts().holding == 1; }));
    stop(*failing);
    ASSERT_TRUE(
        waitUntil([&] { return chunks.counts().stopped == 2 && failing->pendingChunks() == 0; }));
    EXPECT_FALSE(failing->chunkError());
    EXPECT_EQ(failing->statusMessage(), "No speech detected.");
}

// An end of the process in which the GUI thread serves no event any more still finds every word
// of a live take: the transcript shown, then the words of chunks that end while it waits, whose
// posts to the session never ran, and each word once when they did. A chunk still held at the
// deadline is left out. A stop under way has not finished the take; once it has, its transcript
// is delivered, and nothing more is.
TEST_F(LiveSessionOnServer, TheTranscriptAtAnExitHasTheWordsOfChunksThatEndMeanwhile) {
    const auto soon = [](std::chrono::milliseconds wait = patience) {
        return std::chrono::steady_clock::now() + wait;
    };
    auto live = listening();
    transcribe(*live, "text:A");
    live->admitChunk(bytes("hold:late"));
    ASSERT_TRUE(waitUntil([&] { return chunks.counts().holding == 1; }));
    {
        std::jthread release([&] { chunks.release("late"); });
        EXPECT_EQ(live->transcriptAtExit(soon()), "A late");
        EXPECT_EQ(live->liveTranscript(), "A");
    }
    ASSERT_TRUE(waitUntil([&] { return live->liveTranscript() == "A late"; }));
    EXPECT_EQ(live->transcriptAtExit(soon()), "A late");

    live->admitChunk(bytes("hold:held"));
    ASSERT_TRUE(waitUntil([&] { return chunks.counts().holding == 1; }));
    EXPECT_EQ(live->transcriptAtExit(soon(std::chrono::milliseconds(50))), "A late");
    Outcome stopped;
    live->stop(stopped.completion());
    // Its capture has ended: it waits for the chunk still held.
    ASSERT_TRUE(waitUntil([&] { return live->capturedDuration().has_value(); }));
    {
        std::jthread release([&] { chunks.release("held"); });
        EXPECT_EQ(live->transcriptAtExit(soon()), "A late held");
    }
    ASSERT_TRUE(stopped.wait());
    EXPECT_EQ(live->finalTranscript(), "A late held");
    EXPECT_FALSE(live->transcriptAtExit(soon()));
}

// A session dropped while it listens and transcribes stops its chunks, and neither the capture,
// the chunker nor a chunk's end touches it afterwards.
TEST_F(LiveSessionOnServer, ASessionDroppedWhileItListensStopsItsChunks) {
    auto live = listening();
    Player player(std::string(TestPaths::fixturesFolder) + "/audio/speech-16k-mono.wav");
    ASSERT_TRUE(waitUntil([&] { return chunks.counts().holding == 1; })) << "no chunk was cut";
    live.reset();
    EXPECT_TRUE(waitUntil([&] { return chunks.counts().stopped == 1; }));
    EXPECT_TRUE(player.finish());
    EXPECT_EQ(chunks.counts().calls, 1);
}

// An application no process of which runs is captured as all audio, and the session says so in
// its note and in place of its recording status from the start; when a process of it plays, the
// note goes and the status is the recording's again, and it comes back once that one is gone.
TEST_F(LiveSessionOnServer, AllAudioInPlaceOfTheApplicationIsToldWhileItLasts) {
    const std::string tone = scratch.file("tone.wav");
    ASSERT_TRUE(SoundServerTest::run("sox -n -r 48000 -c 1 -b 16 '" + tone +
                                     "' synth 120 sine 440 gain -6"));
    // paplay is pacat under another name: its binary is "pacat".
    auto recording = session(RecordingMode::recordOnly,
                             {.source = AppAudioSource{"pacat", "Gone Player", true}});
    Outcome started;
    recording->start(started.completion());
    ASSERT_TRUE(started.wait());
    ASSERT_FALSE(started.error) << started.message();
    const QString note = "Gone Player is no longer running; recording all audio.";
    EXPECT_TRUE(waitUntil([&] { return recording->statusMessage() == note; }))
        << recording->statusMessage().toStdString();
    EXPECT_EQ(recording->sourceNote(), note);

    const pid_t player = ::fork();
    ASSERT_GE(player, 0);
    if (player == 0) {
        ::execlp("paplay", "paplay", "--client-name=Gone Player", tone.c_str(), nullptr);
        ::_exit(127);
    }
    const bool back = waitUntil([&] { return !recording->sourceNote(); });
    ::kill(player, SIGKILL);
    ::waitpid(player, nullptr, 0);
    ASSERT_TRUE(back) << "the application's return was not told";
    EXPECT_EQ(recording->statusMessage(), "Recording…");
    EXPECT_TRUE(waitUntil([&] { return recording->sourceNote() == note; }));
    EXPECT_EQ(recording->statusMessage(), note);
    stop(*recording);
    EXPECT_TRUE(recording->savedAudioURL());
    EXPECT_FALSE(recording->chunkError());
    // Once it ended, the note keeps both stretches recorded in place of the application; either
    // may have lasted under a second.
    ASSERT_TRUE(recording->sourceNote());
    const std::string first = R"((from 0:00 to \d:\d\d|for under a second at 0:00))";
    const std::string second = R"((from \d:\d\d to \d:\d\d|for under a second at \d:\d\d))";
    EXPECT_TRUE(matchesWhole(recording->sourceNote()->toStdString(),
                             "All audio was recorded " + first + " and " + second +
                                 R"(, while Gone Player was not running\.)"))
        << recording->sourceNote()->toStdString();
}

// A live transcript saved to a file says what was recorded in place of the application; the
// clipboard gets the words alone.
TEST_F(LiveSessionOnServer, ASavedTranscriptNotesTheStretchesRecordedAsAllAudio) {
    auto live = session(RecordingMode::live, {.source = AppAudioSource{"gone", "Gone Player", true},
                                              .saveToFile = true});
    Outcome started;
    live->start(started.completion());
    ASSERT_TRUE(started.wait());
    ASSERT_FALSE(started.error) << started.message();
    ASSERT_TRUE(waitUntil([&] { return live->sourceNote().has_value(); }));
    live->setLiveTranscript(QStringLiteral("words of another program"));
    stop(*live);
    ASSERT_TRUE(live->savedFileURL());
    ASSERT_TRUE(live->capturedDuration());
    const int length = static_cast<int>(*live->capturedDuration());
    const std::string stretch = *live->capturedDuration() < 1
                                    ? "for under a second at 0:00"
                                    : "from 0:00 to " + std::to_string(length / 60) +
                                          (length % 60 < 10 ? ":0" : ":") +
                                          std::to_string(length % 60);
    const std::string note =
        "All audio was recorded " + stretch + ", while Gone Player was not running.";
    EXPECT_EQ(live->sourceNote(), QString::fromStdString(note));
    EXPECT_EQ(contentsOf(*live->savedFileURL()), "words of another program\n\n" + note);
    EXPECT_EQ(live->transcriptForFile(), QString::fromStdString(contentsOf(*live->savedFileURL())))
        << "Save As… writes the same";
    EXPECT_EQ(pasteboard->texts(), std::vector<QString>{"words of another program"});
}

// How the stretches read: one, several, one still running at the end, times beyond the end, and
// stretches shorter than a second, which a span of whole seconds would show as no time at all.
TEST(AllAudioNote, SaysEachStretchWithinTheRecording) {
    using Stretch = LiveTranscriptionSession::AllAudioStretch;
    struct Case {
        std::vector<Stretch> stretches;
        double length;
        std::string note;
    };
    const std::vector<Case> cases = {
        {{{5.2, 7.9}}, 30, "from 0:05 to 0:07"},
        {{{0, 2}, {65, 70}}, 90, "from 0:00 to 0:02 and from 1:05 to 1:10"},
        {{{1, 2}, {3, 4}, {5, std::nullopt}},
         9.5,
         "from 0:01 to 0:02, from 0:03 to 0:04 and from 0:05 to 0:09"},
        {{{8, std::nullopt}}, 6, "for under a second at 0:06"},
        {{{2.3, 2.47}}, 30, "for under a second at 0:02"},
        {{{2.9, 3.4}}, 30, "for under a second at 0:02"},
        {{{2.5, 3.5}}, 30, "from 0:02 to 0:03"},
        {{{0, 4}, {65.1, 65.2}, {70, std::nullopt}},
         70.6,
         "from 0:00 to 0:04, for under a second at 1:05 and for under a second at 1:10"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LiveTranscriptionSession::allAudioNote(c.stretches, c.length, "AlphaPlayer")
                      .toStdString(),
                  "All audio was recorded " + c.note + ", while AlphaPlayer was not running.");
    }
}

// A session dropped while it captures system audio, in either mode, ends the capture and its idle
// inhibition: the coordinator is free for the next recording.
TEST_F(LiveSessionOnServer, ASessionDroppedWhileItCapturesSystemAudioEndsTheCapture) {
    struct CountingInhibitor : IdleInhibitor {
        std::atomic<int> held = 0;
        struct Token : IdleInhibition {
            explicit Token(std::atomic<int>& held) : held(held) { ++held; }
            ~Token() override { --held; }
            std::atomic<int>& held;
        };
        std::unique_ptr<IdleInhibition> inhibit(const std::string&) override {
            return std::make_unique<Token>(held);
        }
    };
    const auto inhibitor = std::make_shared<CountingInhibitor>();
    SystemAudioRecorder::Options options;
    options.inhibitor = inhibitor;
    SystemAudioCoordinator systemAudio(options);
    for (const RecordingMode mode : {RecordingMode::recordOnly, RecordingMode::live}) {
        SCOPED_TRACE(std::string(description(mode)));
        auto dropped = std::make_shared<TestSession>(
            LiveCaptureConfig{.source = AppAudioSource::allApps()}, mode,
            LiveTranscriptionSession::Services{.engine = &engine,
                                               .coordinator = &systemAudio,
                                               .pasteboard = pasteboard,
                                               .drainDeadline = drainDeadline});
        Outcome started;
        dropped->start(started.completion());
        ASSERT_TRUE(started.wait());
        ASSERT_FALSE(started.error) << started.message();
        ASSERT_TRUE(systemAudio.isRecording());
        EXPECT_EQ(inhibitor->held, 1);
        dropped.reset();
        EXPECT_TRUE(waitUntil([&] { return !systemAudio.isRecording(); }))
            << "the capture went on without its session";
        EXPECT_TRUE(waitUntil([&] { return inhibitor->held == 0; }));
    }
}

// A chunk whose file cannot be written never reaches the engine: it is traced, and the session's
// end says that audio was lost, in the status when nothing else was heard, else in the banner.
TEST_F(LiveSessionOnServer, ChunksThatCannotBeWrittenAreTracedAndTold) {
    for (const bool textAfter : {false, true}) {
        SCOPED_TRACE(textAfter ? "a chunk with text after" : "nothing else");
        auto live = listening();
        fs::create_directories(chunkFolder);
        const fs::path aside = chunkFolder.string() + ".aside";
        fs::rename(chunkFolder, aside);
        std::ofstream(chunkFolder) << "not a folder";
        TraceLines traces;
        transcribe(*live, "text:lost");
        fs::remove(chunkFolder);
        fs::rename(aside, chunkFolder);
        EXPECT_EQ(traces.take(),
                  std::vector<std::string>{
                      "chunk lost — its audio file could not be written: Not a directory"});
        if (textAfter)
            transcribe(*live, "text:kept");
        stop(*live);
        const QString lost = "Some audio could not be transcribed: Not a directory";
        if (textAfter) {
            EXPECT_EQ(live->finalTranscript(), "kept");
            EXPECT_EQ(live->chunkError(), lost);
        } else {
            EXPECT_FALSE(live->finalTranscript());
            EXPECT_EQ(live->statusMessage(), lost);
        }
    }
    EXPECT_EQ(chunks.counts().calls, 1);
}

// A record-only session stopped twice in a row saves its recording once, and the second stop
// never replaces what the first reported.
TEST_F(LiveSessionOnServer, ARecordOnlySessionStoppedTwiceSavesItsRecordingOnce) {
    auto recording = session(RecordingMode::recordOnly);
    Outcome started;
    recording->start(started.completion());
    ASSERT_TRUE(started.wait());
    ASSERT_FALSE(started.error) << started.message();
    // A recorder of the test's own on the same server: once it hears, so does the session.
    CaptureTest::Heard heard;
    AudioRecorder witness;
    witness.setSampleSink(heard.sink());
    witness.start(false);
    ASSERT_TRUE(waitUntil([&] { return heard.count() >= 3 * 4096; }));
    witness.stop();
    TraceLines traces;
    Outcome first, second;
    recording->stop(first.completion());
    recording->stop(second.completion());
    ASSERT_TRUE(first.wait());
    ASSERT_FALSE(first.error) << first.message();
    // Time for the second stop to complete wrongly; load can only make the check below pass vacuously.
    QTest::qWait(100);
    EXPECT_EQ(second.calls, 0);
    ASSERT_TRUE(recording->savedAudioURL());
    const fs::path file = *recording->savedAudioURL();
    EXPECT_EQ(contentsOf(file).substr(0, 4), "RIFF");
    const std::string status = recording->statusMessage().toStdString();
    EXPECT_TRUE(status.starts_with("Saved 0:") &&
                status.ends_with(" to " + file.filename().string()))
        << status;
    EXPECT_TRUE(recording->didFinish());
    const auto lines = sessionTraces(traces.take());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "stop pressed — mem=NMB");
    const auto size = std::to_string(fs::file_size(file));
    EXPECT_TRUE(matchesWhole(lines[1], R"(recorder stopped — duration=\d+\.\ds wavBytes=)" + size +
                                           R"( \(0\.\dMB\) mem=NMB)"))
        << lines[1];
    EXPECT_EQ(lines[2], "finishRecordOnly — saved " + file.string() + " bytes=" + size);
    EXPECT_EQ(maker.calls(), 0u);
}

// A sound server that dies during a recording ends it there: the session stops by itself, keeps
// what came before (record-only saves it, live delivers) and says where the recording ends,
// counted in the samples kept rather than by the clock, which is also the length it gives. Both
// the microphone and system audio.
TEST_F(LiveSession, ASoundServerThatDiesEndsTheRecordingWhereItStopped) {
    struct Case {
        RecordingMode mode;
        LiveAudioSource source;
    };
    for (const auto& c : {Case{RecordingMode::recordOnly, Microphone{}},
                          Case{RecordingMode::recordOnly, AppAudioSource::allApps()},
                          Case{RecordingMode::live, Microphone{}}}) {
        SCOPED_TRACE(std::string(description(c.mode)) +
                     (std::holds_alternative<AppAudioSource>(c.source) ? " all apps" : " mic"));
        SoundServerTest::PrivateSoundServer daemon;
        auto recording = session(c.mode, {.source = c.source});
        Outcome started;
        recording->start(started.completion());
        ASSERT_TRUE(started.wait());
        ASSERT_FALSE(started.error) << started.message();
        // A recorder of the test's own on the same server: once it hears, so does the session.
        CaptureTest::Heard heard;
        AudioRecorder witness;
        witness.setSampleSink(heard.sink());
        witness.start(false);
        ASSERT_TRUE(waitUntil([&] { return heard.count() >= 3 * 4096; }));
        TraceLines traces;
        daemon.kill();
        ASSERT_TRUE(waitUntil([&] { return recording->didFinish(); }))
            << "the recording went on after its server died";
        const auto lines = sessionTraces(traces.take());
        const auto note = recording->chunkError().value_or("").toStdString();
        EXPECT_TRUE(
            matchesWhole(note, R"(The sound server stopped; the recording ends at 0:0\d\.)"))
            << note;
        EXPECT_EQ(lines.front(), "stop pressed — mem=NMB");
        if (c.mode == RecordingMode::live) {
            EXPECT_EQ(recording->statusMessage(), "No speech detected.");
            continue;
        }
        ASSERT_TRUE(recording->savedAudioURL()) << recording->statusMessage().toStdString();
        const auto file = *recording->savedAudioURL();
        const auto data = bytes(contentsOf(file));
        ASSERT_GT(data.size(), 44u);
        const std::uint32_t rate = data[24] | data[25] << 8 | data[26] << 16;
        const std::size_t seconds = (data.size() - 44) / 2 / rate;
        const std::string shown = "0:0" + std::to_string(seconds);
        EXPECT_EQ(note, "The sound server stopped; the recording ends at " + shown + ".");
        ASSERT_TRUE(recording->capturedDuration());
        EXPECT_EQ(static_cast<std::size_t>(*recording->capturedDuration()), seconds);
        EXPECT_EQ(recording->statusMessage().toStdString(),
                  "Saved " + shown + " to " + file.filename().string());
    }
}

// The recordings in progress now, with the seconds their headers tell.
std::vector<std::pair<fs::path, double>> recordingsInProgress() {
    std::vector<std::pair<fs::path, double>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(RecordingFile::inProgressFolder(), error)) {
        const std::string header = contentsOf(entry.path()).substr(0, 44);
        if (header.size() < 44)
            continue;
        const auto field = [&](std::size_t at) {
            std::uint32_t value = 0;
            for (int i = 3; i >= 0; --i)
                value = value << 8 | std::uint8_t(header[at + std::size_t(i)]);
            return value;
        };
        found.emplace_back(entry.path(), field(24) ? double(field(40)) / 2 / field(24) : 0);
    }
    return found;
}

// A record-only recording is on disk while it runs, a valid WAV at every moment, and at stop it
// moves to the documents folder; the status tells the length of the samples saved.
TEST_F(LiveSessionOnServer, ARecordOnlyRecordingIsWrittenAsItRunsAndMovedAtStop) {
    auto recording = session(RecordingMode::recordOnly);
    Outcome started;
    recording->start(started.completion());
    ASSERT_TRUE(started.wait());
    ASSERT_FALSE(started.error) << started.message();
    ASSERT_TRUE(waitUntil([] {
        const auto files = recordingsInProgress();
        return files.size() == 1 && files[0].second >= 1.0;
    })) << "no recording grew on disk";
    const fs::path written = recordingsInProgress()[0].first;
    stop(*recording);
    ASSERT_TRUE(recording->savedAudioURL());
    const fs::path file = *recording->savedAudioURL();
    EXPECT_FALSE(fs::exists(written));
    EXPECT_TRUE(recordingsInProgress().empty());
    const std::string bytes = contentsOf(file);
    const double seconds = double(bytes.size() - 44) / 2 / 44100;
    EXPECT_GE(seconds, 1.0);
    EXPECT_EQ(recording->statusMessage(), QString::asprintf("Saved 0:%02d to ", int(seconds)) +
                                              QString::fromStdString(file.filename().string()));
}

// A record-only session killed mid-recording (a program of the test's own) leaves its recording
// on disk; the next start recovers all of it as a valid WAV.
TEST_F(LiveSessionOnServer, ARecordingKilledMidwayIsRecoveredAtTheNextStart) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(TestPaths::recordOnlyProgram, TestPaths::recordOnlyProgram, nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    char said[256] = {};
    const ssize_t got = ::read(out[0], said, sizeof said - 1);
    ::close(out[0]);
    EXPECT_EQ(std::string(said, std::size_t(std::max<ssize_t>(got, 0))), "recording\n");
    const bool fiveSeconds = waitUntil([] {
        const auto files = recordingsInProgress();
        return files.size() == 1 && files[0].second >= 5.0;
    });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(fiveSeconds) << "the recording never reached five seconds on disk";
    EXPECT_TRUE(WIFSIGNALED(status));

    const auto recovered = AudioSaver::recoverLeftovers().recovered;
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(recordingsInProgress().empty());
    const std::string bytes = contentsOf(recovered[0]);
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    std::uint32_t dataSize = 0;
    for (int i = 3; i >= 0; --i)
        dataSize = dataSize << 8 | std::uint8_t(bytes[40 + std::size_t(i)]);
    EXPECT_EQ(dataSize, bytes.size() - 44);
    EXPECT_GE(double(dataSize) / 2 / 44100, 5.0);
}

// The real engine over the stand-in model: phrases with pauses of a second played into the sink
// the microphone hears are cut at the pauses, each is transcribed, and the session delivers. The
// stand-in's random weights give no text.
TEST_F(LiveSessionOnServer, ALiveRunOnTheRealEngineTranscribesEveryPhrase) {
    // Loading, warming and three transcriptions are real work, some 17 s under AddressSanitizer
    // alone; with the machine shared by several test runs and busy threads, the start alone took
    // over 90 s. Its waits are bounded for a hang, far above what load reaches.
    constexpr std::chrono::milliseconds realWork = std::chrono::minutes(5);
    std::atomic<int> transcriptions = 0;
    struct Counting : TranscriptionPipeline {
        std::shared_ptr<TranscriptionPipeline> real;
        std::atomic<int>* count;
        Results transcribe(const std::string& path, const Sonalet::DecodingOptions& options,
                           std::stop_token stop) override {
            auto results = real->transcribe(path, options, stop);
            ++*count;
            return results;
        }
    };
    WhisperEngine real(fs::path(TestPaths::standInModel),
                       [&](const Sonalet::SonaletConfig& config) {
                           auto counting = std::make_shared<Counting>();
                           counting->real = makeSonaletPipeline(config);
                           counting->count = &transcriptions;
                           return counting;
                       });
    // The start prepares the engine on a background thread, which goes on when the test ends
    // early: whatever ends the test, that work ends before the engine goes.
    const auto workEnded = qScopeGuard([] { BackgroundWork::shared().waitUntilIdle(); });
    const std::vector<std::string> phrases = {"The quick brown fox jumps over the lazy dog",
                                              "Seven silver swans swam silently south",
                                              "Please call me back later this afternoon"};
    std::string pieces;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        const std::string piece = scratch.file("phrase" + std::to_string(i));
        ASSERT_TRUE(SoundServerTest::run("espeak-ng -w '" + piece + ".raw.wav' '" + phrases[i] +
                                         "' && sox '" + piece + ".raw.wav' '" + piece +
                                         ".wav' pad 0 1"));
        pieces += " '" + piece + ".wav'";
    }
    const std::string speech = scratch.file("speech.wav");
    ASSERT_TRUE(SoundServerTest::run("sox" + pieces + " '" + speech + "'"));

    auto live = std::make_shared<TestSession>(
        LiveCaptureConfig{}, RecordingMode::live,
        LiveTranscriptionSession::Services{
            .engine = &real, .pasteboard = pasteboard, .drainDeadline = realWork});
    Outcome started;
    live->start(started.completion());
    ASSERT_TRUE(started.wait(realWork));
    ASSERT_FALSE(started.error) << started.message();
    TraceLines traces;
    ASSERT_TRUE(Player(speech).finish());
    stop(*live, realWork);

    EXPECT_EQ(transcriptions, static_cast<int>(phrases.size()));
    EXPECT_EQ(live->statusMessage(), "No speech detected.");
    EXPECT_FALSE(live->finalTranscript());
    EXPECT_TRUE(pasteboard->texts().empty());
    const auto lines = sessionTraces(traces.take());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("chunk", 0) == 0; }),
              0);
}

} // namespace
