/*
 * Tests the facade from creation to transcription: loading and its states, the choice and fetching
 * of tokenizers, language detection, stopping, changes during a run, and batches. The early tests
 * run the tiny model from the fixtures, and the tokenizer tests add a fake hub. Timing-dependent
 * tests replace stages: CountingEncoder counts windows, and HoldingDecoder reads that count to
 * freeze a run at a known step while the test thread acts. The batch tests use ScriptedFacade,
 * which overrides the task run, so that scheduling, order and errors can be checked without a
 * model. Log level and environment are shared by the whole process, so tests that depend on them
 * set them first.
 */
#include "speech/Sonalet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "InferenceTestSupport.h"
#include "core/hub/HubApi.h"
#include "core/support/CancellationError.h"
#include "core/support/FoundationExtensions.h"
#include "speech/audio/AudioProcessor.h"
#include "speech/inference/AudioEncoder.h"
#include "speech/inference/FeatureExtractor.h"
#include "speech/inference/LogitsFilter.h"
#include "speech/inference/SegmentSeeker.h"
#include "speech/inference/TextDecoder.h"
#include "speech/values/WhisperError.h"
#include "tests/core/hub/HubTestSupport.h"
#include "tests/core/hub/support/FakeHub.h"
#include "tests/speech/audio/AudioTestSupport.h"
#include "tests/support/TestPaths.h"

using namespace Sonalet;
namespace fs = std::filesystem;
using OndrelCore::Logging;
using OndrelCore::ModelState;
using Facade = ::Sonalet::Sonalet;

namespace {

const std::string speechFile =
    (fs::path(TestPaths::fixturesFolder) / "audio" / "speech-16k-mono.wav").string();

// Prewarm and load are both on, so creation goes through prewarming and ends loaded. With download
// off, the given folder has to hold the models already.
SonaletConfig applicationConfig(const fs::path& folder) {
    return SonaletConfig{.modelFolder = folder.string(),
                         .verbose = false,
                         .prewarm = true,
                         .load = true,
                         .download = false};
}

// A copy of the tiny model folder without some of its files.
fs::path folderWithout(const InferenceTest::TemporaryFolder& temporary,
                       std::initializer_list<std::string> left) {
    const fs::path folder = temporary.path() / "models";
    fs::copy(InferenceTest::tinyModelFolder(), folder, fs::copy_options::recursive);
    // remove_all takes model folders as well as single files, and a name that doesn't exist is no
    // error.
    for (const auto& name : left)
        fs::remove_all(folder / name);
    return folder;
}

} // namespace

TEST(SonaletConstruction, TheApplicationsConfigurationEndsLoadedWithLoggingOff) {
    // Logging is switched on first; otherwise the check that verbose = false turns it off would
    // pass without proving anything.
    Logging::updateLogLevel(Logging::LogLevel::debug);
    const auto facade = Facade::create(applicationConfig(InferenceTest::tinyModelFolder()));
    EXPECT_FALSE(Logging::loggingEnabled());
    EXPECT_EQ(facade->modelState(), ModelState::loaded);
    const auto timings = facade->currentTimings();
    EXPECT_GT(timings.prewarmLoadTime, 0);
    // The prewarm pass is part of the model loading time, so the total can't be smaller.
    EXPECT_GE(timings.modelLoading, timings.prewarmLoadTime);
    ASSERT_NE(facade->tokenizer(), nullptr);
    // The decoder must hold the same tokenizer object as the facade, not an equal copy.
    EXPECT_EQ(facade->textDecoder()->tokenizer(), facade->tokenizer());
    // The random tiny model is multilingual but narrower than any real variant.
    EXPECT_EQ(facade->modelVariant(), ModelVariant::base);
    EXPECT_TRUE(facade->textDecoder()->isModelMultilingual());
}

TEST(SonaletConstruction, PrewarmAndLoadFlagsDecideTheEndState) {
    const std::string folder = InferenceTest::tinyModelFolder().string();
    // One combination of settings and the state it must end in; an empty optional means that the
    // setting is left out of the configuration.
    struct Case {
        std::optional<std::string> folder;
        std::optional<bool> prewarm, load;
        ModelState state;
    };
    // With a folder and no word on load the models are loaded; without a folder the same settings
    // leave them unloaded and raise no error. Prewarming without loading is an end state of its
    // own.
    for (const auto& c : {Case{folder, std::nullopt, false, ModelState::unloaded},
                          Case{folder, true, false, ModelState::prewarmed},
                          Case{folder, std::nullopt, std::nullopt, ModelState::loaded},
                          Case{std::nullopt, std::nullopt, std::nullopt, ModelState::unloaded}}) {
        const auto facade = Facade::create(
            {.modelFolder = c.folder, .prewarm = c.prewarm, .load = c.load, .download = false});
        EXPECT_EQ(facade->modelState(), c.state) << description(c.state);
        // The tokenizer belongs to loading: prewarming alone doesn't bring one in.
        EXPECT_EQ(facade->tokenizer() != nullptr, c.state == ModelState::loaded);
        if (c.state == ModelState::prewarmed) {
            auto* mel = dynamic_cast<FeatureExtractor*>(facade->featureExtractor().get());
            // A prewarmed stage holds no model; only loading leaves one in place.
            EXPECT_EQ(mel->model(), nullptr);
        }
    }
}

TEST(SonaletConstruction, SetupAndLoadingFailuresNameWhatIsMissing) {
    // Leaving load out tolerates a missing folder, but asking for it explicitly makes the missing
    // folder an error.
    EXPECT_EQ(InferenceTest::errorOf([] { Facade::create({.load = true, .download = false}); }),
              "Model folder is not set.");

    const InferenceTest::TemporaryFolder temporary;
    // Two models are missing, and the error names the encoder, so the encoder is looked for before
    // the decoder.
    const auto folder = folderWithout(temporary, {"AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"});
    const auto facade = Facade::create({.modelFolder = folder.string(), .load = false});
    EXPECT_EQ(InferenceTest::errorOf([&] { facade->loadModels(); }),
              "Model file not found at " + (folder / "AudioEncoder.mlmodelc").string());
    // A failed load doesn't go back to unloaded: the state stays at loading.
    EXPECT_EQ(facade->modelState(), ModelState::loading);
    // The spectrogram model is present in this folder, yet after the failure its stage holds no
    // model.
    EXPECT_EQ(dynamic_cast<FeatureExtractor*>(facade->featureExtractor().get())->model(), nullptr);
}

