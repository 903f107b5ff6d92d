/*
 * Finds, downloads and loads speech models, and runs transcription and language detection on them.
 * A start settles the model folder, then optionally prewarms and loads; transcription and
 * detection load whatever is still unloaded. Audio paths are turned into samples, long audio may
 * be cut into chunks, and batches run on threads that each lead back to a single transcription
 * task. One mutex guards the settings, stages, timings and progress; work is done on copies taken
 * under it, with user callbacks called after it is released. Loads and unloads take turns through
 * a separate flag, so the mutex stays free while they run.
 */
#include "speech/Sonalet.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>
#include <utility>

#include "core/hub/LocalMirror.h"
#include "core/support/CancellationError.h"
#include "core/support/FoundationExtensions.h"
#include "core/support/ModelUtilities.h"
#include "core/tokenizers/TokenizerLoading.h"
#include "speech/ModelUtilities.h"
#include "speech/audio/AudioChunker.h"
#include "speech/audio/AudioProcessor.h"
#include "speech/audio/EnergyVAD.h"
#include "speech/inference/AudioEncoder.h"
#include "speech/inference/FeatureExtractor.h"
#include "speech/inference/SegmentSeeker.h"
#include "speech/inference/TextDecoder.h"
#include "speech/inference/TokenSampler.h"
#include "speech/inference/WhisperMLModel.h"
#include "speech/values/Constants.h"
#include "speech/values/Extensions.h"
#include "speech/values/WhisperError.h"

namespace Sonalet {

namespace fs = std::filesystem;
using OndrelCore::Logging;
using OndrelCore::ModelState;

namespace {

// detectVariant picks the model family by these widths. englishVocabulary also decides the
// multilingual flag in loadTokenizerIfNeeded: 51864 makes the decoder English-only, any other
// width makes it multilingual.
constexpr int englishVocabulary = 51864;
constexpr int multilingualVocabulary = 51865;
constexpr int largeV3Vocabulary = 51866;
// Used by windowSamples when a feature extractor does not report its own window.
constexpr int defaultWindowSamples = 480000;
// The model repository's revision that discovery and downloads read.
const std::string revision = "main";
// A model-support document is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t maxModelSupportDocumentBytes = 1 << 20;

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The distinct first path components of listed file names that can name a folder inside the
// mirror: never empty, "." or "..", and never taken from an absolute path.
std::set<std::string> topLevelFolders(const std::vector<std::string>& names) {
    std::set<std::string> folders;
    for (const std::string& name : names) {
        // A name without a slash is its own first component, because a search that finds nothing
        // makes substr take the whole string. "a/x" and "a/y" together give one folder, "a"; "/x"
        // gives an empty one, which is dropped.
        const std::string folder = name.substr(0, name.find('/'));
        if (!folder.empty() && folder != "." && folder != "..")
            folders.insert(folder);
    }
    return folders;
}

// A transfer's progress as a log line.
std::string progressDescription(const OndrelCore::Progress& progress) {
    // The casts make the counts match the %lld conversions, since a format string does not convert
    // its arguments.
    return OndrelCore::formatted("Progress: %lld of %lld completed (%.1f%%)",
                                 static_cast<long long>(progress.completedUnitCount()),
                                 static_cast<long long>(progress.totalUnitCount()),
                                 100.0 * progress.fractionCompleted());
}

// Which of the configuration's or the standard stages the facade gets.
template <typename Interface, typename Standard>
std::shared_ptr<Interface> stageOr(std::shared_ptr<Interface> given) {
    return given ? std::move(given) : std::make_shared<Standard>();
}

AudioInputConfig inputConfigFor(const SonaletConfig& config) {
    if (config.audioInputConfig)
        return *config.audioInputConfig;
    return {};
}

// Filters from the configuration are set on a decoder the caller supplied as well as on the
// standard one. Without configured filters the decoder keeps those it has.
std::shared_ptr<TextDecoding> decoderFor(const SonaletConfig& config) {
    auto decoder = stageOr<TextDecoding, TextDecoder>(config.textDecoder);
    if (config.logitsFilters)
        decoder->setLogitsFilters(*config.logitsFilters);
    return decoder;
}

} // namespace

// Only gathers stages and settings; no model is read here. A missing detector stays null until
// chunking needs one, and a missing tokenizer folder falls back to the download base. The log
// level is set through a static call, so it is not private to this instance: the last one
// constructed decides it.
Sonalet::Sonalet(const SonaletConfig& config)
    : useBackgroundDownloadSession_(config.useBackgroundDownloadSession),
      stages_{stageOr<AudioProcessing, AudioProcessor>(config.audioProcessor),
              stageOr<FeatureExtracting, FeatureExtractor>(config.featureExtractor),
              stageOr<AudioEncoding, AudioEncoder>(config.audioEncoder),
              decoderFor(config),
              stageOr<SegmentSeeking, SegmentSeeker>(config.segmentSeeker),
              config.voiceActivityDetector},
      modelCompute_(config.computeOptions.value_or(ModelComputeOptions{})),
      audioInputConfig_(inputConfigFor(config)),
      tokenizerFolder_(config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase) {
    Logging::updateLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
}

// Instances have to be owned by a shared_ptr. transcribeWithOptions hands weak_from_this() to its
// worker threads, and without such an owner that pointer is empty and each worker reports the
// instance as deallocated.
std::shared_ptr<Sonalet> Sonalet::create(SonaletConfig config) {
    return make(new Sonalet(config), config);
}

std::shared_ptr<Sonalet> Sonalet::create(
    std::optional<std::string> model, std::optional<fs::path> downloadBase,
    std::optional<std::string> modelRepo, std::optional<std::string> modelFolder,
    std::optional<fs::path> tokenizerFolder, std::optional<ModelComputeOptions> computeOptions,
    std::shared_ptr<AudioProcessing> audioProcessor,
    std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<TextDecoding> textDecoder,
    std::optional<TextDecoding::LogitsFilters> logitsFilters,
    std::shared_ptr<SegmentSeeking> segmentSeeker, bool verbose, Logging::LogLevel logLevel,
    std::optional<bool> prewarm, std::optional<bool> load, bool download,
    bool useBackgroundDownloadSession) {
    // Fields not named here, such as modelToken, modelEndpoint, audioInputConfig and
    // voiceActivityDetector, keep the defaults of SonaletConfig. Callers that need them use the
    // overload taking a configuration.
    return create(SonaletConfig{.model = std::move(model),
                                .downloadBase = std::move(downloadBase),
                                .modelRepo = std::move(modelRepo),
                                .modelFolder = std::move(modelFolder),
                                .tokenizerFolder = std::move(tokenizerFolder),
                                .computeOptions = computeOptions,
                                .audioProcessor = std::move(audioProcessor),
                                .featureExtractor = std::move(featureExtractor),
                                .audioEncoder = std::move(audioEncoder),
                                .textDecoder = std::move(textDecoder),
                                .logitsFilters = std::move(logitsFilters),
                                .segmentSeeker = std::move(segmentSeeker),
                                .verbose = verbose,
                                .logLevel = logLevel,
                                .prewarm = prewarm,
                                .load = load,
                                .download = download,
                                .useBackgroundDownloadSession = useBackgroundDownloadSession});
}

// The processor may be shared with other owners; capture stops for them too when the facade goes
// away.
Sonalet::~Sonalet() {
    stages_.audioProcessor->stopRecording();
}

// The folder has to be settled first, because both prewarming and loading read it. Prewarming
// comes before the load so that its time can be added to the total load time.
void Sonalet::start(const SonaletConfig& config) {
    setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken,
                config.modelFolder, config.download,
                std::string(Constants::defaultRemoteConfigName),
                config.modelEndpoint.value_or(std::string(Constants::defaultRemoteEndpoint)));
    if (config.prewarm.value_or(false)) {
        Logging::info("Prewarming models...");
        prewarmModels();
    }
    // When load is not set, models load right away only if a model folder was given. A
    // configuration with just a model name downloads it and leaves loading to the first
    // transcription or detection.
    if (config.load.value_or(config.modelFolder.has_value())) {
        Logging::info("Loading models...");
        loadModels(false);
    }
}

