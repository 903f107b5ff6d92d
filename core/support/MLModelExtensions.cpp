/*
 * Forwards predictions straight to the model, holding the caller until the outputs are there, and
 * maps compute-unit values to two sets of fixed names, one spelled like the enumerators and one
 * for display.
 */
#include "core/support/MLModelExtensions.h"

namespace OndrelCore {

std::shared_ptr<ML::MLFeatureProvider> asyncPrediction(const ML::MLModel& model,
                                                       const ML::MLFeatureProvider& from,
                                                       const ML::MLPredictionOptions& options) {
    return model.prediction(from, options);
}

std::shared_ptr<ML::MLFeatureProvider> asyncPrediction(const ML::MLModel& model,
                                                       const ML::MLFeatureProvider& from,
                                                       ML::MLState& using_,
                                                       const ML::MLPredictionOptions& options) {
    return model.prediction(from, using_, options);
}

std::string description(ML::MLComputeUnits computeUnits) {
    switch (computeUnits) {
    case ML::MLComputeUnits::cpuOnly:
        return "cpuOnly";
    case ML::MLComputeUnits::cpuAndGPU:
        return "cpuAndGPU";
    case ML::MLComputeUnits::all:
        return "all";
    case ML::MLComputeUnits::cpuAndNeuralEngine:
        return "cpuAndNeuralEngine";
    }
    // Reached when the value matches no enumerator, which an enum can hold after a cast from a raw
    // integer.
    return "unknown";
}

// Differs from description in more than spelling: the CPU share is left out of the mixed choices,
// so cpuAndGPU gives "GPU" here and "cpuAndGPU" there.
std::string displayName(ML::MLComputeUnits computeUnits) {
    switch (computeUnits) {
    case ML::MLComputeUnits::cpuOnly:
        return "CPU";
    case ML::MLComputeUnits::cpuAndGPU:
        return "GPU";
    case ML::MLComputeUnits::all:
        return "All";
    case ML::MLComputeUnits::cpuAndNeuralEngine:
        return "Neural Engine";
    }
    return "Unknown";
}

} // namespace OndrelCore