TEST(SonaletConstruction, TheStateCallbackHearsEveryAssignmentAndTheTokenizerStays) {
    const auto facade = Facade::create(
        {.modelFolder = InferenceTest::tinyModelFolder().string(), .verbose = false});
    const auto tokenizer = facade->tokenizer();
    // The callback is set after creation, so the first transition heard starts from loaded.
    std::vector<std::pair<ModelState, ModelState>> heard;
    facade->setModelStateCallback(
        [&](ModelState from, ModelState to) { heard.emplace_back(from, to); });
    facade->unloadModels();
    facade->loadModels();
    // Loading a loaded facade isn't skipped: it passes through loading once more, which accounts
    // for the last two transitions expected below.
    facade->loadModels();
    EXPECT_EQ(heard, (std::vector<std::pair<ModelState, ModelState>>{
                         {ModelState::loaded, ModelState::unloading},
                         {ModelState::unloading, ModelState::unloaded},
                         {ModelState::unloaded, ModelState::loading},
                         {ModelState::loading, ModelState::loaded},
                         {ModelState::loaded, ModelState::loading},
                         {ModelState::loading, ModelState::loaded}}));
    // The same object survives an unload and two loads; the tokenizer isn't read again.
    EXPECT_EQ(facade->tokenizer(), tokenizer);
}

TEST(SonaletTokenizer, VariantsFollowVocabularyAndEncoderWidth) {
    // The vocabulary size and the encoder's width are what detectVariant decides by; the
    // repository is where that variant's tokenizer comes from.
    struct Case {
        int vocabulary, width;
        ModelVariant variant;
        std::string repository;
    };
    // The vocabulary decides first: 51865 is multilingual, 51864 English only, and 51866 means
    // large-v3 even at width 384. Then the width picks the size, 384 for tiny and 768 for small.
    // What fits no variant falls back to base: width 640 is unknown, 1280 has no English model and
    // so gives base.en, and for the unknown vocabulary 50000 the width isn't used at all, or 384
    // would give tiny.
    for (const auto& c : {Case{51865, 768, ModelVariant::small, "openai/whisper-small"},
                          Case{51864, 768, ModelVariant::smallEn, "openai/whisper-small.en"},
                          Case{51864, 384, ModelVariant::tinyEn, "openai/whisper-tiny.en"},
                          Case{51866, 384, ModelVariant::largev3, "openai/whisper-large-v3"},
                          Case{51865, 1280, ModelVariant::largev2, "openai/whisper-large-v2"},
                          Case{51865, 640, ModelVariant::base, "openai/whisper-base"},
                          Case{51864, 1280, ModelVariant::baseEn, "openai/whisper-base.en"},
                          Case{50000, 384, ModelVariant::base, "openai/whisper-base"}}) {
        EXPECT_EQ(Facade::detectVariant(c.vocabulary, c.width), c.variant) << c.vocabulary;
        EXPECT_EQ(Facade::tokenizerNameForVariant(c.variant), c.repository);
    }
}

namespace {

const fs::path tokenizerFiles =
    fs::path(TestPaths::fixturesFolder) / "tokenizers" / "whisper-multilingual";

// Existing files are overwritten, so a folder can be filled again after a test has damaged it.
void copyTokenizer(const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(tokenizerFiles))
        fs::copy(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
}

std::string tokenizerFolderOf(const std::shared_ptr<WhisperTokenizer>& tokenizer) {
    // The reference form of dynamic_cast throws std::bad_cast for another tokenizer type, so a
    // wrong type fails the test instead of giving a null pointer.
    return dynamic_cast<WhisperTokenizerWrapper&>(*tokenizer).tokenizerFolder()->string();
}

// Tokenizers fetched with the real hub client from the fake hub, which serves the fixture
// tokenizer as every Whisper tokenizer repository; HOME and the XDG folders are temporary, so
// the client's default mirror root is <home>/Documents/huggingface.
class SonaletHub : public ::testing::Test {
protected:
    SonaletHub() {
        environment.set("HOME", home.path().string());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            environment.set(name, (home.path() / name).string());
        for (const char* name : {"HF_HOME", "HF_TOKEN", "HF_TOKEN_PATH", "HUGGING_FACE_HUB_TOKEN"})
            environment.set(name, std::nullopt);
        environment.set("HF_ENDPOINT", hub.url());
        environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
        // These two are enough here: the tests of loadTokenizer ask for tiny, and the tiny model
        // is detected as base because of its unusual width.
        for (const char* id : {"openai/whisper-tiny", "openai/whisper-base"}) {
            HubTest::Repository repository{.id = id, .commit = std::string(40, 'a')};
            for (const auto& entry : fs::directory_iterator(tokenizerFiles)) {
                const std::string name = entry.path().filename().string();
                // A tag made from the name alone is sufficient because both repositories serve the
                // same bytes under each name.
                repository.files.push_back({.name = name,
                                            .body = OndrelCore::readWholeFile(entry.path()),
                                            .etag = "etag-" + name});
            }
            hub.serve(repository);
        }
    }

    fs::path defaultMirror() const { return home.path() / "Documents" / "huggingface"; }

