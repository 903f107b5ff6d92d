/*
 * These tests pin down how the engine prepares its speech facade and turns the results into text.
 * Most run it over a scripted pipeline, so the audio paths there need not exist; the last group
 * loads a real tiny model and reads a real sound file. Three observations carry the checks: the
 * startup phases logged during a call, the number of facade creations, and the text or error that
 * comes back. A log that holds only `ready` shows that the call found a facade already made. The
 * server and transcriber handles are tested over the same engine, since they share its facade and
 * add little of their own.
 */
#include "app/engine/WhisperEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "InferenceTestSupport.h"
#include "app/values/WhisperError.h"
#include "core/support/CancellationError.h"
#include "speech/values/WhisperError.h"
#include "tests/app/engine/EngineTestSupport.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TestPaths.h"

using namespace Sayloft;
using namespace EngineTest;
namespace fs = std::filesystem;
using Phase = WhisperServer::StartupPhase;

namespace {

// Read only by the tests on the tiny model.
const fs::path speechFile = fs::path(TestPaths::fixturesFolder) / "audio" / "speech-16k-mono.wav";
// The whole `what()` text: a fixed prefix, then the message. `description()` shows the same
// message without the prefix, quoted inside `failed(...)`.
const std::string missingModel =
    "Whisper transcription failed: Bundled transcription model is missing from the app. Please "
    "reinstall Sayloft.";

// Collects phases in the order they are reported. The handler holds a pointer to its log, so the
// log must stay at the same address for as long as the handler can be called. There is no lock, so
// calls that run at the same time each need their own log.
struct PhaseLog {
    std::vector<Phase> phases;
    WhisperServer::PhaseHandler handler() {
        return [this](Phase phase) { phases.push_back(phase); };
    }
};

// Only the first call creates a facade; the later two find it, and the last shows that a handler
// is optional. The configuration is read from the maker, which stores it before creating anything.
TEST(WhisperEngine, FirstPreparationReportsThreePhasesAndHandsTheFacadeItsConfiguration) {
    PipelineMaker maker;
    WhisperEngine engine(fs::path("/models/openai_whisper-small"), maker.factory());
    PhaseLog first, second;
    engine.prepare(first.handler());
    engine.prepare(second.handler());
    engine.prepare();
    EXPECT_EQ(first.phases, (std::vector{Phase::loadingModel, Phase::warming, Phase::ready}));
    EXPECT_EQ(second.phases, std::vector{Phase::ready});

    ASSERT_EQ(maker.calls(), 1u);
    const auto& config = maker.configs[0];
    // The model name is the last component of the folder path.
    EXPECT_EQ(config.model, "openai_whisper-small");
    EXPECT_EQ(config.modelFolder, "/models/openai_whisper-small");
    EXPECT_FALSE(config.verbose);
    EXPECT_EQ(config.logLevel, OndrelCore::Logging::LogLevel::error);
    EXPECT_EQ(config.prewarm, true);
    EXPECT_EQ(config.load, true);
    EXPECT_FALSE(config.download);
    EXPECT_FALSE(config.useBackgroundDownloadSession);
    // Everything else must stay unset, so that the facade's own defaults apply. Joining the fields
    // with `||` fails the check as soon as one of them is set.
    EXPECT_FALSE(config.downloadBase || config.modelRepo || config.modelToken ||
                 config.modelEndpoint || config.tokenizerFolder || config.computeOptions ||
                 config.audioInputConfig || config.logitsFilters);
    EXPECT_FALSE(config.audioProcessor || config.featureExtractor || config.audioEncoder ||
                 config.textDecoder || config.segmentSeeker || config.voiceActivityDetector);
}

// A transcription may come first: it creates the facade itself, and the later `prepare` then
// reports `ready` alone.
TEST(WhisperEngine, TranscribingFirstPreparesSilently) {
    PipelineMaker maker;
    WhisperEngine engine(fs::path("/models"), maker.factory());
    EXPECT_EQ(engine.transcribe("/audio/a.wav"), "text");
    EXPECT_EQ(maker.calls(), 1u);
    PhaseLog later;
    engine.prepare(later.handler());
    EXPECT_EQ(later.phases, std::vector{Phase::ready});
}

// The server reports `importing` before it turns to the engine, and the engine fails before
// `loadingModel`. Two attempts therefore leave two `importing` entries and nothing else, and the
// factory is not called even once.
TEST(WhisperEngine, WithoutAModelFolderEveryCallFailsBeforeAnyPhase) {
    PipelineMaker maker;
    WhisperEngine engine(std::nullopt, maker.factory());
    PhaseLog log;
    WhisperServer server(WhisperModel::base, engine);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            server.start(log.handler());
            FAIL() << "prepared without a model folder";
        } catch (const WhisperError& error) {
            EXPECT_EQ(std::string(error.what()), missingModel);
            EXPECT_EQ(error.description(), "failed(\"Bundled transcription model is missing from "
                                           "the app. Please reinstall Sayloft.\")");
        }
    }
    EXPECT_EQ(log.phases, (std::vector{Phase::importing, Phase::importing}));
    EXPECT_EQ(InferenceTest::errorOf([&] { engine.transcribe("/audio/a.wav"); }), missingModel);
    EXPECT_EQ(maker.calls(), 0u);
}

