/*
 * Turns an audio file into one line of text through a speech pipeline that is built on first need
 * and then reused. The server and transcriber classes only hold a reference to an engine and pass
 * their calls on. The engine builds the pipeline with its factory, keeps it in kit_ and gives each
 * transcription its own copy of that pointer. mutex_ guards kit_ and preparing_ and is held only
 * briefly: phase handlers, the factory and decoding all run without it. While one caller builds,
 * others that need the pipeline wait on preparationEnded_, so transcribing works without an
 * earlier prepare.
 */
#include "app/engine/WhisperEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include "app/values/WhisperError.h"
#include "core/support/Logging.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Unicode.h"
#include "speech/Sonalet.h"
#include "speech/values/Constants.h"

namespace Sayloft {

namespace fs = std::filesystem;
using Phase = WhisperServer::StartupPhase;

namespace {

const fs::path bundledModelPath =
    fs::path("Sayloft_Sayloft.bundle") / "sonalet-coreml" / "openai_whisper-small";

// What keeps the audio file from being read, in the user's words; nothing when it can be.
std::optional<std::string> audioFileProblem(const std::string& path) {
    // With an error_code the lookup does not throw; a missing file comes out as a status that does
    // not exist. Links are followed, so a link to a regular file passes.
    std::error_code error;
    const auto status = fs::status(path, error);
    if (!fs::exists(status))
        return "The audio file " + path + " does not exist.";
    if (fs::is_directory(status))
        return path + " is a folder, not an audio file.";
    // A pipe or a device may block its reader or never end, so these stop here too.
    if (!fs::is_regular_file(status))
        return path + " is not a regular file, so it is not read as audio.";
    if (::access(path.c_str(), R_OK) != 0)
        return "The audio file " + path + " cannot be read: " + std::strerror(errno) + ".";
    return std::nullopt;
}

class SonaletPipeline : public TranscriptionPipeline {
public:
    explicit SonaletPipeline(std::shared_ptr<Sonalet::Sonalet> kit) : kit_(std::move(kit)) {}