    // Members are destroyed in reverse order, so the hub and the environment object are gone
    // before the temporary home is.
    InferenceTest::TemporaryFolder home;
    HubTest::ScopedEnvironment environment;
    HubTest::FakeHub hub;
};

// Gives the case of the hub error that the call throws, or nullopt if it returns normally. Another
// kind of exception isn't caught and fails the test.
template <typename Call>
std::optional<OndrelCore::Hub::HubClientError::Case> hubErrorOf(Call&& call) {
    try {
        call();
    } catch (const OndrelCore::Hub::HubClientError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

} // namespace

TEST_F(SonaletHub, TheFirstFolderHoldingATokenizerWinsAndABrokenOneGoesToTheHub) {
    const fs::path root = home.path() / "tokenizers";
    // The place below root where a fetched copy of the tiny variant's tokenizer would be kept. It
    // is one candidate, and root itself is another.
    const fs::path mirror = Facade::tokenizerMirrorLocation(root, ModelVariant::tiny);
    const fs::path extra = home.path() / "extra";
    copyTokenizer(root);
    copyTokenizer(mirror);
    copyTokenizer(extra);
    const auto folderOf = [&](const std::vector<fs::path>& further) {
        return tokenizerFolderOf(Facade::loadTokenizer(ModelVariant::tiny, root, further));
    };
    // All three folders hold a tokenizer, and they are taken away one at a time to show the order:
    // the mirror below root, then root, then the further folders.
    EXPECT_EQ(folderOf({extra}), mirror);
    // Removing tokenizer.json alone is enough for a folder to be passed over; its other files
    // stay.
    fs::remove(mirror / "tokenizer.json");
    EXPECT_EQ(folderOf({extra}), root);
    fs::remove(root / "tokenizer.json");
    EXPECT_EQ(folderOf({extra}), extra);
    // As long as one of the folders holds a usable tokenizer, the hub isn't asked.
    EXPECT_TRUE(hub.requests().empty());

    // The last folder still has the file but it can't be parsed. That isn't reported as an error:
    // the tokenizer is fetched from the hub into the mirror below root, and that copy is returned.
    std::ofstream(extra / "tokenizer.json") << "{ broken";
    EXPECT_EQ(folderOf({extra}), mirror);
    EXPECT_EQ(hub.requests().front().target, "/api/models/openai/whisper-tiny/revision/main");
    EXPECT_TRUE(fs::exists(mirror / "tokenizer.json"));

    // Without a tokenizer folder the client's default mirror root is searched and filled.
    const auto fetched = Facade::loadTokenizer(ModelVariant::tiny, std::nullopt, {});
    EXPECT_EQ(tokenizerFolderOf(fetched),
              Facade::tokenizerMirrorLocation(defaultMirror(), ModelVariant::tiny));
    // Equal token ids show that the fetched copy really works and isn't merely present.
    EXPECT_EQ(fetched->encode("hello"), InferenceTest::multilingualTokenizer()->encode("hello"));
}

TEST_F(SonaletHub, ABrokenModelFolderTokenizerIsFetchedOnceAndLaterLoadsSkip) {
    const InferenceTest::TemporaryFolder temporary;
    // Nothing is left out: this is a complete copy, so that its tokenizer can be broken without
    // touching the shared fixture.
    const auto folder = folderWithout(temporary, {});
    std::ofstream(folder / "tokenizer.json", std::ios::trunc) << "{ broken";
    const auto facade = Facade::create({.modelFolder = folder.string(), .verbose = false});
    ASSERT_EQ(facade->modelState(), ModelState::loaded);
    // The copy is filed under base, since the test model is detected as that variant.
    const fs::path mirror = Facade::tokenizerMirrorLocation(defaultMirror(), ModelVariant::base);
    EXPECT_EQ(tokenizerFolderOf(facade->tokenizer()), mirror.string());
    EXPECT_EQ(facade->textDecoder()->tokenizer(), facade->tokenizer());
    // The number of requests so far serves as a baseline: the later loads, including the one by a
    // new facade, must not raise it.
    const auto requests = hub.requests().size();
    EXPECT_GT(requests, 0u);
    const double loadTime = facade->currentTimings().tokenizerLoadTime;
    EXPECT_GT(loadTime, 0);

    facade->unloadModels();
    facade->loadModels();
    // The time is compared for exact equality. Had the tokenizer been loaded again, a new
    // measurement would almost surely have replaced the old value.
    EXPECT_EQ(facade->currentTimings().tokenizerLoadTime, loadTime);
    EXPECT_EQ(tokenizerFolderOf(facade->tokenizer()), mirror.string());
    // A new facade finds the mirrored copy before the broken one.
    const auto again = Facade::create({.modelFolder = folder.string(), .verbose = false});
    EXPECT_EQ(tokenizerFolderOf(again->tokenizer()), mirror.string());
    EXPECT_EQ(hub.requests().size(), requests);
    EXPECT_EQ(facade->transcribe(speechFile).size(), 1u);
}

TEST_F(SonaletHub, WithoutTokenizerOrHubTheLoadStopsWithTheHubsError) {
    // Replaces the fixture's endpoint with a local port where no server is expected, so the
    // attempt to fetch a tokenizer fails at the connection.
    environment.set("HF_ENDPOINT", "http://127.0.0.1:1");
    const InferenceTest::TemporaryFolder temporary;
    const auto folder = folderWithout(temporary, {"tokenizer.json"});
    const auto facade =
        Facade::create({.modelFolder = folder.string(), .verbose = false, .load = false});
    EXPECT_EQ(hubErrorOf([&] { facade->loadModels(); }),
              OndrelCore::Hub::HubClientError::Case::downloadError);
    // As with a missing model file, the failed load leaves the state at loading.
    EXPECT_EQ(facade->modelState(), ModelState::loading);
    EXPECT_EQ(facade->tokenizer(), nullptr);
    EXPECT_EQ(facade->currentTimings().tokenizerLoadTime, 0);
    // The variant is already known although the load failed: the models are read before the
    // tokenizer, whose repository depends on the variant.
    EXPECT_EQ(facade->modelVariant(), ModelVariant::base);
    // A run on this facade tries to load again and passes on the same error; it doesn't go ahead
    // without a tokenizer. The input is one second of silence.
    EXPECT_EQ(hubErrorOf([&] { facade->transcribe(std::vector<float>(16000, 0.0f)); }),
              OndrelCore::Hub::HubClientError::Case::downloadError);
}

TEST(SonaletTranscribe, AFileGivesOneResultAndTheStatesInOrder) {
    const auto facade = Facade::create(
        {.modelFolder = InferenceTest::tinyModelFolder().string(), .verbose = false});
    std::vector<TranscriptionState> states;
    facade->setTranscriptionStateCallback(
        [&](TranscriptionState state) { states.push_back(state); });
    const auto results = facade->transcribe(speechFile);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(states,
              (std::vector{TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                           TranscriptionState::finished}));

    states.clear();
    const std::string missing = "/nonexistent/speech.wav";
    EXPECT_EQ(InferenceTest::errorOf([&] { facade->transcribe(missing); }),
              "Resource path does not exist " + missing);
    // When the file can't be read, the states end with the conversion: neither transcribing nor
    // finished is reported.
    EXPECT_EQ(states, std::vector{TranscriptionState::convertingAudio});
    EXPECT_GT(facade->currentTimings().audioLoading, 0);
}

TEST(SonaletTranscribe, EightConcurrentRunsOnAnUnloadedFacadeLoadOnce) {
    const auto facade = Facade::create({.modelFolder = InferenceTest::tinyModelFolder().string(),
                                        .verbose = false,
                                        .load = false});
    // Only transitions to loading are counted, since each load makes exactly one. The counter is
    // atomic because the runs are on several threads.
    std::atomic<int> loads = 0;
    facade->setModelStateCallback([&](ModelState, ModelState to) {
        if (to == ModelState::loading)
            ++loads;
    });
    const std::vector<float> samples(16000 * 2, 0.0f);
    std::atomic<int> results = 0;
    {
        // The threads join when the vector is destroyed at the end of the block, so both counters
        // are final before they are checked.
        std::vector<std::jthread> runs;
        for (int i = 0; i < 8; ++i)
            runs.emplace_back([&] { results += int(facade->transcribe(samples).size()); });
    }
    // All eight runs find the facade unloaded or loading; one of them loads and the others have to
    // wait for it instead of starting their own load.
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(results, 8);
    EXPECT_EQ(facade->modelState(), ModelState::loaded);
}

TEST(SonaletLanguage, DetectsOnTheFirstWindowAndReportsItsOwnFailures) {
    const auto facade = Facade::create(
        {.modelFolder = InferenceTest::tinyModelFolder().string(), .verbose = false});
    const auto detected = facade->detectLanguage(speechFile);
    EXPECT_FALSE(detected.language.empty());
    // Only the detected language carries a probability here, not the whole list of languages.
    EXPECT_EQ(detected.langProbs.size(), 1u);
    EXPECT_EQ(InferenceTest::errorOf([&] { facade->detectLangauge({}); }), "Audio samples are nil");
    facade->textDecoder()->setIsModelMultilingual(false);
    // The same empty input now gives another message, so the check of the model comes before the
    // check of the samples.
    EXPECT_EQ(InferenceTest::errorOf([&] { facade->detectLangauge({}); }),
              "Language detection not supported for this model");
}

namespace {

// The tiny model's encoder, counting the windows it encodes.
class CountingEncoder : public AudioEncoder {
public:
    std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType& features,
                                                         std::stop_token stopToken) override {
        // Counted before the work starts: while window n is being encoded, and later decoded, the
        // value is n. HoldingDecoder relies on this.
        ++windows;
        return AudioEncoder::encodeFeatures(features, stopToken);
    }

    std::atomic<int> windows{0};
};

// The tiny model's decoder, counting its steps. Told to, it holds the third step of the n-th
// window its encoder has encoded until released or stopped; the held step then runs to its end,
// as a model step in flight does.
class HoldingDecoder : public TextDecoder {
public:
    // The encoder must be the one the facade uses. With another one the window count would never
    // move, and no step would be held.
    explicit HoldingDecoder(std::shared_ptr<CountingEncoder> encoder)
        : encoder_(std::move(encoder)) {}

    std::optional<TextDecoderMLMultiArrayOutputType>
    predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                  std::stop_token stopToken) override {
        {
            std::unique_lock lock(mutex_);
            ++steps_;
            // The order of the conditions matters: stepsInWindow_ goes up only while the chosen
            // window is being decoded. After holdIn(2) the steps of window 1 leave it at 0 and the
            // third step of window 2 brings it to 3. Later steps go past 3, so a step is held once
            // only.
            if (window_ && encoder_->windows == *window_ && ++stepsInWindow_ == 3) {
                held_ = true;
                changed_.notify_all();
                // The wait gives up the mutex, so steps() and release() can be called from the
                // test thread meanwhile. It ends on release or on a stop request, whichever comes
                // first.
                changed_.wait(lock, stopToken, [this] { return released_; });
                // The model step runs without the lock, so steps() doesn't block until it is over.
                lock.unlock();
                // The stop token is left out here, so this step finishes even when a stop was what
                // ended the wait. Steps that aren't held pass the token on below.
                return TextDecoder::predictLogits(inputs);
            }
        }
        return TextDecoder::predictLogits(inputs, stopToken);
    }

    // To be called before the run reaches the window; steps already made in it aren't counted
    // afterwards.
    void holdIn(int window) {
        std::lock_guard lock(mutex_);
        window_ = window;
    }
    // Waits (at most a minute) until a step is held.
    bool awaitHeld() {
        // held_ is never cleared, so the wait returns at once if the step was held before this
        // call. False means that the minute ran out.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return held_; });
    }
    // released_ stays true, so a step that is held after this doesn't wait at all.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    int steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }

private:
    std::shared_ptr<CountingEncoder> encoder_;
    std::mutex mutex_;
    // The _any variant is needed for the wait that takes a stop token; std::condition_variable has
    // none.
    std::condition_variable_any changed_;
    // Empty until holdIn is called; the decoder then only counts its steps. The mutex guards this
    // and the members that follow.
    std::optional<int> window_;
    int stepsInWindow_ = 0;
    int steps_ = 0;
    bool held_ = false;
    bool released_ = false;
};

// The speech fixture repeated to 70 s: three windows.
fs::path writeLongSpeech(const fs::path& folder) {
    const auto speech = AudioProcessor::loadAudioAsFloatArray(speechFile);
    std::vector<float> samples(70 * Facade::sampleRate);
    // 70 s at 16,000 samples per second are 1,120,000 samples, and a window takes 480,000, so the
    // third window is only partly filled. The remainder operator starts the speech again whenever
    // it runs out.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = speech[i % speech.size()];
    const auto path = folder / "speech-70s.wav";
    AudioTest::writeWav(path.string(), Facade::sampleRate, {samples});
    return path;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(SonaletTranscribe, AStopInTheSecondWindowEndsTheFileAtTheNextStepAndTheNextFileRuns) {
    const InferenceTest::TemporaryFolder temporary;
    const auto longFile = writeLongSpeech(temporary.path());
    // The same encoder goes to the facade and to the decoder, which ties the held step to the
    // window being encoded.
    auto encoder = std::make_shared<CountingEncoder>();
    auto decoder = std::make_shared<HoldingDecoder>(encoder);
    // Every window decodes its full length: no end token, no first-token test, no fallback.
    const auto facade = Facade::create(
        {.modelFolder = InferenceTest::tinyModelFolder().string(),
         .audioEncoder = encoder,
         .textDecoder = decoder,
         .logitsFilters = TextDecoding::LogitsFilters{std::make_shared<SuppressTokensFilter>(
             std::vector{50257})},
         .verbose = false});
    const DecodingOptions options{.language = "en",
                                  .temperatureFallbackCount = 0,
                                  .withoutTimestamps = true,
                                  .firstTokenLogProbThreshold = std::nullopt};
    // Guards the three records below: the callbacks may run on another thread than the checks.
    std::mutex mutex;
    std::vector<TranscriptionState> states;
    std::vector<int> segmentWindows;
    int reports = 0;
    facade->setTranscriptionStateCallback([&](TranscriptionState state) {
        std::lock_guard lock(mutex);
        states.push_back(state);
    });
    facade->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>&) {
        std::lock_guard lock(mutex);
        // Notes how many windows had been encoded when the segments arrived, which tells the
        // window they belong to.
        segmentWindows.push_back(encoder->windows);
    });
    const auto countReport = [&](const TranscriptionProgress&) {
        std::lock_guard lock(mutex);
        ++reports;
        // The callback never asks for an end itself, so the stop can come only through the token.
        return std::optional<bool>();
    };

