// The file transcription session: over a scripted transcriber for the exact texts and the
// threads, and over the engine on the bundled stand-in model with real audio files.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "InferenceTestSupport.h"
#include "SessionTestSupport.h"
#include "app/capture/WAVEncoding.h"
#include "app/sessions/BackgroundWork.h"
#include "app/sessions/FileTranscriptionSession.h"
#include "app/sessions/TranscriptSaver.h"
#include "platform/sys/System.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"

using namespace Sayloft;
using SessionTest::matchesWhole;
using SessionTest::RecordingPasteboard;
namespace fs = std::filesystem;
using TestSupport::contents;

namespace {

const fs::path audioFixtures = fs::path(TestPaths::fixturesFolder) / "audio";

// Serves the GUI thread's events until the condition holds; false when it does not within the
// limit.
template <typename Condition>
bool serveEventsUntil(Condition condition, std::chrono::seconds limit = std::chrono::minutes(5)) {
    const QDeadlineTimer deadline(limit);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Serves events until everything posted to the GUI thread so far has run.
void drainPostedWork() {
    bool ran = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { ran = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(serveEventsUntil([&] { return ran; }));
}

std::vector<std::string> traceLines() {
    return AppTest::lines(
        contents(Platform::userDataDirectory() / "sayloft" / "logs" / "trace.log"));
}

// The messages of the trace lines from the one that starts the file's transcription on, once
// `count` of them are written.
std::vector<std::string> traceOf(const fs::path& file, std::size_t count) {
    const std::string start = "] file transcribe start — " + file.string() + " ";
    std::vector<std::string> messages;
    serveEventsUntil(
        [&] {
            bool started = false;
            messages.clear();
            for (const auto& line : traceLines()) {
                if (line.find(start) != std::string::npos) {
                    started = true;
                    messages.clear();
                }
                const auto end = line.find("] ");
                if (started && end != std::string::npos)
                    messages.push_back(line.substr(end + 2));
            }
            return messages.size() >= count;
        },
        std::chrono::seconds(30));
    return messages;
}

// A transcription that blocks until the test lets it go.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Answers every transcription by `answer` (which may throw), on the worker's thread, and keeps
// what it was asked.
class ScriptedTranscriber : public Transcriber {
public:
    struct Call {
        fs::path file;
        std::optional<std::string> language;
        double deadline = 0;
        std::thread::id thread;
    };

    explicit ScriptedTranscriber(std::function<std::string()> answer)
        : answer_(std::move(answer)) {}

    std::string transcribe(const fs::path& file, const std::optional<std::string>& language,
                           double deadline, std::stop_token) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({file, language, deadline, std::this_thread::get_id()});
        }
        return answer_();
    }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    const std::function<std::string()> answer_;
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// Everything a session showed: its status texts in order and how often each field changed.
struct Observed {
    std::vector<QString> statuses;
    int inProgressChanges = 0, finalChanges = 0, savedChanges = 0, failureChanges = 0;

    explicit Observed(FileTranscriptionSession& session) {
        QObject::connect(&session, &FileTranscriptionSession::statusMessageChanged,
                         [&] { statuses.push_back(session.statusMessage()); });
        QObject::connect(&session, &FileTranscriptionSession::inProgressChanged,
                         [this] { ++inProgressChanges; });
        QObject::connect(&session, &FileTranscriptionSession::finalTranscriptChanged,
                         [this] { ++finalChanges; });
        QObject::connect(&session, &FileTranscriptionSession::savedFileURLChanged,
                         [this] { ++savedChanges; });
        QObject::connect(&session, &FileTranscriptionSession::failureChanged,
                         [this] { ++failureChanges; });
    }
};

// Runs the session to its end.
void runToEnd(FileTranscriptionSession& session) {
    int completions = 0;
    session.run([&] { ++completions; });
    ASSERT_TRUE(serveEventsUntil([&] { return completions > 0; })) << "the run did not end";
    drainPostedWork();
    EXPECT_EQ(completions, 1);
}

class FileTranscription : public ::testing::Test {
protected:
    void SetUp() override { fs::remove_all(documents()); }
    void TearDown() override {
        // A transcription's thread may still hold the test's transcriber.
        BackgroundWork::shared().waitUntilIdle();
        fs::remove_all(documents());
    }

    static fs::path documents() { return TranscriptSaver::defaultDirectory().parent_path(); }
    static std::vector<fs::path> savedTranscripts() {
        std::vector<fs::path> files;
        if (fs::is_directory(TranscriptSaver::defaultDirectory()))
            for (const auto& entry : fs::directory_iterator(TranscriptSaver::defaultDirectory()))
                files.push_back(entry.path());
        return files;
    }

    TestSupport::TemporaryFolder folder;
};

TEST_F(FileTranscription, StartsPreparing) {
    const FileTranscriptionSession session("/audio/a.wav", WhisperModel::tiny, true);
    EXPECT_EQ(session.statusMessage(), "Preparing…");
    EXPECT_TRUE(session.inProgress());
    EXPECT_FALSE(session.finalTranscript() || session.savedFileURL() || session.failure());
}

// Each answer of the transcriber, delivered with and without saving; the file need not exist,
// and its name has blanks and non-ASCII letters.
TEST_F(FileTranscription, DeliversEachOutcome) {
    enum class Documents { usable, blocked };
    struct Case {
        std::string answer; // thrown when `throws`
        bool throws;
        bool saveToFile;
        Documents documents;
        std::optional<QString> finalTranscript;
        std::string status; // a regular expression
        std::string traceEnd;
        std::string replaced; // the status once another program copied: a regular expression
    };
    const std::string noSpeech = "No speech detected in Aufnahme ü \\d\\.m4a\\.";
    const std::string failed = "Transcription failed: The file “x” couldn’t be opened\\.";
    const Case cases[] = {
        {"  Hello world \n", false, false, Documents::usable, "Hello world", "Copied to clipboard",
         "file transcribe OK — 11 chars in ", ""},
        {"  Hello world \n", false, true, Documents::usable, "Hello world",
         "Copied · Saved to Transcript .+\\.txt", "file transcribe OK — 11 chars in ",
         "Saved to Transcript .+\\.txt"},
        {"Hello world", false, true, Documents::blocked, "Hello world",
         "Copied to clipboard \\(couldn't write file\\)", "file transcribe OK — 11 chars in ",
         "Couldn't write the transcript file"},
        // Characters are counted as the user sees them: e and its accent are one.
        {"e\u0301 👍🏽", false, false, Documents::usable, "e\u0301 👍🏽",
         "Copied to clipboard", "file transcribe OK — 3 chars in ", ""},
        {" \n\t ", false, true, Documents::usable, std::nullopt, noSpeech,
         "file transcribe OK — 0 chars in ", noSpeech},
        {"", false, false, Documents::usable, std::nullopt, noSpeech,
         "file transcribe OK — 0 chars in ", noSpeech},
        {"The file “x” couldn’t be opened.", true, true, Documents::usable, std::nullopt, failed,
         "file transcribe FAILED — The file “x” couldn’t be opened.", failed},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer + (c.saveToFile ? " saving" : ""));
        fs::remove_all(documents());
        if (c.documents == Documents::blocked)
            std::ofstream(documents()) << "not a folder";
        const fs::path file = folder.path() / ("Aufnahme ü " + std::to_string(index++) + ".m4a");
        const auto transcriber = std::make_shared<ScriptedTranscriber>([&]() -> std::string {
            if (c.throws)
                throw std::runtime_error(c.answer);
            return c.answer;
        });
        const auto pasteboard = std::make_shared<RecordingPasteboard>();
        const auto session = std::make_shared<FileTranscriptionSession>(
            file, WhisperModel::medium, c.saveToFile,
            FileTranscriptionSession::Services{transcriber, pasteboard});
        const Observed observed(*session);
        runToEnd(*session);

        const QString name = QString::fromStdString(file.filename().string());
        ASSERT_EQ(observed.statuses.size(), 2u);
        EXPECT_EQ(observed.statuses[0], "Transcribing " + name + "…");
        EXPECT_TRUE(matchesWhole(session->statusMessage().toStdString(), c.status))
            << session->statusMessage().toStdString();
        EXPECT_FALSE(session->inProgress());
        EXPECT_EQ(observed.inProgressChanges, 1);
        EXPECT_EQ(session->finalTranscript(), c.finalTranscript);
        EXPECT_EQ(observed.finalChanges, c.finalTranscript ? 1 : 0);
        EXPECT_EQ(pasteboard->texts(),
                  c.finalTranscript ? std::vector{*c.finalTranscript} : std::vector<QString>{});
        EXPECT_EQ(session->failure(),
                  c.throws ? std::optional(QString::fromStdString(c.answer)) : std::nullopt);
        EXPECT_EQ(observed.failureChanges, c.throws ? 1 : 0);

        const auto saved = savedTranscripts();
        const bool expectSaved =
            c.saveToFile && c.finalTranscript && c.documents == Documents::usable;
        ASSERT_EQ(saved.size(), expectSaved ? 1u : 0u);
        EXPECT_EQ(session->savedFileURL(), expectSaved ? std::optional(saved[0]) : std::nullopt);
        EXPECT_EQ(observed.savedChanges, expectSaved ? 1 : 0);
        if (expectSaved) {
            EXPECT_EQ(session->statusMessage(),
                      "Copied · Saved to " + QString::fromStdString(saved[0].filename().string()));
            EXPECT_EQ(QString::fromStdString(contents(saved[0])), *c.finalTranscript);
        }
        pasteboard->copyElsewhere(QStringLiteral("another program's words"));
        EXPECT_TRUE(matchesWhole(session->statusMessage().toStdString(), c.replaced))
            << session->statusMessage().toStdString();

        const auto calls = transcriber->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].file, file);
        EXPECT_EQ(calls[0].language, std::nullopt);
        EXPECT_EQ(calls[0].deadline, 600);
        const auto trace = traceOf(file, 2);
        ASSERT_EQ(trace.size(), 2u);
        EXPECT_EQ(trace[0],
                  "file transcribe start — " + file.string() + " model=medium deadline=600s");
        EXPECT_TRUE(trace[1].starts_with(c.traceEnd)) << trace[1];
        if (!c.throws) {
            EXPECT_TRUE(matchesWhole(trace[1], ".* in \\d+\\.\\ds")) << trace[1];
        }
    }
}

