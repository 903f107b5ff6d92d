// A loaded model: a compiled model folder "<Name>.mlmodelc/" holding "model.json" (see
// ModelManifest.h) and "weights.safetensors", built into the network its manifest names.
// Loading is safe from any thread; predictions are thread-safe and re-entrant (several may run
// on one model at once), and each gives arrays of its own.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/ml/Architecture.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/ml/MLState.h"

namespace ML {

class MLModel {
public:
    // MLModelError (io) when the folder, its manifest or its weights are missing or damaged, or
    // the manifest names an architecture this runtime does not know.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& contentsOf,
                                         const MLModelConfiguration& configuration = {});

    MLModel(MLModelDescription modelDescription, std::shared_ptr<const Architecture> network,
            MLModelConfiguration configuration);

    const MLModelDescription& modelDescription() const { return description_; }
    const MLModelConfiguration& configuration() const { return configuration_; }

    // Runs the model on the provider's features. MLModelError (featureType) when an input is
    // missing or is not the multi-array its description requires.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& from,
                                                  const MLPredictionOptions& options = {}) const;

    // A new state for the stateful form below; MLModelError when the model keeps none.
    std::unique_ptr<MLState> makeState() const;
    // Runs the model with a state made by this model, which the prediction updates.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& from, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;

private:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& from,
                                           Architecture::Features* state) const;

    MLModelDescription description_;
    std::shared_ptr<const Architecture> network_;
    MLModelConfiguration configuration_;
};

} // namespace ML