    // Set before the thread starts, so that the second window can't pass unnoticed.
    decoder->holdIn(2);
    std::stop_source stop;
    std::chrono::steady_clock::time_point stoppedAt;
    double latency = 0;
    int stepsAtStop = 0;
    std::string outcome;
    std::jthread run([&] {
        try {
            facade->transcribe(longFile.string(), options, countReport, stop.get_token());
            outcome = "finished";
        } catch (const OndrelCore::CancellationError&) {
            latency = secondsSince(stoppedAt);
            outcome = "cancelled";
        } catch (const std::exception& error) {
            outcome = error.what();
        }
    });
    ASSERT_TRUE(decoder->awaitHeld());
    // The held step is already in this count. The step after it is counted on entry, before the
    // token makes it fail, hence the stepsAtStop + 1 expected below.
    stepsAtStop = decoder->steps();
    // Has to be written before the stop is requested: the run's thread reads it when the
    // cancellation arrives.
    stoppedAt = std::chrono::steady_clock::now();
    stop.request_stop();
    // Only after the join may outcome and latency be read, as the other thread writes them without
    // a lock.
    run.join();
    EXPECT_EQ(outcome, "cancelled");
    // The held step ran to its end; the next one was refused; no third window was encoded.
    EXPECT_EQ(decoder->steps(), stepsAtStop + 1);
    EXPECT_EQ(encoder->windows, 2);
    std::unique_lock lock(mutex);
    // Only the first window delivered segments; the one that was interrupted delivers none.
    EXPECT_EQ(segmentWindows, std::vector{1});
    // Kept to show that no report of the cancelled run arrives late. The next run is given no
    // progress callback, so the number must not change.
    const int reportsAtReturn = reports;
    // A cancelled run still ends with the finished state.
    EXPECT_EQ(states,
              (std::vector{TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                           TranscriptionState::finished}));
    // The next run calls the state callback, which takes the same mutex on its own thread; with
    // the lock still held here it could never finish.
    lock.unlock();