void Sonalet::setupModels(const std::optional<std::string>& model,
                          const std::optional<fs::path>& downloadBase,
                          const std::optional<std::string>& modelRepo,
                          const std::optional<std::string>& modelToken,
                          const std::optional<std::string>& modelFolder, bool download,
                          const std::string& remoteConfigName, const std::string& endpoint) {
    // A given folder wins over everything else: neither the model name nor the repository is
    // looked at, and nothing is fetched.
    if (modelFolder) {
        setModelFolder(fs::path(*modelFolder));
        return;
    }
    // The folder then stays unset, and a later load fails with "Model folder is not set." unless
    // setModelFolder is called first.
    if (!download)
        return;
    const std::string repo = modelRepo.value_or(std::string(defaultModelRepo));
    // The support document is fetched only when no model is named; a named model goes straight to
    // the download.
    const std::string variant =
        model ? *model
              : recommendedRemoteModels(repo, downloadBase, modelToken, remoteConfigName, endpoint)
                    .defaultModel;
    fs::path folder;
    try {
        // The class name is needed because the bool parameter download hides the method of the
        // same name.
        folder = Sonalet::download(variant, downloadBase, useBackgroundDownloadSession(), repo,
                                   modelToken, endpoint);
    } catch (const std::exception& error) {
        throw WhisperError::modelsUnavailable(
            "Model not found. Please check the model or repo name and try again.\nError: " +
            std::string(error.what()));
    }
    setModelFolder(std::move(folder));
}

std::string Sonalet::deviceName() {
    return OndrelCore::ProcessInfo::hwModel();
}

// Answers from the built-in policy without any network access; recommendedRemoteModels asks the
// repository's document first.
ModelSupport Sonalet::recommendedModels() {
    const std::string device = deviceName();
    Logging::debug("Running on " + device);
    return Constants::fallbackModelSupportConfig().modelSupport(device);
}

ModelSupport Sonalet::recommendedRemoteModels(const std::string& from,
                                              const std::optional<fs::path>& downloadBase,
                                              const std::optional<std::string>& token,
                                              const std::string& remoteConfigName,
                                              const std::string& endpoint) {
    const std::string device = deviceName();
    return fetchModelSupportConfig(from, downloadBase, token, remoteConfigName, endpoint)
        .modelSupport(device);
}

// Falls back to the built-in policy when the repository lists no matching document, and when
// listing, fetching, measuring or reading it throws. Building the hub client happens before the
// try block, so an error there reaches the caller.
ModelSupportConfig Sonalet::fetchModelSupportConfig(const std::string& from,
                                                    const std::optional<fs::path>& downloadBase,
                                                    const std::optional<std::string>& token,
                                                    const std::string& remoteConfigName,
                                                    const std::string& endpoint) {
    const auto hubApi = OndrelCore::HubApiWrapper::make(downloadBase, token, endpoint, false);
    const OndrelCore::HubApiWrapper::Repo repo{from, OndrelCore::HubApiWrapper::RepoType::models};
    Logging::debug("Searching for config file matching \"" + remoteConfigName + "\" in " + from);
    std::string document;
    try {
        const auto names = hubApi.getFilenames(repo, revision, {remoteConfigName});
        if (names.empty()) {
            Logging::info("No config files found matching \"" + remoteConfigName + "\" in " + from +
                          ", using fallback");
            return Constants::fallbackModelSupportConfig();
        }
        if (names.size() > 1)
            Logging::info("Multiple config files found (" + std::to_string(names.size()) +
                          "): " + quotedList(names) + ". Using first matching file: " + names[0]);
        // The snapshot is limited to the one chosen name, and the document is then addressed by
        // that same name below the snapshot folder.
        const fs::path file = hubApi.snapshot(repo, revision, {names[0]}) / names[0];
        // The size is checked before the file is read into memory. Exactly 1048576 bytes still
        // pass; one more throws, and the handler below turns that into the fallback policy.
        if (fs::file_size(file) > maxModelSupportDocumentBytes)
            throw WhisperError::modelsUnavailable("The model support document " + file.string() +
                                                  " is larger than 1 MiB");
        document = OndrelCore::readWholeFile(file);
    } catch (const std::exception& error) {
        Logging::error("Fetch model support config failed with error: " +
                       std::string(error.what()));
        return Constants::fallbackModelSupportConfig();
    }
    return ModelSupportConfig::decodeOrFallback(document);
}

// The names come from the support policy for this device, not from a listing of the repository's
// files. They are then narrowed by the patterns and put into variant order.
std::vector<std::string> Sonalet::fetchAvailableModels(const std::string& from,
                                                       const std::vector<std::string>& matching,
                                                       const std::optional<fs::path>& downloadBase,
                                                       const std::optional<std::string>& token,
                                                       const std::string& remoteConfigName,
                                                       const std::string& endpoint) {
    const auto supported =
        fetchModelSupportConfig(from, downloadBase, token, remoteConfigName, endpoint)
            .modelSupport(deviceName())
            .supported;
    // A name that matches two patterns is kept once. With no patterns the set stays empty, and so
    // does the result.
    std::set<std::string> names;
    for (const std::string& pattern : matching)
        for (std::string& name : OndrelCore::matching(supported, pattern))
            names.insert(std::move(name));
    // Also drops names that formatModelFiles does not recognize as a model variant, so the result
    // can be shorter than the set of matches.
    return ModelUtilities::formatModelFiles({names.begin(), names.end()});
}

