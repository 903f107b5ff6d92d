// Runs the Whisper networks of a model folder on the reference inputs in a process of its own,
// so that the runtime chooses its kernel path afresh from SAYLOFT_ML_KERNELS, and writes their
// outputs to a file. Prints the kernel path it ran on.
// Usage: tests_platform_ml_probe <model folder> <cpuOnly|all> <output file>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/ml/KernelPath.h"
#include "tests/platform/ml/WhisperDecode.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <model folder> <cpuOnly|all> <output file>\n", argv[0]);
        return 2;
    }
    try {
        ML::MLModelConfiguration configuration;
        configuration.computeUnits = std::string(argv[2]) == "cpuOnly" ? ML::MLComputeUnits::cpuOnly
                                                                       : ML::MLComputeUnits::all;
        WhisperTest::writeRun(WhisperTest::runOnReferenceInputs(argv[1], configuration), argv[3]);
        std::printf("%s\n", ML::kernelPathName(ML::kernelPath()).c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
