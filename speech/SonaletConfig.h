// What the speech facade is built from: the model and where it lives or comes from, where the
// tokenizer is kept, the compute units of the three models, the channel mixing of loaded audio,
// replacements for the pipeline's stages, logging, and whether the models are prewarmed, loaded
// and downloaded when the facade is made.
// Plain values: fill one on one thread and hand it to the facade, which reads it once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/Logging.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/audio/AudioInputConfig.h"
#include "speech/audio/AudioProcessing.h"
#include "speech/audio/VoiceActivityDetector.h"
#include "speech/inference/AudioEncoding.h"
#include "speech/inference/FeatureExtracting.h"
#include "speech/inference/LogitsFiltering.h"
#include "speech/inference/SegmentSeeking.h"
#include "speech/inference/TextDecoding.h"

namespace Sonalet {

// The compute units of the three models.
struct ModelComputeOptions {
    ML::MLComputeUnits melCompute = ML::MLComputeUnits::cpuAndGPU;
    ML::MLComputeUnits audioEncoderCompute = ML::MLComputeUnits::cpuAndNeuralEngine;
    ML::MLComputeUnits textDecoderCompute = ML::MLComputeUnits::cpuAndNeuralEngine;

    friend bool operator==(const ModelComputeOptions&, const ModelComputeOptions&) = default;
};

// Every optional field is absent unless given; the facade then applies its own default, as each
// comment says. An absent stage (audioProcessor to segmentSeeker) gives the standard one.
struct SonaletConfig {
    // Name of the model to set up, such as "openai_whisper-small".
    std::optional<std::string> model{};
    // Where hub downloads are stored; also the tokenizer folder when that is absent.
    std::optional<std::filesystem::path> downloadBase{};
    // Hub repository of the models; absent: the facade's default repository.
    std::optional<std::string> modelRepo{};
    // Access token sent to the model hub; absent: none.
    std::optional<std::string> modelToken{};
    // Base URL of the model hub; absent: Constants::defaultRemoteEndpoint.
    std::optional<std::string> modelEndpoint{};
    // Folder holding the compiled models; when set, nothing is searched for or downloaded.
    std::optional<std::string> modelFolder{};
    // Where the tokenizer is looked up and stored; absent: downloadBase.
    std::optional<std::filesystem::path> tokenizerFolder{};
    // Absent: the defaults of ModelComputeOptions.
    std::optional<ModelComputeOptions> computeOptions{};
    // Absent: every channel summed.
    std::optional<AudioInputConfig> audioInputConfig{};
    std::shared_ptr<AudioProcessing> audioProcessor{};
    std::shared_ptr<FeatureExtracting> featureExtractor{};
    std::shared_ptr<AudioEncoding> audioEncoder{};
    std::shared_ptr<TextDecoding> textDecoder{};
    // When present, even empty, it replaces the text decoder's extra filters.
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters{};
    std::shared_ptr<SegmentSeeking> segmentSeeker{};
    // Kept for cutting long audio at silences.
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector{};
    // True: the logging level becomes logLevel; false: logging is off.
    bool verbose = true;
    OndrelCore::Logging::LogLevel logLevel = OndrelCore::Logging::LogLevel::info;
    // True: the models are prewarmed while the facade is built; absent or false: not.
    std::optional<bool> prewarm{};
    // True: the models are loaded while the facade is built; false: not; absent: exactly when
    // modelFolder is set.
    std::optional<bool> load{};
    // Without a model folder, the model is downloaded from the hub only when this is true.
    bool download = true;
    bool useBackgroundDownloadSession = false;
};

} // namespace Sonalet