// Looks for exactly one folder that fits the variant, first with a loose pattern and then with a
// narrower one, and fetches only the files under the pattern that settled it. Returns the path of
// that folder inside the snapshot.
fs::path Sonalet::download(const std::string& variant, const std::optional<fs::path>& downloadBase,
                           bool useBackgroundSession, const std::string& from,
                           const std::optional<std::string>& token, const std::string& endpoint,
                           const OndrelCore::HubApi::ProgressHandler& progressCallback,
                           std::stop_token stopToken) {
    const auto hubApi =
        OndrelCore::HubApiWrapper::make(downloadBase, token, endpoint, useBackgroundSession);
    const OndrelCore::HubApiWrapper::Repo repo{from, OndrelCore::HubApiWrapper::RepoType::models};
    const auto search = [&](const std::string& pattern) {
        Logging::debug("Searching for models matching \"" + pattern + "\" in " +
                       repo.description());
        return topLevelFolders(hubApi.getFilenames(repo, revision, {pattern}, stopToken));
    };
    try {
        std::string pattern = "*" + variant + "/*";
        auto folders = search(pattern);
        if (folders.size() != 1) {
            Logging::debug("Multiple models found matching \"" + pattern + "\"");
            pattern = "*openai*" + variant + "/*";
            folders = search(pattern);
            if (folders.size() > 1)
                throw WhisperError::modelsUnavailable("Multiple models found matching \"" +
                                                      pattern + "\" in " + repo.description());
            if (folders.empty())
                throw WhisperError::modelsUnavailable("No models found matching \"" + pattern +
                                                      "\" in " + repo.description());
        }
        // The reference points into folders, so the set must not be searched anew or reassigned
        // below this line.
        const std::string& folder = *folders.begin();
        Logging::debug("Downloading model " + folder + "...");
        const auto report = [&](const OndrelCore::Progress& progress) {
            Logging::debug(progressDescription(progress));
            if (progressCallback)
                progressCallback(progress);
        };
        // pattern still holds the text of the last search, the one that gave a single folder;
        // using the first pattern after a second search would fetch the other folders as well.
        return hubApi.snapshot(repo, revision, {pattern}, report, stopToken) / folder;
    } catch (const std::exception& error) {
        Logging::debug(std::string(error.what()));
        // Whatever a stop interrupted, the caller asked for the stop.
        OndrelCore::checkCancellation(stopToken);
        throw;
    }
}

// Loads and unloads run one at a time; this marks one as running for its scope.
class Sonalet::ExclusiveLoad {
public:
    // Waits for its turn, then notes whether the models are loaded under the same lock, so no
    // other load can slip in between. A flag stands in for holding mutex_ during the load, because
    // the load's own steps lock that mutex.
    explicit ExclusiveLoad(Sonalet& facade) : facade_(facade) {
        std::unique_lock lock(facade_.mutex_);
        facade_.loadFinished_.wait(lock, [this] { return !facade_.loadRunning_; });
        facade_.loadRunning_ = true;
        foundLoaded_ = facade_.modelState_ == ModelState::loaded;
    }
    // Runs on an exception too, so a failed load does not block the next one. The lock is released
    // before the waiters wake, and each of them tests the flag again; one goes on and the others
    // keep waiting.
    ~ExclusiveLoad() {
        {
            std::lock_guard lock(facade_.mutex_);
            facade_.loadRunning_ = false;
        }
        facade_.loadFinished_.notify_all();
    }
    ExclusiveLoad(const ExclusiveLoad&) = delete;
    ExclusiveLoad& operator=(const ExclusiveLoad&) = delete;

    // The models were loaded when this load's turn came.
    bool foundLoaded() const { return foundLoaded_; }

private:
    Sonalet& facade_;
    bool foundLoaded_ = false;
};

void Sonalet::prewarmModels() {
    loadModels(true);
}

// Loads even when the models are loaded already; loadModelsIfNeeded is the call that skips. The
// turn is not re-entrant: calling this from the model state callback during a load would wait for
// the very load that is calling.
void Sonalet::loadModels(bool prewarmMode) {
    ExclusiveLoad exclusive(*this);
    performLoad(prewarmMode);
}

// The test comes after the wait. When two transcriptions start together, the second waits for the
// first one's load, finds the models loaded and skips its own.
void Sonalet::loadModelsIfNeeded() {
    ExclusiveLoad exclusive(*this);
    if (!exclusive.foundLoaded())
        performLoad(false);
}

// The caller must hold an ExclusiveLoad. Checks that all model files exist, loads each stage in
// turn, records the times, and outside prewarming finishes with the tokenizer before the state
// becomes loaded.
void Sonalet::performLoad(bool prewarmMode) {
    setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
    const double start = absoluteTimeNow();
    Stages stages;
    ModelComputeOptions compute;
    std::optional<fs::path> folder;
    {
        // Stages, compute options and folder are copied together, so a setter called during the
        // load affects the next load and not half of this one.
        std::lock_guard lock(mutex_);
        stages = stages_;
        compute = modelCompute_;
        folder = modelFolder_;
    }
    if (!folder)
        throw WhisperError::modelsUnavailable("Model folder is not set.");
    Logging::debug("Loading models from " + folder->string() +
                   " with prewarmMode: " + (prewarmMode ? "true" : "false"));

    const auto melURL = OndrelCore::ModelUtilities::detectModelURL(*folder, "MelSpectrogram");
    const auto encoderURL = OndrelCore::ModelUtilities::detectModelURL(*folder, "AudioEncoder");
    const auto decoderURL = OndrelCore::ModelUtilities::detectModelURL(*folder, "TextDecoder");
    // All three files are checked before the first is loaded, so a missing decoder does not leave
    // a freshly loaded feature extractor behind. The check applies even when a stage is a custom
    // one that loads nothing here.
    for (const auto* url : {&melURL, &encoderURL, &decoderURL}) {
        if (!fs::exists(*url))
            throw WhisperError::modelsUnavailable("Model file not found at " + url->string());
    }

    // Only stages that are a WhisperMLModel are loaded from the folder. Any other implementation
    // is passed over here and has to be ready by itself; the same test is used for the decoder and
    // the encoder.
    if (auto* mel = dynamic_cast<WhisperMLModel*>(stages.featureExtractor.get())) {
        Logging::debug("Loading feature extractor");
        mel->loadModel(melURL, compute.melCompute, prewarmMode);
        Logging::debug("Loaded feature extractor");
    }
    // Stays 0 when the decoder is not a WhisperMLModel, and that 0 is stored as its time.
    double decoderTime = 0;
    if (auto* decoder = dynamic_cast<WhisperMLModel*>(stages.textDecoder.get())) {
        Logging::debug("Loading text decoder");
        const double decoderStart = absoluteTimeNow();
        decoder->loadModel(decoderURL, compute.textDecoderCompute, prewarmMode);
        decoderTime = absoluteTimeNow() - decoderStart;
        Logging::debug("Loaded text decoder in " + seconds(decoderTime) + "s");
    }
    double encoderTime = 0;
    if (auto* encoder = dynamic_cast<WhisperMLModel*>(stages.audioEncoder.get())) {
        Logging::debug("Loading audio encoder");
        const double encoderStart = absoluteTimeNow();
        encoder->loadModel(encoderURL, compute.audioEncoderCompute, prewarmMode);
        encoderTime = absoluteTimeNow() - encoderStart;
        Logging::debug("Loaded audio encoder in " + seconds(encoderTime) + "s");
    }
    {
        std::lock_guard lock(mutex_);
        // The conditional expressions below choose the field to write: prewarming fills the
        // specialization times, a normal load the load times, so neither overwrites the other's.
        auto& timings = currentTimings_;
        (prewarmMode ? timings.decoderSpecializationTime : timings.decoderLoadTime) = decoderTime;
        (prewarmMode ? timings.encoderSpecializationTime : timings.encoderLoadTime) = encoderTime;
    }
    if (prewarmMode) {
        // setModelState locks mutex_ itself, so it has to come before the lock taken for the
        // timing.
        setModelState(ModelState::prewarmed);
        std::lock_guard lock(mutex_);
        currentTimings_.prewarmLoadTime = absoluteTimeNow() - start;
        return;
    }
    // Needs the loaded models, since the variant is read from the decoder's and encoder's sizes.
    // It comes before the state turns to loaded, so whoever sees that state can count on the
    // tokenizer having been set.
    loadTokenizerIfNeeded();
    setModelState(ModelState::loaded);
    double modelLoading = 0;
    {
        std::lock_guard lock(mutex_);
        // Includes an earlier prewarm: 4 seconds of prewarming and a load of 2 seconds give 6.
        // Without a prewarm the added time is whatever the timings hold, 0 after clearState.
        currentTimings_.modelLoading = absoluteTimeNow() - start + currentTimings_.prewarmLoadTime;
        modelLoading = currentTimings_.modelLoading;
    }
    Logging::info("Loaded models for whisper size: " + std::string(description(modelVariant())) +
                  " in " + seconds(modelLoading) + "s");
}