// The failure must not be remembered. The maker records the configuration before `creation`
// throws, so failed attempts count too: the failed `prepare`, the failed `transcribe` and the
// successful retry make three calls.
TEST(WhisperEngine, AFailedPreparationPassesItsErrorOnAndTheNextCallTriesAgain) {
    PipelineMaker maker;
    bool fail = true;
    maker.creation = [&] {
        if (fail)
            throw Sonalet::WhisperError::modelsUnavailable("Model file not found at /models/x");
    };
    WhisperEngine engine(fs::path("/models"), maker.factory());
    PhaseLog failed, retried;
    EXPECT_THROW(engine.prepare(failed.handler()), Sonalet::WhisperError);
    // Both phases are reported although the creation threw; only `ready` depends on its success.
    EXPECT_EQ(failed.phases, (std::vector{Phase::loadingModel, Phase::warming}));
    EXPECT_EQ(InferenceTest::errorOf([&] { engine.transcribe("/audio/a.wav"); }),
              "Model file not found at /models/x");
    fail = false;
    engine.prepare(retried.handler());
    EXPECT_EQ(retried.phases, (std::vector{Phase::loadingModel, Phase::warming, Phase::ready}));
    EXPECT_EQ(maker.calls(), 3u);
}

// A null pipeline is treated as a failure with its own message, not as a prepared engine. Since
// nothing is kept, the second transcription asks the factory again, which gives two calls.
TEST(WhisperEngine, AFactoryThatGivesNoPipelineLeavesTheEngineNotLoaded) {
    std::atomic<int> calls = 0;
    WhisperEngine engine(fs::path("/models"), [&](const Sonalet::SonaletConfig&) {
        ++calls;
        return std::shared_ptr<TranscriptionPipeline>();
    });
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(InferenceTest::errorOf([&] { engine.transcribe("/audio/a.wav"); }),
                  "Whisper transcription failed: Transcription engine not loaded.");
    EXPECT_EQ(calls, 2);
}

