// Shared by the tests of the engine and of the sessions over it: an engine over a scripted
// stand-in for the speech facade, whose every transcription and creation the test decides.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/engine/WhisperEngine.h"
#include "speech/SonaletConfig.h"
#include "speech/values/DecodingOptions.h"
#include "speech/values/TranscriptionResult.h"

namespace EngineTest {

using Results = std::vector<std::shared_ptr<Sonalet::TranscriptionResult>>;

inline std::shared_ptr<Sonalet::TranscriptionResult> result(std::string text) {
    return std::make_shared<Sonalet::TranscriptionResult>(
        std::move(text), std::vector<Sonalet::TranscriptionSegment>{}, "en",
        Sonalet::TranscriptionTimings{});
}

// A stand-in for the speech facade: each transcription calls `script`.
class ScriptedPipeline : public Sayloft::TranscriptionPipeline {
public:
    using Script = std::function<Results(const std::string&, const Sonalet::DecodingOptions&,
                                         std::stop_token)>;
    explicit ScriptedPipeline(Script script) : script_(std::move(script)) {}
    Results transcribe(const std::string& path, const Sonalet::DecodingOptions& options,
                       std::stop_token stopToken) override {
        return script_(path, options, std::move(stopToken));
    }

private:
    Script script_;
};

// Makes scripted pipelines, remembering every configuration it was given; `creation` runs
// first on each call (to wait, or to throw).
struct PipelineMaker {
    ScriptedPipeline::Script script = [](const std::string&, const Sonalet::DecodingOptions&,
                                         std::stop_token) { return Results{result("text")}; };
    std::function<void()> creation = [] {};
    std::mutex mutex;
    std::vector<Sonalet::SonaletConfig> configs;

    Sayloft::PipelineFactory factory() {
        return [this](const Sonalet::SonaletConfig& config)
                   -> std::shared_ptr<Sayloft::TranscriptionPipeline> {
            {
                std::lock_guard lock(mutex);
                configs.push_back(config);
            }
            creation();
            return std::make_shared<ScriptedPipeline>(script);
        };
    }
    std::size_t calls() {
        std::lock_guard lock(mutex);
        return configs.size();
    }
};

} // namespace EngineTest