// Waits for a running load to finish first. Only the three model stages are unloaded; the
// tokenizer stays set, so the next load keeps it and skips looking for one.
void Sonalet::unloadModels() {
    ExclusiveLoad exclusive(*this);
    setModelState(ModelState::unloading);
    const Stages current = stages();
    if (auto* mel = dynamic_cast<WhisperMLModel*>(current.featureExtractor.get()))
        mel->unloadModel();
    if (auto* encoder = dynamic_cast<WhisperMLModel*>(current.audioEncoder.get()))
        encoder->unloadModel();
    if (auto* decoder = dynamic_cast<WhisperMLModel*>(current.textDecoder.get()))
        decoder->unloadModel();
    setModelState(ModelState::unloaded);
    Logging::info("Unloaded all models");
}

void Sonalet::clearState() {
    // audioProcessor() locks mutex_, so it is called before the lock below; the other way round
    // the thread would block on itself.
    audioProcessor()->stopRecording();
    std::lock_guard lock(mutex_);
    currentTimings_ = TranscriptionTimings{};
}

// Goes to the static logger, so the callback receives log lines from other instances as well.
void Sonalet::loggingCallback(Logging::Callback callback) {
    Logging::updateCallback(std::move(callback));
}

// The swap and the copy of the callback happen under the lock, the call after it, so the callback
// may use the getters. It is also called when the new state equals the old one.
void Sonalet::setModelState(ModelState state) {
    ModelStateCallback callback;
    ModelState old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(modelState_, state);
        callback = modelStateCallback_;
    }
    if (callback)
        callback(old, state);
}

// The decoder's logits width chooses the family and the encoder's width the size within it: 51865
// with 1280 gives largev2, 51864 with 384 gives tinyEn. 51866 gives largev3 whatever the encoder
// width. An encoder width not listed falls to the family's base model without a log line, an
// unknown logits width to base with an error logged. The plain large variant is not a possible
// result.
ModelVariant Sonalet::detectVariant(int logitsDim, int encoderDim) {
    switch (logitsDim) {
    case englishVocabulary:
        switch (encoderDim) {
        case 384:
            return ModelVariant::tinyEn;
        case 768:
            return ModelVariant::smallEn;
        case 1024:
            return ModelVariant::mediumEn;
        default:
            return ModelVariant::baseEn;
        }
    case multilingualVocabulary:
        switch (encoderDim) {
        case 384:
            return ModelVariant::tiny;
        case 768:
            return ModelVariant::small;
        case 1024:
            return ModelVariant::medium;
        case 1280:
            return ModelVariant::largev2;
        default:
            return ModelVariant::base;
        }
    case largeV3Vocabulary:
        return ModelVariant::largev3;
    default:
        Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) +
                       ", defaulting to base variant");
        return ModelVariant::base;
    }
}

std::string Sonalet::tokenizerNameForVariant(ModelVariant variant) {
    switch (variant) {
    case ModelVariant::tiny:
        return "openai/whisper-tiny";
    case ModelVariant::tinyEn:
        return "openai/whisper-tiny.en";
    case ModelVariant::base:
        return "openai/whisper-base";
    case ModelVariant::baseEn:
        return "openai/whisper-base.en";
    case ModelVariant::small:
        return "openai/whisper-small";
    case ModelVariant::smallEn:
        return "openai/whisper-small.en";
    case ModelVariant::medium:
        return "openai/whisper-medium";
    case ModelVariant::mediumEn:
        return "openai/whisper-medium.en";
    case ModelVariant::large:
        return "openai/whisper-large";
    case ModelVariant::largev2:
        return "openai/whisper-large-v2";
    case ModelVariant::largev3:
        return "openai/whisper-large-v3";
    }
    // Reached only for a value that matches none of the cases above; without it such a value would
    // run off the end of the function.
    return "openai/whisper-base";
}

// Gives the place where a hub mirror rooted at mirrorRoot keeps the variant's tokenizer.
// loadTokenizerIfNeeded passes the model folder as the root, to find a tokenizer stored next to
// the model.
fs::path Sonalet::tokenizerMirrorLocation(const fs::path& mirrorRoot, ModelVariant variant) {
    return OndrelCore::Hub::repositoryFolder(
        mirrorRoot, {tokenizerNameForVariant(variant), OndrelCore::Hub::RepoType::models});
}

