/*
 * Runs the mel model on one window of samples and reads the bin count and window length from the
 * model's own description.
 */
#include "speech/inference/FeatureExtractor.h"

#include "speech/inference/Models.h"
#include "speech/values/WhisperError.h"

namespace Sonalet {

std::optional<int> FeatureExtractor::melCount() const {
    return modelDimension(model(), FeatureSide::output, "melspectrogram_features", 1);
}

std::optional<int> FeatureExtractor::windowSamples() const {
    return modelDimension(model(), FeatureSide::input, "audio", 0);
}

std::optional<FeatureExtractorOutputType>
FeatureExtractor::logMelSpectrogram(const AudioProcessorOutputType& audio,
                                    std::stop_token stopToken) {
    // One fetch serves both the check and the prediction, so a model swapped in meanwhile affects
    // later calls only.
    const auto mel = model();
    if (!mel)
        throw WhisperError::modelsUnavailable();
    return predictStage(*mel, MelSpectrogramInput(audio), "melspectrogram_features",
                        "ExtractAudioFeatures", signposter_, std::move(stopToken));
}

} // namespace Sonalet
