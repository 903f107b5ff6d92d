// The one entry point through which the speech code runs a model prediction, names for the
// compute-unit choices, and the interface of an object that loads and unloads one model.
// Predictions may run on one model from several threads at once; nothing here serialises them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLState.h"

namespace OndrelCore {

// Runs the prediction on the calling thread (the runtime spreads the work over its own pool)
// and gives the outputs; the runtime's error passes on unchanged.
std::shared_ptr<ML::MLFeatureProvider> asyncPrediction(const ML::MLModel& model,
                                                       const ML::MLFeatureProvider& from,
                                                       const ML::MLPredictionOptions& options);
// The same with a model state, which the prediction updates.
std::shared_ptr<ML::MLFeatureProvider> asyncPrediction(const ML::MLModel& model,
                                                       const ML::MLFeatureProvider& from,
                                                       ML::MLState& using_,
                                                       const ML::MLPredictionOptions& options);

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown" for other raw values.
std::string description(ML::MLComputeUnits computeUnits);
// "CPU", "GPU", "All", "Neural Engine", or "Unknown".
std::string displayName(ML::MLComputeUnits computeUnits);

class MLModelLoading {
public:
    virtual ~MLModelLoading() = default;

    virtual void loadModel(const std::filesystem::path& at, ML::MLComputeUnits computeUnits,
                           bool prewarmMode) = 0;
    virtual void unloadModel() = 0;

    // Loads without prewarming; the implementation's error passes on. Implementations that
    // override the three-argument form bring this one into scope with a using-declaration.
    void loadModel(const std::filesystem::path& at, ML::MLComputeUnits computeUnits) {
        loadModel(at, computeUnits, false);
    }
};

} // namespace OndrelCore