// Tries local folders before the network: the hub mirror, then the tokenizer folder, then the
// additional paths in the order given. Errors from the final download reach the caller.
std::shared_ptr<WhisperTokenizer>
Sonalet::loadTokenizer(ModelVariant variant, const std::optional<fs::path>& tokenizerFolder,
                       const std::vector<fs::path>& additionalSearchPaths,
                       bool useBackgroundSession) {
    const std::string repository = tokenizerNameForVariant(variant);
    const auto hubApi = OndrelCore::HubApiWrapper::make(tokenizerFolder, std::nullopt, std::nullopt,
                                                        useBackgroundSession);
    const fs::path mirror =
        hubApi.localRepoLocation({repository, OndrelCore::HubApiWrapper::RepoType::models});
    std::vector<fs::path> candidates{mirror};
    if (tokenizerFolder)
        candidates.push_back(*tokenizerFolder);
    candidates.insert(candidates.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

    std::optional<fs::path> found;
    for (const auto& folder : candidates) {
        const fs::path file = folder / "tokenizer.json";
        // With an error code, a folder that cannot be examined counts as not found instead of
        // ending the search with an exception.
        std::error_code error;
        const bool exists = fs::exists(file, error);
        Logging::debug("Checking for local tokenizer at " + file.string() + " - " +
                       (exists ? "found" : "not found"));
        if (exists) {
            // The first folder holding the file is the only local one tried. If loading from it
            // fails, the code goes on to the hub and not to the next candidate.
            found = folder;
            break;
        }
    }
    if (!found) {
        Logging::debug("No tokenizer found in any local search paths");
    } else {
        Logging::debug("Found local tokenizer at " + found->string());
        Logging::debug("Loading tokenizer from " + found->string());
        try {
            return std::make_shared<WhisperTokenizerWrapper>(
                OndrelCore::AutoTokenizerWrapper::fromModelFolder(*found, hubApi, true), *found);
        } catch (const std::exception& error) {
            Logging::debug("Error loading local tokenizer: " + std::string(error.what()));
        }
    }
    Logging::debug("Downloading tokenizer from Hub at " + mirror.string());
    return std::make_shared<WhisperTokenizerWrapper>(
        OndrelCore::AutoTokenizerWrapper::fromPretrained(repository, hubApi, true), mirror);
}

// Sets the tokenizer together with what follows from the model's sizes: the decoder's multilingual
// flag and modelVariant_. All three are left as they are when a tokenizer is already set, whoever
// set it.
void Sonalet::loadTokenizerIfNeeded() {
    if (tokenizer()) {
        Logging::debug("Tokenizer already exists on Sonalet, skipping load");
        return;
    }
    const Stages current = stages();
    // Both sizes are optional, and a stage that cannot tell its size, for example one not loaded
    // yet, ends the load here, as the variant could not be determined.
    const auto logitsSize = current.textDecoder->logitsSize();
    if (!logitsSize)
        throw WhisperError::tokenizerUnavailable();
    const auto embedSize = current.audioEncoder->embedSize();
    if (!embedSize)
        throw WhisperError::tokenizerUnavailable();
    current.textDecoder->setIsModelMultilingual(*logitsSize != englishVocabulary);
    const ModelVariant variant = detectVariant(*logitsSize, *embedSize);
    std::optional<fs::path> folder;
    std::optional<fs::path> tokenizerRoot;
    {
        std::lock_guard lock(mutex_);
        modelVariant_ = variant;
        folder = modelFolder_;
        tokenizerRoot = tokenizerFolder_;
    }
    Logging::debug("Loading tokenizer for " + std::string(description(variant)));
    const double start = absoluteTimeNow();
    std::vector<fs::path> searchPaths;
    // Covers a tokenizer.json lying directly in the model folder and one in a hub mirror kept
    // beneath it. These come after the tokenizer folder in the search.
    if (folder)
        searchPaths = {*folder, tokenizerMirrorLocation(*folder, variant)};
    auto loaded = loadTokenizer(variant, tokenizerRoot, searchPaths, useBackgroundDownloadSession_);
    const double elapsed = absoluteTimeNow() - start;
    {
        std::lock_guard lock(mutex_);
        currentTimings_.tokenizerLoadTime = elapsed;
    }
    // Called without the lock, which setTokenizer takes itself. It also passes the tokenizer on to
    // the current decoder.
    setTokenizer(std::move(loaded));
    Logging::debug("Loaded tokenizer in " + seconds(elapsed) + "s");
}

// Requests only the range from 0 to 30.0 of the file, so a long recording is not read in full just
// to tell its language.
LanguageDetection Sonalet::detectLanguage(const std::string& audioPath) {
    return detectLangauge(AudioProcessor::loadAudioAsFloatArray(
        audioPath, AudioProcessor::ChannelMode::sumChannels(), 0, 30.0));
}

// Runs one window through the stages by hand: pad or trim, mel spectrogram, encoder, then the
// decoder's language step. Works only with a multilingual model, and the models are loaded first
// because that flag is set during the load.
LanguageDetection Sonalet::detectLangauge(const std::vector<float>& audioArray) {
    loadModelsIfNeeded();
    const Stages current = stages();
    const auto& textDecoder = current.textDecoder;
    if (!textDecoder->isModelMultilingual())
        throw WhisperError::decodingFailed("Language detection not supported for this model");
    const auto currentTokenizer = tokenizer();
    if (!currentTokenizer)
        throw WhisperError::tokenizerUnavailable();
    DecodingOptions options;
    options.verbose = Logging::loggingEnabled();
    options.temperature = 0.0f;
    options.temperatureIncrementOnFallback = 0.2f;
    options.temperatureFallbackCount = 5;
    options.sampleLength = 224;
    options.topK = 5;
    options.usePrefillPrompt = true;
    options.detectLanguage = false;
    options.skipSpecialTokens = false;
    options.withoutTimestamps = false;
    options.wordTimestamps = false;
    options.suppressBlank = false;
    options.concurrentWorkerCount = 16;
    const auto& special = currentTokenizer->specialTokens();
    // The decoder starts from the start-of-transcript token alone, so no language has been chosen
    // for it beforehand.
    auto inputs = textDecoder->prepareDecoderInputs({special.startOfTranscriptToken});
    // Audio past one window is cut off and shorter audio is padded, so the answer rests on the
    // beginning of the array.
    const auto window =
        current.audioProcessor->padOrTrim(audioArray, 0, windowSamples(*current.featureExtractor));
    if (!window)
        throw WhisperError::transcriptionFailed("Audio samples are nil");
    const auto mel = current.featureExtractor->logMelSpectrogram(*window);
    if (!mel)
        throw WhisperError::transcriptionFailed("Mel output is nil");
    const auto encoded = current.audioEncoder->encodeFeatures(*mel);
    if (!encoded)
        throw WhisperError::transcriptionFailed("Encoder output is nil");
    GreedyTokenSampler sampler(0, special.endToken, options);
    DecodingResult result;
    try {
        result = textDecoder->detectLanguage(*encoded, *inputs, sampler, options, 0);
    } catch (const std::exception&) {
        // Whatever the decoder threw is replaced by this one error, so callers have a single kind
        // of failure to handle for this step.
        throw WhisperError::decodingFailed("Language detection failed");
    }
    return {result.language, result.languageProbs};
}

int Sonalet::windowSamples(const FeatureExtracting& featureExtractor) {
    return featureExtractor.windowSamples().value_or(defaultWindowSamples);
}

// Converts the file, then passes the samples to the overload that takes them, telling the state
// callback about each stage.
std::vector<std::shared_ptr<TranscriptionResult>>
Sonalet::transcribe(const std::string& audioPath,
                    const std::optional<DecodingOptions>& decodeOptions,
                    const TranscriptionProgressCallback& callback, std::stop_token stopToken) {
    // The callback and the channel mode are taken once, so a setter called during the
    // transcription does not switch listeners halfway.
    const auto [stateCallback, channelMode] = [this] {
        std::lock_guard lock(mutex_);
        return std::pair(transcriptionStateCallback_, audioInputConfig_.channelMode);
    }();
    if (stateCallback)
        stateCallback(TranscriptionState::convertingAudio);
    const double start = absoluteTimeNow();
    std::vector<float> samples;
    // The error is held back so that the time and memory spent on a failed conversion are still
    // recorded, and is rethrown right after.
    std::exception_ptr loadError;
    try {
        samples = AudioProcessor::loadAudioAsFloatArray(audioPath, channelMode);
    } catch (...) {
        loadError = std::current_exception();
    }
    const double elapsed = absoluteTimeNow() - start;
    {
        std::lock_guard lock(mutex_);
        currentTimings_.audioLoading = elapsed;
    }
    Logging::debug("Audio loading and convert time: " + std::to_string(elapsed));
    Logging::logCurrentMemoryUsage("Audio Loading and Convert");
    if (loadError)
        std::rethrow_exception(loadError);
    OndrelCore::checkCancellation(stopToken);
    if (stateCallback)
        stateCallback(TranscriptionState::transcribing);
    try {
        // The segment callback is left empty here; the unchunked path then uses the one stored in
        // the facade.
        auto results = transcribe(samples, decodeOptions, callback, {}, stopToken);
        if (stateCallback)
            stateCallback(TranscriptionState::finished);
        return results;
    } catch (...) {
        // The callback hears finished for a failed or stopped transcription too, before the error
        // goes on.
        if (stateCallback)
            stateCallback(TranscriptionState::finished);
        throw;
    }
}

std::vector<std::shared_ptr<TranscriptionResult>>
Sonalet::transcribe(const std::vector<float>& audioArray,
                    const std::optional<DecodingOptions>& decodeOptions,
                    const TranscriptionProgressCallback& callback,
                    const SegmentDiscoveryCallback& segmentCallback, std::stop_token stopToken) {
    std::vector<std::shared_ptr<TranscriptionResult>> results;
    const Stages current = stages();
    const int window = windowSamples(*current.featureExtractor);
    // With a window of 480000 samples, an array of 480000 runs whole and one of 480001 is chunked,
    // provided the options ask for vad. Without options there is no chunking.
    const bool chunked = std::ssize(audioArray) > window && decodeOptions &&
                         decodeOptions->chunkingStrategy == ChunkingStrategy::vad;
    if (chunked) {
        std::shared_ptr<const VoiceActivityDetector> detector = current.voiceActivityDetector;
        // The detector is built for this call only and not stored, so one set later through
        // setVoiceActivityDetector is used from the next call on.
        if (!detector)
            detector = std::make_shared<EnergyVAD>(sampleRate, 1600, 0, 0.02f);
        const VADAudioChunker chunker(16000, detector);
        const auto chunks = chunker.chunkAll(audioArray, window, decodeOptions);
        Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");
        {
            std::lock_guard lock(mutex_);
            // Each chunk later adds one child worth one unit, so the total must cover them all. It
            // is only raised, as other transcriptions may already count on a larger total.
            if (progress_->totalUnitCount() < std::ssize(chunks))
                progress_->setTotalUnitCount(std::ssize(chunks));
        }
        // A chunk may run past one window by the padding; it is transcribed as it is, never
        // chunked again.
        DecodingOptions chunkOptions = *decodeOptions;
        // The clip times refer to the whole audio and chunkAll has received them with the original
        // options; within a chunk they would point to the wrong place.
        chunkOptions.clipTimestamps.clear();
        // runBatches sends every chunk through this same method again. With the strategy still
        // set, a chunk longer than the window would be split once more.
        chunkOptions.chunkingStrategy.reset();
        std::vector<std::vector<float>> arrays;
        std::vector<std::int64_t> offsets;
        for (const auto& chunk : chunks) {
            arrays.push_back(chunk.audioSamples);
            offsets.push_back(chunk.seekOffsetIndex);
        }
        // Outcomes come back in the order of the chunks, whichever finishes first, which the step
        // that moves them back to their offsets relies on.
        const auto outcomes = transcribeWithOptions(
            arrays, std::vector<std::optional<DecodingOptions>>(chunks.size(), chunkOptions),
            offsets, callback, stopToken);
        // Chunks cut short by a stop would leave holes: a stop ends the whole transcription.
        OndrelCore::checkCancellation(stopToken);
        results = chunker.updateSeekOffsetsForResults(outcomes, chunks);
        // Every chunk failing is a failed transcription, not an empty one.
        if (results.empty() && !outcomes.empty() &&
            std::ranges::all_of(outcomes, [](const auto& outcome) {
                // Only when all chunks failed is an error thrown, and it is that of the first
                // chunk. The test for an empty outcome list matters because all_of is true for an
                // empty range.
                return std::holds_alternative<std::exception_ptr>(outcome);
            }))
            std::rethrow_exception(std::get<std::exception_ptr>(outcomes.front()));
    } else {
        // A callback passed by the caller takes precedence over the stored one.
        SegmentDiscoveryCallback segments = segmentCallback;
        if (!segments) {
            std::lock_guard lock(mutex_);
            segments = segmentDiscoveryCallback_;
        }
        results = runTranscribeTask(audioArray, decodeOptions, callback, segments, stopToken);
    }
    if (decodeOptions && decodeOptions->verbose) {
        Logging::info("Total Transcription Results: " + std::to_string(results.size()));
        for (std::size_t i = 0; i < results.size(); ++i) {
            Logging::debug("[Result " + std::to_string(i) + "]");
            results[i]->logSegments();
        }
    }
    return results;
}

std::unique_ptr<TranscribeTask> Sonalet::setupTranscribeTask(
    const TranscriptionTimings& currentTimings, std::shared_ptr<OndrelCore::Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<WhisperTokenizer> tokenizer) {
    return std::make_unique<TranscribeTask>(currentTimings, std::move(progress),
                                            std::move(audioProcessor), std::move(audioEncoder),
                                            std::move(featureExtractor), std::move(segmentSeeker),
                                            std::move(textDecoder), std::move(tokenizer));
}

// The one place where a transcription task is created and run for the facade. It loads the models
// if needed, gives the task a child of the shared progress, and replaces that progress once it is
// used up.
std::vector<std::shared_ptr<TranscriptionResult>> Sonalet::runTranscribeTask(
    const std::vector<float>& audioArray, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionProgressCallback& callback, const SegmentDiscoveryCallback& segmentCallback,
    std::stop_token stopToken) {
    // Has to come before the tokenizer is read, since on a first use the load is what sets it.
    loadModelsIfNeeded();
    const auto currentTokenizer = tokenizer();
    if (!currentTokenizer)
        throw WhisperError::tokenizerUnavailable();
    auto child = std::make_shared<OndrelCore::Progress>();
    TranscriptionTimings timings;
    Stages current;
    {
        std::lock_guard lock(mutex_);
        // The child takes one unit, so the parent needs at least one. A total already set for
        // several chunks is left alone.
        if (progress_->totalUnitCount() < 1)
            progress_->setTotalUnitCount(1);
        progress_->addChild(child, 1);
        timings = currentTimings_;
        current = stages_;
    }
    std::shared_ptr<TranscriptionResult> result;
    try {
        // Loading may take long, so a stop requested meanwhile is caught here. The check sits
        // inside the try block so that this case also resets the progress.
        OndrelCore::checkCancellation(stopToken);
        auto task = setupTranscribeTask(
            timings, child, current.audioProcessor, current.audioEncoder, current.featureExtractor,
            current.segmentSeeker, current.textDecoder, currentTokenizer);
        task->setSegmentDiscoveryCallback(segmentCallback);
        result = task->run(audioArray, decodeOptions, callback, stopToken);
    } catch (const OndrelCore::CancellationError&) {
        std::lock_guard lock(mutex_);
        // A cancelled run leaves units that will not be completed. A new object lets the next
        // transcription count from zero; whoever holds the old one keeps it.
        progress_ = std::make_shared<OndrelCore::Progress>();
        throw;
    }
    if (decodeOptions && decodeOptions->verbose)
        result->logTimings();
    {
        std::lock_guard lock(mutex_);
        // While other chunks still have units open, the parent is not finished and stays in place;
        // the run that completes it swaps in a new one.
        if (progress_->isFinished())
            progress_ = std::make_shared<OndrelCore::Progress>();
    }
    return {result};
}

// Returns one outcome per path, in the order of the paths, where a file that failed to load does
// not keep the others from being transcribed.
std::vector<TranscriptionOutcome>
Sonalet::transcribeWithResults(const std::vector<std::string>& audioPaths,
                               const std::optional<DecodingOptions>& decodeOptions,
                               const TranscriptionProgressCallback& callback) {
    const auto [stateCallback, channelMode, processor] = [this] {
        std::lock_guard lock(mutex_);
        return std::tuple(transcriptionStateCallback_, audioInputConfig_.channelMode,
                          stages_.audioProcessor);
    }();
    if (stateCallback)
        stateCallback(TranscriptionState::convertingAudio);
    const double start = absoluteTimeNow();
    const auto loads = processor->loadAudio(audioPaths, channelMode);
    std::vector<std::vector<float>> arrays;
    for (const auto& load : loads) {
        // Only loaded files are passed on, so positions in arrays, and the window ids reported to
        // the callback, count loaded files and not paths.
        if (const auto* samples = std::get_if<std::vector<float>>(&load))
            arrays.push_back(*samples);
    }
    const double elapsed = absoluteTimeNow() - start;
    {
        std::lock_guard lock(mutex_);
        currentTimings_.audioLoading = elapsed;
    }
    Logging::debug("Total Audio Loading and Converting Time: " + std::to_string(elapsed));
    if (stateCallback)
        stateCallback(TranscriptionState::transcribing);
    const auto transcribed = transcribeWithResults(arrays, decodeOptions, callback);
    std::vector<TranscriptionOutcome> outcomes;
    // Walks the transcriptions separately from the loads. For loads of good, failed, good there
    // are two transcriptions, and the outcomes become the first transcription, the load error, the
    // second transcription.
    std::size_t next = 0;
    for (const auto& load : loads) {
        if (const auto* error = std::get_if<std::exception_ptr>(&load))
            outcomes.emplace_back(*error);
        else if (next < transcribed.size())
            outcomes.push_back(transcribed[next++]);
    }
    if (stateCallback)
        stateCallback(TranscriptionState::finished);
    return outcomes;
}

// The optional in the result has no room for an error; callers who need the reason for a failure
// use transcribeWithResults instead.
std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>>
Sonalet::transcribe(const std::vector<std::string>& audioPaths,
                    const std::optional<DecodingOptions>& decodeOptions,
                    const TranscriptionProgressCallback& callback) {
    return toOptionalArrays(transcribeWithResults(audioPaths, decodeOptions, callback));
}

std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>>
Sonalet::transcribe(const std::vector<std::vector<float>>& audioArrays,
                    const std::optional<DecodingOptions>& decodeOptions,
                    const TranscriptionProgressCallback& callback) {
    return toOptionalArrays(transcribeWithResults(audioArrays, decodeOptions, callback));
}

// Every array gets the same options. No seek offsets and no stop token are passed, so segments
// keep their own positions and the batch runs to its end.
std::vector<TranscriptionOutcome>
Sonalet::transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                               const std::optional<DecodingOptions>& decodeOptions,
                               const TranscriptionProgressCallback& callback) {
    return transcribeWithOptions(
        audioArrays, std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
        std::nullopt, callback);
}

