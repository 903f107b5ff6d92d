// The speech library's facade: owns the pipeline's stages, the model folder, the tokenizer and
// the three models' lifecycle, and transcribes files and sample arrays; its type-level members
// find the models that suit this machine and download a model folder from the hub. Every member
// may be called from any thread: one lock guards the facade's state, model loads run one at a
// time, and state callbacks are called outside that lock in the order of the assignments. A
// stage or setting written while a transcription or load runs takes effect for the next one.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/hub/HubApi.h"
#include "core/support/ModelState.h"
#include "core/support/Progress.h"
#include "speech/SonaletConfig.h"
#include "speech/inference/TranscribeTask.h"
#include "speech/values/Constants.h"
#include "speech/values/ModelSupportConfig.h"
#include "speech/values/ModelVariant.h"

namespace Sonalet {

// The most likely language of an audio and the log-probability of each scored language.
struct LanguageDetection {
    std::string language;
    std::map<std::string, float> langProbs;
};

class Sonalet : public std::enable_shared_from_this<Sonalet> {
public:
    using ModelStateCallback =
        std::function<void(OndrelCore::ModelState oldState, OndrelCore::ModelState newState)>;
    using TranscriptionStateCallback = std::function<void(TranscriptionState)>;

    // Samples per second of the audio the models hear.
    static constexpr int sampleRate = 16000;
    // Samples between two frames of the log-mel features.
    static constexpr int hopLength = 160;
    // Seconds that one timestamp token stands for.
    static constexpr float secondsPerTimeToken = 0.02f;
    // Always false: no build of this library runs on a simulator.
    static constexpr bool isRunningOnSimulator = false;

    // Builds the facade, then runs setup, prewarming and loading as the configuration asks.
    // Throws the first error of those steps; no facade results then.
    static std::shared_ptr<Sonalet> create(SonaletConfig config = {});
    // create() with the configuration of these arguments; the hub token and endpoint, the
    // channel mixing and the voice-activity detector stay absent.
    static std::shared_ptr<Sonalet>
    create(std::optional<std::string> model,
           std::optional<std::filesystem::path> downloadBase = std::nullopt,
           std::optional<std::string> modelRepo = std::nullopt,
           std::optional<std::string> modelFolder = std::nullopt,
           std::optional<std::filesystem::path> tokenizerFolder = std::nullopt,
           std::optional<ModelComputeOptions> computeOptions = std::nullopt,
           std::shared_ptr<AudioProcessing> audioProcessor = nullptr,
           std::shared_ptr<FeatureExtracting> featureExtractor = nullptr,
           std::shared_ptr<AudioEncoding> audioEncoder = nullptr,
           std::shared_ptr<TextDecoding> textDecoder = nullptr,
           std::optional<TextDecoding::LogitsFilters> logitsFilters = std::nullopt,
           std::shared_ptr<SegmentSeeking> segmentSeeker = nullptr, bool verbose = true,
           OndrelCore::Logging::LogLevel logLevel = OndrelCore::Logging::LogLevel::info,
           std::optional<bool> prewarm = std::nullopt, std::optional<bool> load = std::nullopt,
           bool download = true, bool useBackgroundDownloadSession = false);

    virtual ~Sonalet();
    Sonalet(const Sonalet&) = delete;
    Sonalet& operator=(const Sonalet&) = delete;

    // Variant from the decoder's vocabulary size and the encoder's output width; an unknown
    // vocabulary size logs an error and gives base.
    static ModelVariant detectVariant(int logitsDim, int encoderDim);
    // The hub repository of the variant's tokenizer.
    static std::string tokenizerNameForVariant(ModelVariant variant);
    // The variant's tokenizer from the first searched folder holding "tokenizer.json" (the
    // mirror location, the tokenizer folder, then the further folders), else fetched from the
    // hub into the mirror location by a hub client whose mirror root is the tokenizer folder
    // (absent: the client's default root); a hub failure is thrown unchanged.
    static std::shared_ptr<WhisperTokenizer>
    loadTokenizer(ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
                  const std::vector<std::filesystem::path>& additionalSearchPaths,
                  bool useBackgroundSession = false);
    // Where a hub client with that mirror root keeps the repository's files.
    static std::filesystem::path tokenizerMirrorLocation(const std::filesystem::path& mirrorRoot,
                                                         ModelVariant variant);

    // The model repository used when none is named.
    static constexpr std::string_view defaultModelRepo = "zadevizev/sonalet-coreml";