// The transcription runs off the GUI thread, which keeps serving events and shows
// "Transcribing …" meanwhile.
TEST_F(FileTranscription, TheGuiThreadServesEventsWhileTheFileIsTranscribed) {
    Gate gate;
    const auto transcriber = std::make_shared<ScriptedTranscriber>([&] {
        gate.pass();
        return std::string("words");
    });
    const auto pasteboard = std::make_shared<RecordingPasteboard>();
    const auto session = std::make_shared<FileTranscriptionSession>(
        audioFixtures / "speech-16k-mono.wav", WhisperModel::small, false,
        FileTranscriptionSession::Services{transcriber, pasteboard});
    bool finished = false;
    session->run([&] { finished = true; });
    EXPECT_EQ(session->statusMessage(), "Transcribing speech-16k-mono.wav…");
    EXPECT_TRUE(session->inProgress());

    bool timerFired = false;
    QTimer::singleShot(20, [&] { timerFired = true; });
    ASSERT_TRUE(serveEventsUntil([&] { return timerFired && !transcriber->calls().empty(); }));
    EXPECT_FALSE(finished);
    EXPECT_EQ(session->statusMessage(), "Transcribing speech-16k-mono.wav…");
    EXPECT_TRUE(session->inProgress());
    EXPECT_NE(transcriber->calls()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(transcriber->calls()[0].deadline, 120);

    gate.open();
    ASSERT_TRUE(serveEventsUntil([&] { return finished; }));
    EXPECT_EQ(session->statusMessage(), "Copied to clipboard");
    EXPECT_EQ(pasteboard->current(), "words");
}

// A session dropped while its file is transcribed is never touched again, and its completion
// never runs.
TEST_F(FileTranscription, ADroppedSessionIsLeftAlone) {
    Gate gate;
    auto transcriber = std::make_shared<ScriptedTranscriber>([&] {
        gate.pass();
        return std::string("words");
    });
    const std::weak_ptr<ScriptedTranscriber> worker = transcriber;
    const auto pasteboard = std::make_shared<RecordingPasteboard>();
    auto session = std::make_shared<FileTranscriptionSession>(
        folder.path() / "a.wav", WhisperModel::small, true,
        FileTranscriptionSession::Services{std::move(transcriber), pasteboard});
    bool finished = false;
    session->run([&] { finished = true; });
    ASSERT_TRUE(serveEventsUntil([&] { return !worker.lock()->calls().empty(); }));
    session.reset();
    gate.open();
    // The worker lets go of the transcriber after it posted the outcome.
    ASSERT_TRUE(serveEventsUntil([&] { return worker.expired(); }));
    drainPostedWork();
    EXPECT_FALSE(finished);
    EXPECT_TRUE(pasteboard->texts().empty());
    EXPECT_TRUE(savedTranscripts().empty());
}

// 16-bit mono WAV data of that many silent frames whose header claims the rate.
std::string wav(double rate, std::size_t frames) {
    const std::vector<float> samples(frames, 0.0f);
    const auto bytes = makeWAVData(samples, rate, 1);
    return {bytes.begin(), bytes.end()};
}

bool sox(const fs::path& file, int seconds) {
    const std::string command =
        "sox -n -r 16000 -c 1 -b 16 '" + file.string() + "' trim 0 " + std::to_string(seconds);
    return std::system(command.c_str()) == 0;
}

TEST_F(FileTranscription, DeadlineIsThreeTimesTheDurationAtLeast120Else600) {
    ASSERT_TRUE(sox(folder.path() / "ten seconds.wav", 10));
    ASSERT_TRUE(sox(folder.path() / "hundred seconds.wav", 100));
    std::string lyingSize = wav(16000, 16000);
    lyingSize[40] = lyingSize[41] = lyingSize[42] = char(0xFF);
    lyingSize[43] = 0x7F;
    const std::pair<fs::path, double> cases[] = {
        {folder.path() / "ten seconds.wav", 120},
        {folder.path() / "hundred seconds.wav", 300},
        {audioFixtures / "speech-16k-mono.wav", 120},
        {audioFixtures / "speech-44k1-stereo.mp3", 120},
        {audioFixtures / "speech-44k1-stereo.m4a", 120},
        {audioFixtures / "speech-22k05-mono.aiff", 120},
        // Headers whose rate makes the duration absurd: the rule still holds.
        {folder.write("one hertz.wav", wav(1, 100)), 300},
        {folder.write("one hertz, long.wav", wav(1, 1'000'000)), 3'000'000},
        // A rate past what the loader reads makes the file unreadable.
        {folder.write("fast.wav", wav(2'000'000'000.0, 1000)), 600},
        {folder.write("no rate.wav", wav(0, 1000)), 600},
        {folder.write("no frames.wav", wav(16000, 0)), 600},
        {folder.write("lying size.wav", lyingSize), 600},
    };
    for (const auto& [file, expected] : cases)
        EXPECT_EQ(FileTranscriptionSession::deadline(file), expected) << file;
    for (const auto& file :
         AppTest::unreadableAudio(folder.path(), audioFixtures / "speech-16k-mono.wav"))
        EXPECT_EQ(FileTranscriptionSession::deadline(file), 600) << file;
}

TEST_F(FileTranscription, TheDeadlineChangesOnlyTheTrace) {
    const fs::path file = folder.path() / "hundred seconds.wav";
    ASSERT_TRUE(sox(file, 100));
    const auto transcriber =
        std::make_shared<ScriptedTranscriber>([] { return std::string("words"); });
    const auto session = std::make_shared<FileTranscriptionSession>(
        file, WhisperModel::large, false, FileTranscriptionSession::Services{transcriber, {}});
    runToEnd(*session);
    EXPECT_EQ(session->statusMessage(), "Copied to clipboard");
    EXPECT_EQ(transcriber->calls().at(0).deadline, 300);
    EXPECT_EQ(traceOf(file, 1).at(0),
              "file transcribe start — " + file.string() + " model=large deadline=300s");
}

// The engine on the stand-in model that the build bundles, loaded once for the program.
WhisperEngine& bundledEngine() {
    static WhisperEngine engine{fs::path(TestPaths::standInModel)};
    return engine;
}

class FileTranscriptionOnModel : public FileTranscription {
protected:
    std::shared_ptr<FileTranscriptionSession> session(const fs::path& file, bool saveToFile) {
        return std::make_shared<FileTranscriptionSession>(
            file, WhisperModel::small, saveToFile,
            FileTranscriptionSession::Services{
                std::make_shared<WhisperTranscriber>(WhisperModel::small, bundledEngine()),
                pasteboard});
    }

    const std::shared_ptr<RecordingPasteboard> pasteboard = std::make_shared<RecordingPasteboard>();
};

// A quit while files are being transcribed on the process's engine, whether it comes while the
// model loads or while the decoder runs, stops the transcriptions and waits for their threads
// before the engine goes: the program ends normally. The program holds the transcriptions there
// until the quit's stop.
TEST_F(FileTranscription, AQuitStopsTheTranscriptionsAndWaitsForThemBeforeTheEngineGoes) {
    fs::create_directories(folder.path() / "home");
    std::map<std::string, std::string> environment{{"HOME", (folder.path() / "home").string()}};
    if (const char* kernels = std::getenv("SAYLOFT_ML_KERNELS"))
        environment["SAYLOFT_ML_KERNELS"] = kernels;
    for (const char* where : {"loading", "decoding"}) {
        SCOPED_TRACE(std::string("quit while ") + where);
        const auto run =
            AppTest::runProgram(TestPaths::quitProgram,
                                {"quit_during_transcription",
                                 (audioFixtures / "speech-16k-mono.wav").string(), "2", where},
                                environment);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "running at the quit: 2\n"
                           "Transcription failed: The operation was cancelled.\n"
                           "Transcription failed: The operation was cancelled.\n");
    }
}

// Real speech in each container reaches its end: the words on the clipboard where the model
// knows them, "No speech detected" with the clipboard untouched where it does not (the random
// stand-in).
TEST_F(FileTranscriptionOnModel, SpeechFilesEndWithTheirTextOrNoSpeech) {
    const fs::path renamed = folder.path() / "Aufnahme für Übung 1.wav";
    fs::copy_file(audioFixtures / "speech-16k-mono.wav", renamed);
    for (const auto& file :
         {renamed, audioFixtures / "speech-44k1-stereo.mp3",
          audioFixtures / "speech-44k1-stereo.m4a", audioFixtures / "speech-22k05-mono.aiff",
          audioFixtures / "silence-16k-mono.wav"}) {
        SCOPED_TRACE(file.string());
        const std::size_t clipboardBefore = pasteboard->texts().size();
        const auto running = session(file, false);
        runToEnd(*running);
        EXPECT_FALSE(running->inProgress());
        EXPECT_EQ(running->failure(), std::nullopt);
        const QString name = QString::fromStdString(file.filename().string());
        if (const auto& text = running->finalTranscript()) {
            EXPECT_EQ(running->statusMessage(), "Copied to clipboard");
            EXPECT_EQ(pasteboard->current(), *text);
        } else {
            EXPECT_EQ(running->statusMessage(), "No speech detected in " + name + ".");
            EXPECT_EQ(pasteboard->texts().size(), clipboardBefore);
        }
        EXPECT_TRUE(traceOf(file, 2).at(1).starts_with("file transcribe OK — "));
    }
}

// The tiny model with a decoder that answers every window with words: they reach the clipboard
// and the transcript file, trimmed.
TEST_F(FileTranscriptionOnModel, WordsTheModelKnowsReachTheClipboardAndTheFile) {
    const fs::path model = folder.path() / "model";
    fs::copy(InferenceTest::tinyModelFolder(), model, fs::copy_options::recursive);
    fs::remove_all(model / "TextDecoder.mlmodelc");
    InferenceTest::ScriptedDecoder script;
    script.width = 64;
    script.frames = 1500;
    script.cacheLength = 224;
    script.steps.assign(3, {}); // the prompt: start, language, task, no timestamps
    for (const int token : InferenceTest::multilingualTokenizer()->encode(" Hello from a file.\n"))
        script.steps.push_back({token, 0.0f, 0});
    script.write(model);
    WhisperEngine engine(model);

    const auto running = std::make_shared<FileTranscriptionSession>(
        audioFixtures / "speech-16k-mono.wav", WhisperModel::base, true,
        FileTranscriptionSession::Services{
            std::make_shared<WhisperTranscriber>(WhisperModel::base, engine), pasteboard});
    runToEnd(*running);
    EXPECT_EQ(running->finalTranscript(), "Hello from a file.");
    EXPECT_EQ(pasteboard->texts(), std::vector<QString>{"Hello from a file."});
    ASSERT_TRUE(running->savedFileURL());
    EXPECT_EQ(contents(*running->savedFileURL()), "Hello from a file.");
    EXPECT_EQ(running->statusMessage(),
              "Copied · Saved to " +
                  QString::fromStdString(running->savedFileURL()->filename().string()));
}

// Files that cannot be transcribed fail without touching the clipboard or writing a file; a
// file that is gone, or a folder, is told in the user's words, as the self-test tells it.
TEST_F(FileTranscriptionOnModel, UnreadableFilesFailWithoutClipboardOrFile) {
    for (const auto& file :
         AppTest::unreadableAudio(folder.path(), audioFixtures / "speech-16k-mono.wav")) {
        SCOPED_TRACE(file);
        const auto running = session(file, true);
        runToEnd(*running);
        EXPECT_FALSE(running->inProgress());
        ASSERT_TRUE(running->failure());
        EXPECT_FALSE(running->failure()->isEmpty());
        if (file == (folder.path() / "missing.wav").string()) {
            EXPECT_EQ(running->failure(),
                      QString::fromStdString("The audio file " + file + " does not exist."));
        } else if (file == folder.path().string()) {
            EXPECT_EQ(running->failure(),
                      QString::fromStdString(file + " is a folder, not an audio file."));
        }
        EXPECT_EQ(running->statusMessage(), "Transcription failed: " + *running->failure());
        EXPECT_EQ(running->finalTranscript(), std::nullopt);
        EXPECT_EQ(traceOf(file, 2).at(1),
                  "file transcribe FAILED — " + running->failure()->toStdString());
    }
    EXPECT_TRUE(pasteboard->texts().empty());
    EXPECT_TRUE(savedTranscripts().empty());
}

} // namespace