// Mismatched input is reported as a single failed outcome and not thrown, so the result may hold
// one entry whatever the number of arrays. No arrays give no outcomes.
std::vector<TranscriptionOutcome> Sonalet::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<std::int64_t>>& seekOffsets,
    const TranscriptionProgressCallback& callback, std::stop_token stopToken) {
    const auto failure = [](const std::string& message) {
        return TranscriptionOutcome(
            std::make_exception_ptr(WhisperError::transcriptionFailed(message)));
    };
    if (audioArrays.size() != decodeOptionsArray.size())
        return {failure("The number of audio arrays and decoding options must be balanced.")};
    if (seekOffsets && seekOffsets->size() != audioArrays.size())
        return {failure("The number of audio arrays and seek offset indexes must be balanced.")};
    if (audioArrays.empty())
        return {};
    return runBatches(weak_from_this(), audioArrays, decodeOptionsArray, seekOffsets, callback,
                      stopToken);
}

// Runs the arrays in groups, one thread for each array of a group, and stores every outcome at its
// array's index. The calling thread waits until the last group is done.
std::vector<TranscriptionOutcome> Sonalet::runBatches(
    const std::weak_ptr<Sonalet>& weakFacade, const std::vector<std::vector<float>>& audioArrays,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<std::int64_t>>& seekOffsets,
    const TranscriptionProgressCallback& callback, const std::stop_token& stopToken) {
    int workers = 0;
    // The largest worker count among the options applies to all arrays. With 10 arrays and a count
    // of 4 the groups are 0 to 3, 4 to 7 and 8 to 9; with no positive count all of them run as one
    // group.
    for (const auto& options : decodeOptionsArray)
        workers = std::max(workers, options ? options->concurrentWorkerCount : 0);
    const std::ptrdiff_t batchSize = workers > 0 ? workers : std::ssize(audioArrays);

    // Sized in advance so that each thread writes only its own element; the vector does not grow
    // while threads run, and no lock is needed.
    std::vector<TranscriptionOutcome> outcomes(audioArrays.size());
    for (std::ptrdiff_t first = 0; first < std::ssize(audioArrays); first += batchSize) {
        const std::ptrdiff_t last =
            std::min<std::ptrdiff_t>(first + batchSize, std::ssize(audioArrays));
        // The threads are joined when this vector goes out of scope at the end of each round. The
        // next group therefore waits for the slowest of this one, and the locals the threads refer
        // to outlive them.
        std::vector<std::jthread> children;
        for (std::ptrdiff_t position = first; position < last; ++position) {
            // position is copied because the loop goes on changing it; the rest is shared by
            // reference.
            children.emplace_back([&, position] {
                // The strong pointer keeps the facade alive for the whole of this array's work. If
                // its owners let go of it before the thread gets here, the array is reported as
                // failed.
                const auto facade = weakFacade.lock();
                if (!facade) {
                    outcomes[position] = TranscriptionOutcome(std::make_exception_ptr(
                        WhisperError::transcriptionFailed("Sonalet instance was deallocated")));
                    return;
                }
                // Marks progress with the array's index as windowId, so one callback can tell the
                // arrays apart. Threads of a group may call it at the same time, so it has to cope
                // with that.
                const TranscriptionProgressCallback childProgress =
                    [&callback,
                     position](const TranscriptionProgress& progress) -> std::optional<bool> {
                    if (!callback)
                        return std::nullopt;
                    TranscriptionProgress copy = progress;
                    copy.windowId = static_cast<int>(position);
                    return callback(copy);
                };
                SegmentDiscoveryCallback segments;
                {
                    std::lock_guard lock(facade->mutex_);
                    segments = facade->segmentDiscoveryCallback_;
                }
                if (seekOffsets) {
                    const std::int64_t offset = (*seekOffsets)[position];
                    // Segments of a chunk count from the chunk's start: with an offset of 480000,
                    // a seek of 1000 is reported as 481000. The stored callback is wrapped even
                    // when empty, hence the test inside.
                    segments = [segments, offset](const std::vector<TranscriptionSegment>& found) {
                        if (!segments)
                            return;
                        auto shifted = found;
                        for (auto& segment : shifted)
                            segment.seek += offset;
                        segments(shifted);
                    };
                }
                try {
                    outcomes[position] =
                        facade->transcribe(audioArrays[position], decodeOptionsArray[position],
                                           childProgress, segments, stopToken);
                } catch (...) {
                    // An exception leaving a thread's function would end the program, so every
                    // error becomes this array's outcome and the other arrays go on.
                    outcomes[position] = std::current_exception();
                }
            });
        }
    }
    return outcomes;
}

