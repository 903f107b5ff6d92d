// How a model is loaded and how a prediction runs. The runtime computes on the processor
// whatever the compute units say; all and cpuAndNeuralEngine also let it form products from
// bfloat16 operands where the processor has them (see KernelPath.h). Plain values.
#pragma once

namespace ML {

// Other raw values than the four named ones may occur (they read as unknown where named).
enum class MLComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
};

struct MLPredictionOptions {};

} // namespace ML