TEST(WhisperEngine, EveryTranscriptionUsesTheFixedOptionsWithTheGivenLanguage) {
    PipelineMaker maker;
    std::vector<std::pair<std::string, Sonalet::DecodingOptions>> calls;
    maker.script = [&](const std::string& path, const Sonalet::DecodingOptions& options,
                       std::stop_token) {
        calls.emplace_back(path, options);
        return Results{};
    };
    WhisperEngine engine(fs::path("/models"), maker.factory());
    engine.transcribe("/audio/one.wav");
    engine.transcribe("/audio/two.wav", "");
    engine.transcribe("/audio/three.wav", "de");
    WhisperTranscriber(WhisperModel::medium, engine).transcribe("/audio/four.wav", "fr", 0.5);
    WhisperServer(WhisperModel::tiny, engine).transcribe("/audio/five.wav", "ja");
    WhisperTranscriber(WhisperModel::large, engine).transcribe("/audio/six.wav");

    // The full set expected when the language is to be detected. Every field is compared, so a
    // change to one of the engine's fixed values has to be made here as well.
    Sonalet::DecodingOptions detected{
        .verbose = false,
        .task = Sonalet::DecodingTask::transcribe,
        .language = std::nullopt,
        .temperature = 0.0f,
        .temperatureIncrementOnFallback = 0.2f,
        .temperatureFallbackCount = 5,
        .sampleLength = 224,
        .topK = 5,
        .usePrefillPrompt = true,
        .detectLanguage = true,
        .skipSpecialTokens = true,
        .withoutTimestamps = true,
        .wordTimestamps = false,
        .maxInitialTimestamp = std::nullopt,
        .maxWindowSeek = std::nullopt,
        .clipTimestamps = {},
        .windowClipTime = 1.0f,
        .promptTokens = std::nullopt,
        .prefixTokens = std::nullopt,
        .suppressBlank = false,
        .suppressTokens = {},
        .compressionRatioThreshold = 2.4f,
        .logProbThreshold = -1.0f,
        .firstTokenLogProbThreshold = -1.5f,
        .noSpeechThreshold = 0.6f,
        .concurrentWorkerCount = 16,
        .chunkingStrategy = std::nullopt,
    };
    // A given language changes two fields together: it is set, and detection is turned off.
    const auto fixed = [&](std::string language) {
        auto options = detected;
        options.language = std::move(language);
        options.detectLanguage = false;
        return options;
    };
    const std::vector<std::pair<std::string, Sonalet::DecodingOptions>> expected = {
        {"/audio/one.wav", detected},      {"/audio/two.wav", detected},
        {"/audio/three.wav", fixed("de")}, {"/audio/four.wav", fixed("fr")},
        {"/audio/five.wav", fixed("ja")},  {"/audio/six.wav", detected},
    };
    // This has to stop the test on a mismatch, because the loop below indexes `calls` by the
    // expected size.
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(calls[i].first, expected[i].first);
        EXPECT_TRUE(calls[i].second == expected[i].second) << expected[i].first;
    }
}

// The texts are joined with one blank, every line-break character becomes a blank, and the ends
// are trimmed. Inner runs of blanks are kept: " First part." and " Second part. " join to a text
// with two blanks in the middle, one from the join and one from the second text. Likewise "\r\n"
// counts as two characters, so "a\r\nb" gives "a  b". The breaks U+0085, U+2028 and U+2029 are
// covered too, and the trimming also removes the wide blank U+3000 and the no-break blank U+00A0.
TEST(WhisperEngine, TextsAreJoinedOnOneTrimmedLine) {
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{"", ""}, ""},
        {{" Hello world."}, "Hello world."},
        {{" First part.", " Second part. "}, "First part.  Second part."},
        {{"line one\nline two\n\n"}, "line one line two"},
        {{"\n\t a\r\nb \n"}, "a  b"},
        {{"one\rtwo\u0085three\u2028four\u2029five"}, "one two three four five"},
        {{"\u3000\u00a0Grüße, 世界\u2028"}, "Grüße, 世界"},
        {{"  ", "\n"}, ""},
    };
    for (const auto& c : cases) {
        PipelineMaker maker;
        maker.script = [&](const std::string&, const Sonalet::DecodingOptions&, std::stop_token) {
            Results results;
            for (const auto& text : c.texts)
                results.push_back(result(text));
            return results;
        };
        WhisperEngine engine(fs::path("/models"), maker.factory());
        EXPECT_EQ(engine.transcribe("/audio/a.wav"), c.expected) << testing::PrintToString(c.texts);
    }
}