ModelVariant Sonalet::modelVariant() const {
    std::lock_guard lock(mutex_);
    return modelVariant_;
}

ModelState Sonalet::modelState() const {
    std::lock_guard lock(mutex_);
    return modelState_;
}

std::shared_ptr<WhisperTokenizer> Sonalet::tokenizer() const {
    std::lock_guard lock(mutex_);
    return tokenizer_;
}

// The tokenizer and the decoder that belongs to it are settled under one lock; the decoder is then
// called without it, so foreign code does not run while mutex_ is held. A null tokenizer is passed
// on as well.
void Sonalet::setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) {
    std::shared_ptr<TextDecoding> decoder;
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
        decoder = stages_.textDecoder;
    }
    decoder->setTokenizer(std::move(tokenizer));
}

std::optional<fs::path> Sonalet::modelFolder() const {
    std::lock_guard lock(mutex_);
    return modelFolder_;
}

// Only records the path. Models already loaded stay in use until a load reads the new folder.
void Sonalet::setModelFolder(std::optional<fs::path> folder) {
    std::lock_guard lock(mutex_);
    modelFolder_ = std::move(folder);
}

std::optional<fs::path> Sonalet::tokenizerFolder() const {
    std::lock_guard lock(mutex_);
    return tokenizerFolder_;
}