    // The machine's hardware model (its DMI product name), the key of the device-support policy.
    static std::string deviceName();
    // The models the built-in policy gives this machine; asks no hub.
    static ModelSupport recommendedModels();
    // The models the repository's policy gives this machine (see fetchModelSupportConfig).
    static ModelSupport recommendedRemoteModels(
        const std::string& from = std::string(defaultModelRepo),
        const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
        const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
        const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint));
    // The repository's model-support document at revision "main": the top-level file matching
    // remoteConfigName (the first listed when several do), mirrored under downloadBase and merged
    // with the built-in policy. Never fails: a missing document, any hub or file error, and a
    // document that is not a policy (or larger than 1 MiB) give the built-in policy, logged.
    static ModelSupportConfig fetchModelSupportConfig(
        const std::string& from = std::string(defaultModelRepo),
        const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
        const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
        const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint));
    // This machine's supported models under the repository's policy that match any of the glob
    // patterns, as ModelUtilities::formatModelFiles lists them. Never fails.
    static std::vector<std::string> fetchAvailableModels(
        const std::string& from, const std::vector<std::string>& matching,
        const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
        const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
        const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint));
    // Mirrors the one top-level folder of the repository whose name ends in the variant ("tiny",
    // "openai_whisper-base"; when several or none do, the one with "openai" before it) and gives
    // its local folder, <download base>/models/<repository id>/<folder>. Every progress report
    // of the transfer reaches progressCallback, which may be called from any thread. Throws
    // WhisperError::modelsUnavailable when no single folder is found, the hub client's errors
    // unchanged, and CancellationError on a stop request.
    static std::filesystem::path
    download(const std::string& variant,
             const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
             bool useBackgroundSession = false,
             const std::string& from = std::string(defaultModelRepo),
             const std::optional<std::string>& token = std::nullopt,
             const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint),
             const OndrelCore::HubApi::ProgressHandler& progressCallback = {},
             std::stop_token stopToken = {});

    // With a folder, records it as is; without one and downloading off, does nothing; otherwise
    // downloads the model (absent: the repository's recommended default for this machine) from
    // modelRepo (absent: defaultModelRepo) and records its folder. A failed download throws
    // WhisperError::modelsUnavailable naming the cause and leaves the folder as it was.
    virtual void setupModels(const std::optional<std::string>& model,
                             const std::optional<std::filesystem::path>& downloadBase,
                             const std::optional<std::string>& modelRepo,
                             const std::optional<std::string>& modelToken,
                             const std::optional<std::string>& modelFolder, bool download,
                             const std::string& remoteConfigName, const std::string& endpoint);
    virtual void prewarmModels();
    // Loads and unloads run one at a time: a call waits for the one in progress.
    virtual void loadModels(bool prewarmMode = false);
    virtual void unloadModels();
    virtual void loadTokenizerIfNeeded();
    virtual void clearState();
    static void loggingCallback(OndrelCore::Logging::Callback callback);

    virtual LanguageDetection detectLanguage(const std::string& audioPath);
    virtual LanguageDetection detectLangauge(const std::vector<float>& audioArray);

    // Batches: one outcome per input, in input order; a failing input keeps its place.
    virtual std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>>
    transcribe(const std::vector<std::string>& audioPaths,
               const std::optional<DecodingOptions>& decodeOptions = {},
               const TranscriptionProgressCallback& callback = {});
    virtual std::vector<TranscriptionOutcome>
    transcribeWithResults(const std::vector<std::string>& audioPaths,
                          const std::optional<DecodingOptions>& decodeOptions = {},
                          const TranscriptionProgressCallback& callback = {});
    virtual std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>>
    transcribe(const std::vector<std::vector<float>>& audioArrays,
               const std::optional<DecodingOptions>& decodeOptions = {},
               const TranscriptionProgressCallback& callback = {});
    virtual std::vector<TranscriptionOutcome>
    transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                          const std::optional<DecodingOptions>& decodeOptions = {},
                          const TranscriptionProgressCallback& callback = {});
    // Runs the arrays in batches of the largest concurrentWorkerCount (0 or negative: one
    // batch), each array with its options and, when given, its sample offset added to its
    // segments' seeks. The batches hold the facade only weakly: once its owners have released
    // it, each input not yet started fails with "Sonalet instance was deallocated". A stop
    // fails every input not finished by then with CancellationError.
    virtual std::vector<TranscriptionOutcome>
    transcribeWithOptions(const std::vector<std::vector<float>>& audioArrays,
                          const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
                          const std::optional<std::vector<std::int64_t>>& seekOffsets = {},
                          const TranscriptionProgressCallback& callback = {},
                          std::stop_token stopToken = {});
    // The file's or the samples' results in audio order. A stop ends the transcription at the
    // next decoder step or window boundary with CancellationError; no progress report, segment
    // or result of it is handed out after that.
    virtual std::vector<std::shared_ptr<TranscriptionResult>>
    transcribe(const std::string& audioPath,
               const std::optional<DecodingOptions>& decodeOptions = {},
               const TranscriptionProgressCallback& callback = {}, std::stop_token stopToken = {});
    virtual std::vector<std::shared_ptr<TranscriptionResult>>
    transcribe(const std::vector<float>& audioArray,
               const std::optional<DecodingOptions>& decodeOptions = {},
               const TranscriptionProgressCallback& callback = {},
               const SegmentDiscoveryCallback& segmentCallback = {},
               std::stop_token stopToken = {});
    virtual std::unique_ptr<TranscribeTask> setupTranscribeTask(
        const TranscriptionTimings& currentTimings, std::shared_ptr<OndrelCore::Progress> progress,
        std::shared_ptr<AudioProcessing> audioProcessor,
        std::shared_ptr<AudioEncoding> audioEncoder,
        std::shared_ptr<FeatureExtracting> featureExtractor,
        std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
        std::shared_ptr<WhisperTokenizer> tokenizer);
    virtual std::vector<std::shared_ptr<TranscriptionResult>>
    runTranscribeTask(const std::vector<float>& audioArray,
                      const std::optional<DecodingOptions>& decodeOptions = {},
                      const TranscriptionProgressCallback& callback = {},
                      const SegmentDiscoveryCallback& segmentCallback = {},
                      std::stop_token stopToken = {});

    ModelVariant modelVariant() const;
    OndrelCore::ModelState modelState() const;
    std::shared_ptr<WhisperTokenizer> tokenizer() const;
    // Also the text decoder's tokenizer.
    void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer);
    std::optional<std::filesystem::path> modelFolder() const;
    void setModelFolder(std::optional<std::filesystem::path> folder);
    std::optional<std::filesystem::path> tokenizerFolder() const;
    void setTokenizerFolder(std::optional<std::filesystem::path> folder);
    // Whether setup's downloads ask the hub client for background transfers.
    bool useBackgroundDownloadSession() const { return useBackgroundDownloadSession_; }
    TranscriptionTimings currentTimings() const;
    std::shared_ptr<OndrelCore::Progress> progress() const;
    void setModelStateCallback(ModelStateCallback callback);
    void setTranscriptionStateCallback(TranscriptionStateCallback callback);
    void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);

    ModelComputeOptions modelCompute() const;
    void setModelCompute(ModelComputeOptions options);
    AudioInputConfig audioInputConfig() const;
    void setAudioInputConfig(AudioInputConfig config);
    // The stages. Writing an absent one gives a new standard one, as construction does; a new
    // text decoder without a tokenizer gets the facade's.
    std::shared_ptr<AudioProcessing> audioProcessor() const;
    void setAudioProcessor(std::shared_ptr<AudioProcessing> processor);
    std::shared_ptr<FeatureExtracting> featureExtractor() const;
    void setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor);
    std::shared_ptr<AudioEncoding> audioEncoder() const;
    void setAudioEncoder(std::shared_ptr<AudioEncoding> encoder);
    std::shared_ptr<TextDecoding> textDecoder() const;
    void setTextDecoder(std::shared_ptr<TextDecoding> decoder);
    std::shared_ptr<SegmentSeeking> segmentSeeker() const;
    void setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker);
    // Used only when cutting long audio at silences; absent: an EnergyVAD for each cut.
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector() const;
    void setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector);