// Six callers start on an unprepared engine, the even ones preparing and the odd ones
// transcribing, and together they may create only one facade.
TEST(WhisperEngine, ConcurrentPreparationsShareOneFacade) {
    PipelineMaker maker;
    // A slow creation, so that callers overlap it; one that comes after it finds the facade
    // made, and the counts hold whatever the timing.
    maker.creation = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
    WhisperEngine engine(fs::path("/models"), maker.factory());
    // Sized before the threads start, so the logs do not move while handlers point at them. Each
    // thread writes only its own entry.
    std::vector<PhaseLog> logs(6);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < logs.size(); ++i)
        callers.emplace_back([&, i] {
            if (i % 2 == 0)
                engine.prepare(logs[i].handler());
            else
                EXPECT_EQ(engine.transcribe("/audio/a.wav"), "text");
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(maker.calls(), 1u);
    int full = 0;
    for (std::size_t i = 0; i < logs.size(); i += 2) {
        if (logs[i].phases.size() == 3)
            ++full;
        else
            EXPECT_EQ(logs[i].phases, std::vector{Phase::ready});
    }
    // At most one log holds all three phases, and possibly none: if a transcription created the
    // facade, every `prepare` reports only `ready`.
    EXPECT_LE(full, 1);
}

// Each scripted transcription waits inside the pipeline until the test releases it. All four can
// be inside at once only if the engine holds no exclusive lock during a transcription, and the
// `prepare` made meanwhile must return without waiting for them.
TEST(WhisperEngine, TranscriptionsRunSideBySideAndDoNotHoldUpPreparation) {
    constexpr int parallel = 4;
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool release = false;
    PipelineMaker maker;
    maker.script = [&](const std::string& path, const Sonalet::DecodingOptions&, std::stop_token) {
        std::unique_lock lock(mutex);
        ++inside;
        // One condition variable serves both directions, the arrivals and the release, so every
        // change wakes all waiters, and each checks its own condition. The waits are bounded so
        // that an engine that runs calls one by one fails the test instead of hanging it.
        changed.notify_all();
        if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; }))
            throw std::runtime_error("never released");
        return Results{result(path)};
    };
    WhisperEngine engine(fs::path("/models"), maker.factory());
    // Done beforehand, so that the threads below meet only in the pipeline and not in the
    // creation.
    engine.prepare();
    std::vector<std::string> texts(parallel);
    std::vector<std::thread> callers;
    for (int i = 0; i < parallel; ++i)
        callers.emplace_back([&, i] { texts[i] = engine.transcribe(std::to_string(i)); });
    {
        std::unique_lock lock(mutex);
        // An expectation rather than an assertion: leaving the test here would destroy threads
        // that are not yet joined, which ends the process.
        EXPECT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside == parallel; }));
    }
    PhaseLog log;
    engine.prepare(log.handler());
    EXPECT_EQ(log.phases, std::vector{Phase::ready});
    {
        // Set under the mutex, so that no waiter can miss the change between checking the
        // condition and going to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (auto& caller : callers)
        caller.join();
    // Each caller passed its index as the path and the script returned it, so a result handed to
    // the wrong caller would show here.
    for (int i = 0; i < parallel; ++i)
        EXPECT_EQ(texts[i], std::to_string(i));
}

// The handles add the `importing` phase in front of whatever the engine reports. The second server
// therefore logs `importing` and `ready`, although the facade was made through the first.
TEST(WhisperEngine, HandlesForwardToTheEngine) {
    PipelineMaker maker;
    maker.script = [](const std::string& path, const Sonalet::DecodingOptions&, std::stop_token) {
        return Results{result("from " + path)};
    };
    WhisperEngine engine(fs::path("/models"), maker.factory());
    WhisperServer first(WhisperModel::small, engine), second(WhisperModel::tiny, engine);
    PhaseLog firstLog, secondLog;
    first.start(firstLog.handler());
    second.start(secondLog.handler());
    EXPECT_EQ(firstLog.phases,
              (std::vector{Phase::importing, Phase::loadingModel, Phase::warming, Phase::ready}));
    EXPECT_EQ(secondLog.phases, (std::vector{Phase::importing, Phase::ready}));
    EXPECT_EQ(second.model, WhisperModel::tiny);
    EXPECT_EQ(first.transcribe("/tmp/chunk 1.wav"), "from /tmp/chunk 1.wav");
    WhisperTranscriber transcriber(WhisperModel::medium, engine);
    Transcriber& asInterface = transcriber;
    EXPECT_EQ(asInterface.transcribe("/tmp/file.m4a", std::nullopt, 30), "from /tmp/file.m4a");
    EXPECT_EQ(maker.calls(), 1u);
}