    // The window count goes on from 2, so this file's first window is number 3 and the decoder
    // doesn't hold again.
    const auto next = facade->transcribe(speechFile, options);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_FALSE(next.front()->segments().empty());
    lock.lock();
    EXPECT_EQ(reports, reportsAtReturn);
    const auto timings = next.front()->timings();
    // Averages over the run, printed only to put the stop's latency into proportion.
    const double step = timings.decodingLoop / timings.totalDecodingLoops;
    const double encoding = timings.encoding / timings.totalEncodingRuns;
    std::printf("stop latency %.1f ms; one decoder step %.1f ms, one window's encoding %.1f ms\n",
                1e3 * latency, 1e3 * step, 1e3 * encoding);
    // Only a bound no loaded machine comes near: the checks above are the test.
    EXPECT_LT(latency, 10.0);
}

TEST(SonaletMembers, TypeLevelValuesAndTheArgumentListCreate) {
    EXPECT_EQ(Facade::sampleRate, 16000);
    EXPECT_EQ(Facade::hopLength, 160);
    EXPECT_EQ(Facade::secondsPerTimeToken, 0.02f);
    EXPECT_FALSE(Facade::isRunningOnSimulator);

    const auto folder = InferenceTest::tinyModelFolder();
    const ModelComputeOptions compute{.melCompute = ML::MLComputeUnits::cpuOnly,
                                      .audioEncoderCompute = ML::MLComputeUnits::all,
                                      .textDecoderCompute = ML::MLComputeUnits::cpuOnly};
    // Logging starts out on, so finding it off below shows that the false before the level
    // argument was taken as verbose and outweighs the debug level.
    Logging::updateLogLevel(Logging::LogLevel::debug);
    // This overload takes its settings by position. The checks that follow read the values back
    // from the members they must have reached; stages given as nullptr are left to the facade.
    const auto facade =
        Facade::create("openai_whisper-tiny", std::nullopt, std::nullopt, folder.string(), folder,
                       compute, nullptr, nullptr, nullptr, nullptr, TextDecoding::LogitsFilters{},
                       nullptr, false, Logging::LogLevel::debug, true, true, false, false);
    EXPECT_FALSE(Logging::loggingEnabled());
    EXPECT_EQ(facade->modelState(), ModelState::loaded);
    EXPECT_EQ(facade->modelFolder(), folder);
    EXPECT_EQ(facade->tokenizerFolder(), folder);
    EXPECT_EQ(facade->modelCompute(), compute);
    EXPECT_GT(facade->currentTimings().prewarmLoadTime, 0);
    // An empty list of filters was passed, and it must arrive as an empty list.
    EXPECT_EQ(facade->textDecoder()->logitsFilters(), TextDecoding::LogitsFilters{});
    EXPECT_EQ(facade->audioInputConfig().channelMode, AudioInputConfig::ChannelMode());
}