// Read when a load looks for a tokenizer, so it has no effect while one is already set.
void Sonalet::setTokenizerFolder(std::optional<fs::path> folder) {
    std::lock_guard lock(mutex_);
    tokenizerFolder_ = std::move(folder);
}

ModelComputeOptions Sonalet::modelCompute() const {
    std::lock_guard lock(mutex_);
    return modelCompute_;
}

// Takes effect with the next load, which copies these options at its start.
void Sonalet::setModelCompute(ModelComputeOptions options) {
    std::lock_guard lock(mutex_);
    modelCompute_ = options;
}

AudioInputConfig Sonalet::audioInputConfig() const {
    std::lock_guard lock(mutex_);
    return audioInputConfig_;
}

// Takes effect with the next transcription from a path; one already running took its channel mode
// at the start.
void Sonalet::setAudioInputConfig(AudioInputConfig config) {
    std::lock_guard lock(mutex_);
    audioInputConfig_ = std::move(config);
}

// The copy shares ownership of the stages, so work that took it can finish on them even if a
// setter replaces one meanwhile.
Sonalet::Stages Sonalet::stages() const {
    std::lock_guard lock(mutex_);
    return stages_;
}

std::shared_ptr<AudioProcessing> Sonalet::audioProcessor() const {
    return stages().audioProcessor;
}

// Null brings back the standard processor. It is created before the lock is taken, which keeps the
// locked part down to the assignment. The processor being replaced is not told to stop recording.
void Sonalet::setAudioProcessor(std::shared_ptr<AudioProcessing> processor) {
    processor = stageOr<AudioProcessing, AudioProcessor>(std::move(processor));
    std::lock_guard lock(mutex_);
    stages_.audioProcessor = std::move(processor);
}

std::shared_ptr<FeatureExtracting> Sonalet::featureExtractor() const {
    return stages().featureExtractor;
}

void Sonalet::setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor) {
    extractor = stageOr<FeatureExtracting, FeatureExtractor>(std::move(extractor));
    std::lock_guard lock(mutex_);
    stages_.featureExtractor = std::move(extractor);
}

std::shared_ptr<AudioEncoding> Sonalet::audioEncoder() const {
    return stages().audioEncoder;
}

// Does not load the new encoder, and the model state stays as it was. loadModelsIfNeeded goes by
// that state alone, so an encoder that needs its model after a finished load needs a call to
// loadModels.
void Sonalet::setAudioEncoder(std::shared_ptr<AudioEncoding> encoder) {
    encoder = stageOr<AudioEncoding, AudioEncoder>(std::move(encoder));
    std::lock_guard lock(mutex_);
    stages_.audioEncoder = std::move(encoder);
}

std::shared_ptr<TextDecoding> Sonalet::textDecoder() const {
    return stages().textDecoder;
}

// Passes the facade's tokenizer to the new decoder only when that decoder has none, so one that
// came with its own keeps it. The decoder is called after the lock is released.
void Sonalet::setTextDecoder(std::shared_ptr<TextDecoding> decoder) {
    decoder = stageOr<TextDecoding, TextDecoder>(std::move(decoder));
    std::shared_ptr<WhisperTokenizer> current;
    {
        std::lock_guard lock(mutex_);
        stages_.textDecoder = decoder;
        current = tokenizer_;
    }
    if (current && !decoder->tokenizer())
        decoder->setTokenizer(std::move(current));
}

std::shared_ptr<SegmentSeeking> Sonalet::segmentSeeker() const {
    return stages().segmentSeeker;
}

void Sonalet::setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker) {
    seeker = stageOr<SegmentSeeking, SegmentSeeker>(std::move(seeker));
    std::lock_guard lock(mutex_);
    stages_.segmentSeeker = std::move(seeker);
}

std::shared_ptr<VoiceActivityDetector> Sonalet::voiceActivityDetector() const {
    return stages().voiceActivityDetector;
}

// Unlike the other stages, null is stored as it is; a chunked transcription then creates an
// EnergyVAD for itself.
void Sonalet::setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector) {
    std::lock_guard lock(mutex_);
    stages_.voiceActivityDetector = std::move(detector);
}

TranscriptionTimings Sonalet::currentTimings() const {
    std::lock_guard lock(mutex_);
    return currentTimings_;
}

// The object is replaced after a finished or cancelled run, so an observer has to ask again to
// follow the next transcription.
std::shared_ptr<OndrelCore::Progress> Sonalet::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

void Sonalet::setModelStateCallback(ModelStateCallback callback) {
    std::lock_guard lock(mutex_);
    modelStateCallback_ = std::move(callback);
}

// A transcription that has begun keeps the callback it copied at its start; the new one is heard
// from the next transcription on.
void Sonalet::setTranscriptionStateCallback(TranscriptionStateCallback callback) {
    std::lock_guard lock(mutex_);
    transcriptionStateCallback_ = std::move(callback);
}

// Copied as each array of a batch starts, so a change during a batch reaches the arrays that begin
// later.
void Sonalet::setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    std::lock_guard lock(mutex_);
    segmentDiscoveryCallback_ = std::move(callback);
}

} // namespace Sonalet