// The script checks the token itself, so an exception proves that the token got through. The first
// call passes a token with no stop requested yet, and the last passes none: an earlier stop must
// not stick to the engine.
TEST(WhisperEngine, AStopReachesThePipelineFromEachEntry) {
    PipelineMaker maker;
    maker.script = [](const std::string&, const Sonalet::DecodingOptions&,
                      std::stop_token stopToken) {
        OndrelCore::checkCancellation(stopToken);
        return Results{result("text")};
    };
    WhisperEngine engine(fs::path("/models"), maker.factory());
    WhisperServer server(WhisperModel::small, engine);
    std::stop_source stop;
    EXPECT_EQ(server.transcribe("/audio/a.wav", std::nullopt, stop.get_token()), "text");
    stop.request_stop();
    EXPECT_THROW(server.transcribe("/audio/a.wav", std::nullopt, stop.get_token()),
                 OndrelCore::CancellationError);
    EXPECT_THROW(engine.transcribe("/audio/a.wav", std::nullopt, stop.get_token()),
                 OndrelCore::CancellationError);
    EXPECT_EQ(server.transcribe("/audio/a.wav"), "text");
}

// Each phase survives the way to its raw value and back. The match is exact, so a different case,
// a shortened name or a trailing blank gives no phase.
TEST(WhisperEngine, StartupPhasesByRawValue) {
    for (const auto phase : {Phase::importing, Phase::loadingModel, Phase::warming, Phase::ready})
        EXPECT_EQ(startupPhase(rawValue(phase)), phase);
    EXPECT_EQ(rawValue(Phase::loadingModel), "loadingModel");
    for (const char* other : {"", "Ready", "loading", "ready "})
        EXPECT_EQ(startupPhase(other), std::nullopt) << other;
}

// The real facade on the tiny stand-in model.
class WhisperEngineOnModel : public ::testing::Test {
protected:
    // A copy of the tiny model folder at `folder`.
    static fs::path copyOfModel(const fs::path& folder) {
        // Only the parent is made here; the recursive copy creates `folder` itself. Working on a
        // copy lets a test damage or replace model files without touching the shared ones.
        fs::create_directories(folder.parent_path());
        fs::copy(InferenceTest::tinyModelFolder(), folder, fs::copy_options::recursive);
        return folder;
    }

    InferenceTest::TemporaryFolder temporary;
};

// Both the model folder and the audio file lie under paths with blanks and non-ASCII characters,
// so either one being mangled on its way to the file system makes the test fail.
TEST_F(WhisperEngineOnModel, LoadsOnceAndTranscribesFilesAtPathsWithBlanksAndNonASCII) {
    const auto model =
        copyOfModel(temporary.path() / "Modèle für Sayloft" / "openai_whisper-small");
    const auto audio = temporary.path() / "Aufnahmen ü" / "Sprache 1 — Test.wav";
    fs::create_directories(audio.parent_path());
    fs::copy_file(speechFile, audio);

    WhisperEngine engine(model);
    PhaseLog first, second;
    engine.prepare(first.handler());
    engine.prepare(second.handler());
    EXPECT_EQ(first.phases, (std::vector{Phase::loadingModel, Phase::warming, Phase::ready}));
    EXPECT_EQ(second.phases, std::vector{Phase::ready});

    std::vector<std::string> texts(3);
    std::vector<std::thread> callers;
    // The first caller leaves the language to detection and the others give it, all at the same
    // time on one facade.
    for (std::size_t i = 0; i < texts.size(); ++i)
        callers.emplace_back(
            [&, i] { texts[i] = engine.transcribe(audio.string(), i ? "en" : ""); });
    for (auto& caller : callers)
        caller.join();
    // Only the form of the text is checked, one line with no blank at either end; an empty text is
    // accepted.
    for (const auto& text : texts) {
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_FALSE(!text.empty() && (text.front() == ' ' || text.back() == ' ')) << text;
    }
}