TEST(SonaletMembers, WritesDuringARunTakeEffectForTheNextOne) {
    const auto folder = InferenceTest::tinyModelFolder();
    auto encoder = std::make_shared<CountingEncoder>();
    auto first = std::make_shared<HoldingDecoder>(encoder);
    const auto facade = Facade::create({.modelFolder = folder.string(),
                                        .audioEncoder = encoder,
                                        .textDecoder = first,
                                        .verbose = false});
    auto second = std::make_shared<HoldingDecoder>(encoder);
    // This decoder doesn't come from the facade, so it is loaded and marked as multilingual by
    // hand. It uses all units here, so the later change to the CPU can be seen.
    second->loadModel(folder / "TextDecoder.mlmodelc", ML::MLComputeUnits::all);
    second->setIsModelMultilingual(true);
    const DecodingOptions english{.language = "en"};

    // Freezes the run in its first window, so the writes below are sure to happen while it is in
    // progress.
    first->holdIn(1);
    std::vector<std::shared_ptr<TranscriptionResult>> results;
    std::jthread run([&] { results = facade->transcribe(speechFile, english); });
    ASSERT_TRUE(first->awaitHeld());
    const ModelComputeOptions compute{.textDecoderCompute = ML::MLComputeUnits::cpuOnly};
    const auto channel = AudioInputConfig::ChannelMode::specificChannel(0);
    facade->setTextDecoder(second);
    facade->setModelCompute(compute);
    facade->setAudioInputConfig({.channelMode = channel});
    facade->setTokenizerFolder(fs::path("/elsewhere"));
    // The held step is included, so a greater number later means that the old decoder went on
    // after its replacement was set.
    const int heldAt = first->steps();
    first->release();
    // The join comes before results is read, since the run's thread assigns it.
    run.join();
    // The run in progress kept its decoder; the new one got the facade's tokenizer.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_GT(first->steps(), heldAt);
    // Setting a decoder doesn't move a run that has begun: the new one hasn't made a single step.
    EXPECT_EQ(second->steps(), 0);
    EXPECT_EQ(second->tokenizer(), facade->tokenizer());

    const int firstSteps = first->steps();
    EXPECT_EQ(facade->transcribe(speechFile, english).size(), 1u);
    EXPECT_EQ(first->steps(), firstSteps);
    EXPECT_GT(second->steps(), 0);
    // The new compute options reach the decoder's model only with another load; the setter alone
    // leaves the loaded model as it was.
    facade->loadModels();
    EXPECT_EQ(second->model()->configuration().computeUnits, ML::MLComputeUnits::cpuOnly);
    EXPECT_EQ(facade->audioInputConfig().channelMode, channel);
    EXPECT_EQ(facade->tokenizerFolder(), fs::path("/elsewhere"));

    // An absent stage gives a new standard one; the detector may stay absent.
    facade->setSegmentSeeker(nullptr);
    EXPECT_NE(dynamic_cast<SegmentSeeker*>(facade->segmentSeeker().get()), nullptr);
    facade->setVoiceActivityDetector(nullptr);
    EXPECT_EQ(facade->voiceActivityDetector(), nullptr);
}

namespace {

// A facade whose task runs are scripted: each records its array's first sample (its input
// number) and how many ran at once, and gives one segment [0 s, 1 s]. With `awaitedStarts` set, a
// run goes on only once awaitedStarts(input) runs have started (or after a minute, so that a
// fault fails the test instead of hanging it).
class ScriptedFacade : public Facade {
public:
    // Without a model folder and with download off, setup has nothing to load. That is enough
    // here, since runTranscribeTask below uses no model.
    static std::shared_ptr<ScriptedFacade> create() {
        return make(new ScriptedFacade(SonaletConfig{.verbose = false, .download = false}),
                    SonaletConfig{.verbose = false, .download = false});
    }

