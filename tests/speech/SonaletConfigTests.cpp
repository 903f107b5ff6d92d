/*
 * Pins down the default values of SonaletConfig and ModelComputeOptions, so that a changed default
 * shows up here.
 */
#include "speech/SonaletConfig.h"

#include <gtest/gtest.h>

using ML::MLComputeUnits;
using OndrelCore::Logging;
using Sonalet::ModelComputeOptions;
using Sonalet::SonaletConfig;

TEST(SonaletConfig, NothingIsGivenUnlessSet) {
    const SonaletConfig config;
    // Each group is checked as one condition, so a failure tells only that something in the group
    // is set.
    EXPECT_FALSE(config.model || config.downloadBase || config.modelRepo || config.modelToken ||
                 config.modelEndpoint || config.modelFolder || config.tokenizerFolder);
    EXPECT_FALSE(config.computeOptions || config.audioInputConfig || config.logitsFilters);
    EXPECT_FALSE(config.audioProcessor || config.featureExtractor || config.audioEncoder ||
                 config.textDecoder || config.segmentSeeker || config.voiceActivityDetector);
    // Unset is not the same as false for load: a facade given a model folder loads its models when
    // load is left out, but not when it is false.
    EXPECT_FALSE(config.prewarm || config.load);
    EXPECT_TRUE(config.verbose);
    EXPECT_EQ(config.logLevel, Logging::LogLevel::info);
    EXPECT_TRUE(config.download);
    EXPECT_FALSE(config.useBackgroundDownloadSession);
}

TEST(ModelComputeOptions, EncoderRunsOnTheNeuralEngineUnlessGiven) {
    // The order is spectrogram, encoder, decoder.
    EXPECT_EQ(ModelComputeOptions{},
              (ModelComputeOptions{MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndNeuralEngine,
                                   MLComputeUnits::cpuAndNeuralEngine}));
    // The encoder is left out of the initialiser on purpose, so its default must survive while its
    // neighbours are set.
    const ModelComputeOptions cpu{.melCompute = MLComputeUnits::cpuOnly,
                                  .textDecoderCompute = MLComputeUnits::all};
    EXPECT_EQ(cpu.audioEncoderCompute, MLComputeUnits::cpuAndNeuralEngine);
}