TEST_F(WhisperEngineOnModel, TheDecodedTextComesBackOnOneLine) {
    // The tiny model with a decoder that answers the prompt [start, language, task, no
    // timestamps] with these tokens.
    const auto tokenizer = InferenceTest::multilingualTokenizer();
    // Contains a leading blank, an inner line break and two at the end, all of which the engine
    // has to tidy away.
    const auto tokens = tokenizer->encode(" Hello there,\nfriends.\n\n");
    const auto model = copyOfModel(temporary.path() / "model");
    // Removed first, so that nothing of the copied decoder is left beside the scripted one.
    fs::remove_all(model / "TextDecoder.mlmodelc");
    InferenceTest::ScriptedDecoder script;
    script.width = 64;
    script.frames = 1500;
    script.cacheLength = 224;
    // One step per token fed in. The prompt has four tokens, and the answers to its first three
    // need no script, so three empty steps come first; the fourth step, which answers the last
    // prompt token, holds the first token of the text.
    script.steps.assign(3, {});
    for (const int token : tokens)
        script.steps.push_back({token, 0.0f, 0});
    script.write(model);

    WhisperEngine engine(model);
    EXPECT_EQ(engine.transcribe(speechFile.string(), "en"), "Hello there, friends.");
    EXPECT_EQ(engine.transcribe(speechFile.string()), "Hello there, friends.");
}

// The stop is requested before the call, so the outcome does not depend on timing. The second call
// runs on the same engine without a token and must not be affected.
TEST_F(WhisperEngineOnModel, AStoppedTranscriptionIsCancelledAndTheNextOneRuns) {
    WhisperEngine engine(copyOfModel(temporary.path() / "model"));
    WhisperServer server(WhisperModel::small, engine);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(server.transcribe(speechFile, "en", stop.get_token()),
                 OndrelCore::CancellationError);
    EXPECT_NO_THROW(server.transcribe(speechFile, "en"));
}

// A failed transcription must not discard the facade: after each bad input, `prepare` still
// reports `ready` alone.
TEST_F(WhisperEngineOnModel, UnreadableAudioFailsAndTheEngineStaysPrepared) {
    const auto inputs = AppTest::unreadableAudio(temporary.path(), speechFile);
    WhisperEngine engine(copyOfModel(temporary.path() / "model"));
    engine.prepare();
    for (const auto& input : inputs) {
        EXPECT_ANY_THROW(engine.transcribe(input)) << input;
        PhaseLog log;
        engine.prepare(log.handler());
        EXPECT_EQ(log.phases, std::vector{Phase::ready}) << input;
    }
}

// One folder has no files at all, the other has decoder weights cut to half their size. Both get
// as far as `warming` and then fail.
TEST_F(WhisperEngineOnModel, ABrokenModelFolderLeavesTheEngineUnprepared) {
    const auto empty = temporary.path() / "empty";
    fs::create_directories(empty);
    const auto truncated = copyOfModel(temporary.path() / "truncated");
    const auto weights = truncated / "TextDecoder.mlmodelc" / "weights.safetensors";
    fs::resize_file(weights, fs::file_size(weights) / 2);

    for (const auto& folder : {empty, truncated}) {
        std::atomic<int> attempts = 0;
        // Wraps the real factory only to count its calls. The count starts anew for each folder
        // and ends at two, because `prepare` and then `transcribe` each try to load the model
        // again.
        WhisperEngine engine(folder, [&](const Sonalet::SonaletConfig& config) {
            ++attempts;
            return makeSonaletPipeline(config);
        });
        PhaseLog log;
        EXPECT_ANY_THROW(engine.prepare(log.handler())) << folder;
        EXPECT_EQ(log.phases, (std::vector{Phase::loadingModel, Phase::warming}));
        EXPECT_ANY_THROW(engine.transcribe(speechFile.string())) << folder;
        EXPECT_EQ(attempts, 2) << folder;
    }
}

} // namespace