protected:
    // Builds the stages without running any step; create() runs them.
    explicit Sonalet(const SonaletConfig& config);
    // Setup, prewarming and loading as the configuration asks.
    virtual void start(const SonaletConfig& config);

    template <typename Derived>
    static std::shared_ptr<Derived> make(Derived* raw, const SonaletConfig& config) {
        std::shared_ptr<Derived> facade(raw);
        facade->start(config);
        return facade;
    }

private:
    class ExclusiveLoad;

    // The stages as one transcription or load sees them from its start to its end.
    struct Stages {
        std::shared_ptr<AudioProcessing> audioProcessor;
        std::shared_ptr<FeatureExtracting> featureExtractor;
        std::shared_ptr<AudioEncoding> audioEncoder;
        std::shared_ptr<TextDecoding> textDecoder;
        std::shared_ptr<SegmentSeeking> segmentSeeker;
        std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
    };

    // The batches of transcribeWithOptions, reaching the facade only through its weak reference.
    static std::vector<TranscriptionOutcome>
    runBatches(const std::weak_ptr<Sonalet>& weakFacade,
               const std::vector<std::vector<float>>& audioArrays,
               const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
               const std::optional<std::vector<std::int64_t>>& seekOffsets,
               const TranscriptionProgressCallback& callback, const std::stop_token& stopToken);
    void setModelState(OndrelCore::ModelState state);
    // A transcription's load: waits for a load in progress and loads only when the models are
    // not loaded then.
    void loadModelsIfNeeded();
    void performLoad(bool prewarmMode);
    Stages stages() const;
    static int windowSamples(const FeatureExtracting& featureExtractor);

    const bool useBackgroundDownloadSession_;

    mutable std::mutex mutex_;
    Stages stages_;
    ModelComputeOptions modelCompute_;
    AudioInputConfig audioInputConfig_;
    std::optional<std::filesystem::path> tokenizerFolder_;
    std::condition_variable loadFinished_;
    bool loadRunning_ = false;
    ModelVariant modelVariant_ = ModelVariant::tiny;
    OndrelCore::ModelState modelState_ = OndrelCore::ModelState::unloaded;
    std::shared_ptr<WhisperTokenizer> tokenizer_;
    std::optional<std::filesystem::path> modelFolder_;
    TranscriptionTimings currentTimings_;
    std::shared_ptr<OndrelCore::Progress> progress_ = std::make_shared<OndrelCore::Progress>();
    ModelStateCallback modelStateCallback_;
    TranscriptionStateCallback transcriptionStateCallback_;
    SegmentDiscoveryCallback segmentDiscoveryCallback_;
};

} // namespace Sonalet
