// The application's one speech pipeline: finds the model folder in the resource bundle, creates
// the speech facade once for the whole process, reports start-up phases, and turns an audio file
// into one line of text. WhisperServer (per live session) and WhisperTranscriber (per file
// transcription) forward to it. Every member may be called from any thread: preparations run one
// at a time, transcriptions run side by side on their callers' threads.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/values/RecordingChoices.h"

// The speech library is the engine's alone: the rooms above include this header without seeing
// it, and only the engine and its tests make pipelines.
namespace Sonalet {
struct DecodingOptions;
struct SonaletConfig;
class TranscriptionResult;
} // namespace Sonalet

namespace Sayloft {

// What the engine uses of the speech facade: the facade itself in the application, a scripted
// stand-in in tests. transcribe may be called from several threads at once.
class TranscriptionPipeline {
public:
    virtual ~TranscriptionPipeline() = default;
    // The results of the audio file, in order; throws when the file cannot be loaded or decoded,
    // and CancellationError once stopped, at the next decoder step or window boundary.
    virtual std::vector<std::shared_ptr<Sonalet::TranscriptionResult>>
    transcribe(const std::string& audioPath, const Sonalet::DecodingOptions& decodeOptions,
               std::stop_token stopToken = {}) = 0;
};

// Creates a pipeline from a configuration, models loaded; throws the creation's error.
using PipelineFactory =
    std::function<std::shared_ptr<TranscriptionPipeline>(const Sonalet::SonaletConfig&)>;

// The speech facade made from the configuration. A file it cannot read (missing, a folder, not
// a regular file, unreadable) fails with a std::runtime_error that says so in the user's words,
// "The audio file <path> does not exist.", before the facade is asked.
std::shared_ptr<TranscriptionPipeline> makeSonaletPipeline(const Sonalet::SonaletConfig& config);

class WhisperEngine;

// A live session's handle on the engine; holds nothing but the session's model choice.
class WhisperServer {
public:
    enum class StartupPhase { importing, loadingModel, warming, ready };
    using PhaseHandler = std::function<void(StartupPhase)>;

    explicit WhisperServer(WhisperModel model);
    // Tests hand in an engine of their own.
    WhisperServer(WhisperModel model, WhisperEngine& engine);

    // Reports importing, then prepares the engine with the same handler.
    void start(const PhaseHandler& onPhase = {});
    // The engine's transcription of the file.
    std::string transcribe(const std::filesystem::path& wavURL,
                           const std::optional<std::string>& language = {},
                           std::stop_token stopToken = {});

    const WhisperModel model;

private:
    WhisperEngine& engine_;
};

// "importing", "loadingModel", "warming", "ready".
std::string_view rawValue(WhisperServer::StartupPhase phase);
// The phase of a raw value; nothing for any other text.
std::optional<WhisperServer::StartupPhase> startupPhase(std::string_view rawValue);

class WhisperEngine {
public:
    using PhaseHandler = WhisperServer::PhaseHandler;

    // The process's engine over bundledModelFolderURL() and the speech facade.
    static WhisperEngine& shared();
    // "Sayloft_Sayloft.bundle/sonalet-coreml/openai_whisper-small" in the first of
    // <executable's folder>/../share/sayloft, <executable's folder>/.. and the executable's
    // folder where that path exists; looked up once per process, absence included.
    static const std::optional<std::filesystem::path>& bundledModelFolderURL();

    // An engine over that model folder, creating its pipeline with the factory.
    explicit WhisperEngine(std::optional<std::filesystem::path> modelFolder,
                           PipelineFactory makePipeline = makeSonaletPipeline);
    WhisperEngine(const WhisperEngine&) = delete;
    WhisperEngine& operator=(const WhisperEngine&) = delete;

    // Makes sure the pipeline exists. The first preparation reports loadingModel, warming and
    // ready; once prepared, only ready. A caller that arrives during another's preparation
    // waits for it. Throws WhisperError::failed when there is no model folder (before any phase)
    // or the factory gives no pipeline, and the factory's own error unchanged; the engine then
    // stays unprepared and the next call tries again. The handler runs on the caller's thread.
    void prepare(const PhaseHandler& onPhase = {});

    // The file's text: the results' texts joined with spaces, line feeds made spaces, trimmed
    // of white space and line breaks; "" for no results. Prepares first when needed. An absent
    // or empty language is detected. Throws what prepare throws and the pipeline's errors
    // unchanged; a stop ends the transcription with CancellationError.
    std::string transcribe(const std::string& path, const std::optional<std::string>& language = {},
                           std::stop_token stopToken = {});

private:
    std::shared_ptr<TranscriptionPipeline> preparedKit(const PhaseHandler& onPhase);

    const std::optional<std::filesystem::path> modelFolder_;
    const PipelineFactory makePipeline_;

    std::mutex mutex_;
    std::condition_variable preparationEnded_;
    bool preparing_ = false;
    std::shared_ptr<TranscriptionPipeline> kit_;
};

// The one transcription operation of a file transcription; a stop ends it with
// CancellationError.
class Transcriber {
public:
    virtual ~Transcriber() = default;
    virtual std::string transcribe(const std::filesystem::path& fileURL,
                                   const std::optional<std::string>& language, double deadline,
                                   std::stop_token stopToken = {}) = 0;
};

// A file transcription's handle on the engine; holds nothing but the model choice.
class WhisperTranscriber : public Transcriber {
public:
    explicit WhisperTranscriber(WhisperModel model);
    // Tests hand in an engine of their own.
    WhisperTranscriber(WhisperModel model, WhisperEngine& engine);

    // The file in its detected language.
    std::string transcribe(const std::filesystem::path& fileURL);
    // The engine's transcription of the file; the deadline (seconds) is not enforced.
    std::string transcribe(const std::filesystem::path& fileURL,
                           const std::optional<std::string>& language, double deadline,
                           std::stop_token stopToken = {}) override;

    const WhisperModel model;

private:
    WhisperEngine& engine_;
};

} // namespace Sayloft