    // The transcribe calls of the batch tests, with options or with chunking, end in this
    // function, so overriding it replaces the model work and leaves the splitting, scheduling and
    // collecting in place.
    std::vector<std::shared_ptr<TranscriptionResult>>
    runTranscribeTask(const std::vector<float>& audioArray,
                      const std::optional<DecodingOptions>& options,
                      const TranscriptionProgressCallback& callback,
                      const SegmentDiscoveryCallback& segmentCallback, std::stop_token) override {
        // The input number is hidden in the samples: 0.031 * 100 is cut to 3. An empty array gets
        // -1, because front() may not be called on it.
        const int input = audioArray.empty() ? -1 : int(audioArray.front() * 100);
        {
            std::unique_lock lock(mutex);
            events.push_back({input, ++running});
            runs.emplace_back(audioArray.size(), options && options->chunkingStrategy);
            // A new start may be what earlier runs are waiting for, so they are woken to look at
            // the number of events again.
            started.notify_all();
            if (awaitedStarts)
                started.wait_for(lock, std::chrono::minutes(1),
                                 [&] { return std::ssize(events) >= awaitedStarts(input); });
        }
        TranscriptionSegment segment;
        segment.start = 0;
        segment.end = 1;
        // The callbacks run without the mutex, so they can take locks of their own or let go of
        // the facade.
        if (callback)
            callback(TranscriptionProgress{});
        if (segmentCallback)
            segmentCallback({segment});
        {
            // Counted down only after the callbacks, so running covers the time in which a run
            // reports.
            std::lock_guard lock(mutex);
            --running;
        }
        // A failing input throws only after it has reported. Its progress and its segment are
        // therefore seen even though it gives no result.
        if (failing.contains(input))
            throw WhisperError::transcriptionFailed("input " + std::to_string(input));
        // The text is the input number, which lets the tests check the order of the results.
        return {std::make_shared<TranscriptionResult>(std::to_string(input), std::vector{segment},
                                                      "en", TranscriptionTimings{})};
    }

    std::mutex mutex;
    std::condition_variable started;
    // Gets an input number and gives the total of starts to wait for, counted since events was
    // last cleared. In the batch test input 5 gives 5 / 4 * 4 + 4 = 8, so it goes on once the
    // whole second batch has started; for inputs 8 and 9 the limit is 10, as the last batch has
    // only two runs.
    std::function<int(int input)> awaitedStarts;
    int running = 0;
    std::vector<std::pair<int, int>> events;        // input, running at its start
    std::vector<std::pair<std::size_t, bool>> runs; // samples, asked to chunk
    // Inputs that are to throw. It is read without the mutex, so it may be changed only between
    // runs.
    std::set<int> failing;

private:
    using Facade::Facade;
};

} // namespace