    std::vector<std::shared_ptr<Sonalet::TranscriptionResult>>
    transcribe(const std::string& audioPath, const Sonalet::DecodingOptions& options,
               std::stop_token stopToken) override {
        if (const auto problem = audioFileProblem(audioPath))
            throw std::runtime_error(*problem);
        return kit_->transcribe(audioPath, options, {}, std::move(stopToken));
    }

private:
    // Never reassigned after construction, so concurrent transcriptions can read the pointer
    // without a lock.
    const std::shared_ptr<Sonalet::Sonalet> kit_;
};

Sonalet::SonaletConfig configuration(const fs::path& modelFolder) {
    // Download is off, so the folder has to hold the complete model already. Designated
    // initializers must keep the order in which the struct declares its members, or this does not
    // compile.
    return Sonalet::SonaletConfig{
        .model = "openai_whisper-small",
        .modelFolder = modelFolder.string(),
        .verbose = false,
        .logLevel = OndrelCore::Logging::LogLevel::error,
        .prewarm = true,
        .load = true,
        .download = false,
        .useBackgroundDownloadSession = false,
    };
}

// An empty language counts as absent: "de" gives language "de" with detectLanguage false, while ""
// and nothing both give no language with detectLanguage true. One flag sets both fields so that
// they cannot contradict each other.
Sonalet::DecodingOptions decodingOptions(const std::optional<std::string>& language) {
    const bool languageGiven = language && !language->empty();
    return {
        .verbose = false,
        .task = Sonalet::DecodingTask::transcribe,
        .language = languageGiven ? language : std::nullopt,
        .temperature = 0.0f,
        .temperatureIncrementOnFallback = 0.2f,
        .temperatureFallbackCount = 5,
        .sampleLength = Sonalet::Constants::maxTokenContext,
        .topK = 5,
        .usePrefillPrompt = true,
        .detectLanguage = !languageGiven,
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
}

// Whether the scalar ends a line for some reader: a terminal, a log viewer, an editor.
bool breaksLine(char32_t scalar) {
    return scalar == U'\n' || scalar == U'\r' || scalar == U'\u0085' || scalar == U'\u2028' ||
           scalar == U'\u2029';
}

// The texts joined with spaces, each line break a space, without white space or line breaks at
// either end: one line, whoever reads it.
std::string joinedText(const std::vector<std::shared_ptr<Sonalet::TranscriptionResult>>& results) {
    // For example, " Hello\n" and "world " join to " Hello\n world ", the line feed becomes a
    // space, and trimming leaves "Hello  world" with two spaces: runs inside the text are not
    // collapsed. The result pointers must not be null.
    std::string joined;
    for (std::size_t i = 0; i < results.size(); ++i)
        joined += (i == 0 ? "" : " ") + results[i]->text();
    auto scalars = Platform::toScalars(Platform::toUTF16(joined));
    std::replace_if(scalars.begin(), scalars.end(), breaksLine, U' ');
    const auto first = std::find_if_not(scalars.begin(), scalars.end(), Platform::isWhiteSpace);
    const auto last = std::find_if_not(scalars.rbegin(), scalars.rend(), Platform::isWhiteSpace);
    std::u16string trimmed;
    // In a text of nothing but white space, first is the end and last.base() the beginning.
    // Comparing with < then skips the loop and gives "", where != would run past the end.
    for (auto it = first; it < last.base(); ++it)
        Platform::appendScalar(trimmed, *it);
    return Platform::toUTF8(trimmed);
}

std::optional<fs::path> findBundledModelFolder() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    const fs::path folder = executable.parent_path();
    // For /opt/sayloft/bin/sayloft the bundle is looked for in /opt/sayloft/share/sayloft, then
    // /opt/sayloft, then /opt/sayloft/bin. The first hit wins, and a candidate that cannot be
    // examined is passed over like a missing one.
    for (const auto& bundleParent :
         {folder.parent_path() / "share" / "sayloft", folder.parent_path(), folder}) {
        const fs::path candidate = bundleParent / bundledModelPath;
        if (fs::exists(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

} // namespace

std::shared_ptr<TranscriptionPipeline> makeSonaletPipeline(const Sonalet::SonaletConfig& config) {
    return std::make_shared<SonaletPipeline>(Sonalet::Sonalet::create(config));
}

// The switch has no default, so compilers can warn when a new phase lacks its text.
std::string_view rawValue(Phase phase) {
    switch (phase) {
    case Phase::importing:
        return "importing";
    case Phase::loadingModel:
        return "loadingModel";
    case Phase::warming:
        return "warming";
    case Phase::ready:
        return "ready";
    }
    return "";
}

std::optional<Phase> startupPhase(std::string_view text) {
    // A new phase must be added to this list by hand, or its text is not recognised.
    for (const auto phase : {Phase::importing, Phase::loadingModel, Phase::warming, Phase::ready})
        if (rawValue(phase) == text)
            return phase;
    return std::nullopt;
}

WhisperServer::WhisperServer(WhisperModel model) : WhisperServer(model, WhisperEngine::shared()) {}

WhisperServer::WhisperServer(WhisperModel model, WhisperEngine& engine)
    : model(model), engine_(engine) {}

// Importing is reported even if preparing then throws. On an engine that is already prepared the
// handler sees importing and then ready.
void WhisperServer::start(const PhaseHandler& onPhase) {
    if (onPhase)
        onPhase(Phase::importing);
    engine_.prepare(onPhase);
}

std::string WhisperServer::transcribe(const fs::path& wavURL,
                                      const std::optional<std::string>& language,
                                      std::stop_token stopToken) {
    return engine_.transcribe(wavURL.string(), language, std::move(stopToken));
}

WhisperEngine& WhisperEngine::shared() {
    // The first caller constructs the engine, and the language makes concurrent first calls wait
    // for it. This looks up the folder but loads no model.
    static WhisperEngine engine(bundledModelFolderURL());
    return engine;
}

const std::optional<fs::path>& WhisperEngine::bundledModelFolderURL() {
    static const std::optional<fs::path> folder = findBundledModelFolder();
    return folder;
}

WhisperEngine::WhisperEngine(std::optional<fs::path> modelFolder, PipelineFactory makePipeline)
    : modelFolder_(std::move(modelFolder)), makePipeline_(std::move(makePipeline)) {}

void WhisperEngine::prepare(const PhaseHandler& onPhase) {
    preparedKit(onPhase);
}

std::shared_ptr<TranscriptionPipeline> WhisperEngine::preparedKit(const PhaseHandler& onPhase) {
    const auto report = [&](Phase phase) {
        if (onPhase)
            onPhase(phase);
    };
    {
        std::unique_lock lock(mutex_);
        // After a failed preparation the waiters wake with kit_ still empty: one of them becomes
        // the next to prepare and the others wait again.
        preparationEnded_.wait(lock, [this] { return !preparing_; });
        if (kit_) {
            auto kit = kit_;
            // Unlocked before the report, so that the handler may use the engine and a slow one
            // does not hold up other threads.
            lock.unlock();
            report(Phase::ready);
            return kit;
        }
        if (!modelFolder_)
            throw WhisperError::failed(
                "Bundled transcription model is missing from the app. Please reinstall Sayloft.");
        // Set only after the folder check: a throw before this point leaves no flag behind, since
        // Ending does not exist yet.
        preparing_ = true;
    }
    // Whatever happens below, the next caller may go on.
    struct Ending {
        WhisperEngine& engine;
        // Runs on return and on throw alike, after the last report. Since preparing_ is still true
        // during the handler's calls, a handler that calls prepare from there would wait for
        // itself forever.
        ~Ending() {
            {
                std::lock_guard lock(engine.mutex_);
                engine.preparing_ = false;
            }
            engine.preparationEnded_.notify_all();
        }
    } ending{*this};

    report(Phase::loadingModel);
    const auto config = configuration(*modelFolder_);
    report(Phase::warming);
    // Runs without the mutex, as loading may take long. If it throws, kit_ stays empty and Ending
    // clears the flag.
    auto kit = makePipeline_(config);
    if (!kit)
        throw WhisperError::failed("Transcription engine not loaded.");
    {
        // The pipeline is stored before ready is reported, so a transcription started from that
        // report finds it.
        std::lock_guard lock(mutex_);
        kit_ = kit;
    }
    report(Phase::ready);
    return kit;
}

std::string WhisperEngine::transcribe(const std::string& path,
                                      const std::optional<std::string>& language,
                                      std::stop_token stopToken) {
    std::shared_ptr<TranscriptionPipeline> kit;
    {
        // Only the pointer is copied under the lock, which lets transcriptions overlap. If two
        // callers both find it empty, preparedKit lets one build and gives the other the same
        // pipeline.
        std::lock_guard lock(mutex_);
        kit = kit_;
    }
    if (!kit)
        kit = preparedKit({});
    return joinedText(kit->transcribe(path, decodingOptions(language), std::move(stopToken)));
}

WhisperTranscriber::WhisperTranscriber(WhisperModel model)
    : WhisperTranscriber(model, WhisperEngine::shared()) {}

WhisperTranscriber::WhisperTranscriber(WhisperModel model, WhisperEngine& engine)
    : model(model), engine_(engine) {}

std::string WhisperTranscriber::transcribe(const fs::path& fileURL) {
    // The three arguments select the overload below; its deadline parameter is unnamed and unused,
    // so the 0 has no effect.
    return transcribe(fileURL, std::nullopt, 0);
}

std::string WhisperTranscriber::transcribe(const fs::path& fileURL,
                                           const std::optional<std::string>& language, double,
                                           std::stop_token stopToken) {
    return engine_.transcribe(fileURL.string(), language, std::move(stopToken));
}

} // namespace Sayloft