TEST(SonaletBatch, WorkersSplitTheArraysIntoBatchesKeptInInputOrder) {
    const auto facade = ScriptedFacade::create();
    facade->failing = {3};
    // Each run waits for the rest of its batch to start.
    facade->awaitedStarts = [](int input) { return std::min(input / 4 * 4 + 4, 10); };
    std::vector<std::vector<float>> arrays;
    // std::in_place creates the options inside the optional, so that single members can be set
    // afterwards.
    std::optional<DecodingOptions> four(std::in_place);
    four->concurrentWorkerCount = 4;
    std::optional<DecodingOptions> negative(std::in_place);
    negative->concurrentWorkerCount = -2;
    const std::vector<std::optional<DecodingOptions>> options(10, four);
    std::vector<std::int64_t> offsets;
    for (int i = 0; i < 10; ++i) {
        // The added 0.001 protects the conversion back to an integer: input 7 is 0.071, and 7.1 is
        // cut to 7, while a bare 0.07 might come out just below 7 and be cut to 6.
        arrays.push_back(std::vector<float>(100, float(i) / 100 + 0.001f));
        offsets.push_back(std::int64_t{i} * 1'000'000'000); // up to 9e9 samples: past 2^31
    }
    // Runs report from several threads at once, so both sets are filled under this lock.
    std::mutex windowsMutex;
    std::set<int> windows;
    std::set<std::int64_t> seeks;
    facade->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
        std::lock_guard lock(windowsMutex);
        // ScriptedFacade leaves seek at its default, so ten different values can come only from
        // the offsets passed with the arrays.
        for (const auto& segment : segments)
            seeks.insert(segment.seek);
    });
    const auto outcomes = facade->transcribeWithOptions(arrays, options, offsets,
                                                        [&](const TranscriptionProgress& progress) {
                                                            std::lock_guard lock(windowsMutex);
                                                            // The scripted progress is the same for each run;
                                                            // the batch code has to put the array's index into
                                                            // windowId.
                                                            windows.insert(progress.windowId);
                                                            return std::optional<bool>{};
                                                        });
    ASSERT_EQ(outcomes.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        if (i == 3) {
            // The failure takes only its own place. The others of the first batch, and the batches
            // after it, still have results.
            EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(outcomes[i]));
            continue;
        }
        const auto& results = std::get<0>(outcomes[i]);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results.front()->text(), std::to_string(i));
    }
    // Ten and not nine: input 3 reported before it failed.
    EXPECT_EQ(windows.size(), 10u);
    EXPECT_TRUE(windows.contains(9));
    EXPECT_EQ(seeks.size(), 10u);
    EXPECT_TRUE(seeks.contains(9'000'000'000));
    int most = 0;
    for (const auto& [input, running] : facade->events)
        most = std::max(most, running);
    // Each run waits until its batch has started, so a full batch overlaps completely: fewer than
    // 4 would mean too few workers, more would mean that batches overlap.
    EXPECT_EQ(most, 4);
    // Batches run one after another: the inputs of batch b start only after batch b - 1.
    for (std::size_t k = 0; k < facade->events.size(); ++k)
        for (std::size_t later = k + 1; later < facade->events.size(); ++later)
            EXPECT_LE(facade->events[k].first / 4, facade->events[later].first / 4);

    // The earlier starts are cleared so that the next call can be counted by itself. The waiting
    // rule goes too, since it assumes batches of four.
    facade->events.clear();
    facade->awaitedStarts = nullptr;
    // A negative worker count is accepted, and each array still gets its run.
    facade->transcribeWithOptions(arrays, std::vector(10, negative));
    EXPECT_EQ(facade->events.size(), 10u);

    // One set of options for ten arrays. The mismatch isn't thrown: it comes back as a single
    // outcome holding the error, whatever the number of arrays.
    const auto unbalanced = facade->transcribeWithOptions(arrays, {four});
    ASSERT_EQ(unbalanced.size(), 1u);
    EXPECT_EQ(InferenceTest::errorOf([&] { std::rethrow_exception(std::get<1>(unbalanced[0])); }),
              "The number of audio arrays and decoding options must be balanced.");
    const auto offsetsUnbalanced =
        facade->transcribeWithOptions(arrays, options, std::vector<std::int64_t>{0});
    ASSERT_EQ(offsetsUnbalanced.size(), 1u);
    EXPECT_EQ(
        InferenceTest::errorOf([&] { std::rethrow_exception(std::get<1>(offsetsUnbalanced[0])); }),
        "The number of audio arrays and seek offset indexes must be balanced.");
}

TEST(SonaletBatch, AFacadeReleasedWhileABatchRunsFailsTheInputsNotYetStarted) {
    auto facade = ScriptedFacade::create();
    // Both runs of the first batch hold the facade before either reports.
    facade->awaitedStarts = [](int) { return 2; };
    // A plain reference, so that the call doesn't share ownership: facade is the test's only
    // owner, and resetting it really lets go.
    Facade& caller = *facade;
    std::optional<DecodingOptions> two(std::in_place);
    // Two workers split the five arrays into the batches {0, 1}, {2, 3} and {4}.
    two->concurrentWorkerCount = 2;
    std::vector<std::vector<float>> arrays;
    for (int i = 0; i < 5; ++i)
        arrays.push_back(std::vector<float>(100, float(i) / 100 + 0.001f));
    // The owner lets go while the first batch runs; the first batch keeps the facade until its
    // runs end.
    std::once_flag released;
    const auto outcomes = caller.transcribeWithOptions(
        arrays, std::vector(5, two), std::nullopt, [&](const TranscriptionProgress&) {
            // Both runs of the first batch report, each from its own thread. call_once makes sure
            // that only one of them resets the pointer, as two resets at once would be a data
            // race.
            std::call_once(released, [&] { facade.reset(); });
            return std::optional<bool>{};
        });
    // There is still one outcome for each array. The first two finish normally, and the three that
    // hadn't started get the error instead of being dropped.
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(std::get<0>(outcomes[0]).front()->text(), "0");
    EXPECT_EQ(std::get<0>(outcomes[1]).front()->text(), "1");
    for (int i = 2; i < 5; ++i)
        EXPECT_EQ(InferenceTest::errorOf([&] { std::rethrow_exception(std::get<1>(outcomes[i])); }),
                  "Sonalet instance was deallocated");
}

TEST(SonaletBatch, TheVadPathChunksOnlyPastOneWindowAndKeepsChunkOrder) {
    const auto facade = ScriptedFacade::create();
    const DecodingOptions vad{.chunkingStrategy = ChunkingStrategy::vad};
    using Runs = std::vector<std::pair<std::size_t, bool>>;
    // 480,000 samples are 30 s, exactly one window. That isn't split, so the task gets the whole
    // array and the options with their chunking strategy still set.
    facade->transcribe(std::vector<float>(480000, 0.5f), vad, {}, {});
    EXPECT_EQ(facade->runs, (Runs{{480000, true}}));
    facade->runs.clear();
    // One sample more is one chunk (the rest joins it), run once without chunking again.
    facade->transcribe(std::vector<float>(480001, 0.5f), vad, {}, {});
    EXPECT_EQ(facade->runs, (Runs{{480001, false}}));

    // Three chunks of a pause-free tone: 30 s, 30 s and the rest.
    std::vector<float> samples(480000 * 2 + 100000, 0.1f);
    // Each chunk gets a level of its own, so ScriptedFacade knows them as inputs 10, 20 and 30.
    std::fill(samples.begin() + 480000, samples.begin() + 960000, 0.2f);
    std::fill(samples.begin() + 960000, samples.end(), 0.3f);
    facade->failing = {20};
    const auto results = facade->transcribe(samples, vad, {}, {});
    // The failed middle chunk is left out, and the other two keep their order.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->text(), "10");
    EXPECT_EQ(results[1]->text(), "30");
    // The scripted segment starts at 0 within its chunk. The third chunk begins at sample 960,000,
    // and 960,000 / 16,000 puts the segment at 60 s.
    EXPECT_FLOAT_EQ(results[1]->segments().front().start, 60.0f);

    // With no chunk left there is nothing to return, so an error is thrown: that of the first
    // chunk in order, not of the first to fail.
    facade->failing = {10, 20, 30};
    EXPECT_EQ(InferenceTest::errorOf([&] { facade->transcribe(samples, vad, {}, {}); }),
              "input 10");
}

TEST(SonaletBatch, AFileThatFailsToLoadKeepsItsPlace) {
    const auto facade = ScriptedFacade::create();
    std::vector<TranscriptionState> states;
    facade->setTranscriptionStateCallback(
        [&](TranscriptionState state) { states.push_back(state); });
    const std::string missing = "/nonexistent/a.wav";
    // The missing file comes first, so results that moved up into its place would be noticed.
    const auto outcomes =
        facade->transcribeWithResults(std::vector{missing, speechFile, speechFile});
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(InferenceTest::errorOf([&] { std::rethrow_exception(std::get<1>(outcomes[0])); }),
              "Resource path does not exist " + missing);
    EXPECT_EQ(std::get<0>(outcomes[1]).size(), 1u);
    EXPECT_EQ(std::get<0>(outcomes[2]).size(), 1u);
    // One round of states for the whole batch, not one for each file. The file that failed to load
    // doesn't keep the batch from finishing.
    EXPECT_EQ(states,
              (std::vector{TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                           TranscriptionState::finished}));
    // This overload gives no reasons: a file that failed is an empty optional in its place.
    const auto optional = facade->transcribe(std::vector{missing, speechFile});
    ASSERT_EQ(optional.size(), 2u);
    EXPECT_FALSE(optional[0]);
    EXPECT_TRUE(optional[1]);
}
