/*
 * Runs a small generated model through the prediction helpers, with and without state, and checks
 * the compute unit names and the loading shorthand. The model's expected output is computed
 * separately by the same affine object that wrote it to the temporary folder.
 */
#include "core/support/MLModelExtensions.h"

#include <gtest/gtest.h>

#include "platform/ml/MLShapedArray.h"
#include "tests/platform/ml/RuntimeTestSupport.h"

using namespace OndrelCore;
using ML::MLComputeUnits;

TEST(MLModelExtensions, PredictionsGiveOutputsAndPassErrorsOn) {
    RuntimeTest::TemporaryFolder folder;
    const auto affine = RuntimeTest::AffineModel::make(2, 2, 11);
    const auto model = ML::MLModel::load(affine.write(folder.path()));
    const ML::MLDictionaryFeatureProvider input(
        {{"x", ML::MLMultiArray(ML::MLShapedArray<float>({1, 2}, {2}))}});
    const auto output = asyncPrediction(*model, input, ML::MLPredictionOptions{});
    EXPECT_EQ(ML::MLShapedArray<float>(output->featureValue("y")->multiArrayValue()).scalars(),
              affine.apply({1, 2}));

    auto state = model->makeState();
    asyncPrediction(*model, input, *state, ML::MLPredictionOptions{});
    // A fresh state has seen one prediction, so its total equals that prediction's output. This
    // shows the call used the state it was given.
    state->withMultiArray("total", [&](ML::MLMultiArray& total) {
        EXPECT_EQ(static_cast<double>(total[1]), affine.apply({1, 2})[1]);
    });

    // The model needs "x", so an empty input makes both forms fail, and the model's own error type
    // must come through unchanged.
    const ML::MLDictionaryFeatureProvider empty({});
    EXPECT_THROW(asyncPrediction(*model, empty, ML::MLPredictionOptions{}), ML::MLModelError);
    EXPECT_THROW(asyncPrediction(*model, empty, *state, ML::MLPredictionOptions{}),
                 ML::MLModelError);
}

TEST(MLModelExtensions, ComputeUnitNames) {
    const struct {
        int raw;
        std::string description;
        std::string displayName;
    } cases[] = {
        {0, "cpuOnly", "CPU"},     {1, "cpuAndGPU", "GPU"},
        {2, "all", "All"},         {3, "cpuAndNeuralEngine", "Neural Engine"},
        {7, "unknown", "Unknown"},
    };
    // 7 is no named unit; it must reach the fallback texts.
    for (const auto& c : cases) {
        EXPECT_EQ(description(static_cast<MLComputeUnits>(c.raw)), c.description);
        EXPECT_EQ(displayName(static_cast<MLComputeUnits>(c.raw)), c.displayName);
    }
}

TEST(MLModelExtensions, LoadingWithoutPrewarmMode) {
    // The override below hides the base class overloads of the same name. The using line brings
    // back the two-argument form, which forwards to the override with prewarmMode false.
    struct Loader : MLModelLoading {
        using MLModelLoading::loadModel;
        void loadModel(const std::filesystem::path& at, MLComputeUnits computeUnits,
                       bool prewarmMode) override {
            // Throwing before the call is recorded lets the last check show that the shorthand
            // passes errors on.
            if (at.empty())
                throw std::runtime_error("no location");
            calls.push_back({at, computeUnits, prewarmMode});
        }
        void unloadModel() override {}
        std::vector<std::tuple<std::filesystem::path, MLComputeUnits, bool>> calls;
    } loader;
    loader.loadModel("/models/TextDecoder.mlmodelc", MLComputeUnits::cpuAndNeuralEngine);
    ASSERT_EQ(loader.calls.size(), 1u);
    EXPECT_EQ(loader.calls[0],
              std::make_tuple(std::filesystem::path("/models/TextDecoder.mlmodelc"),
                              MLComputeUnits::cpuAndNeuralEngine, false));
    EXPECT_THROW(loader.loadModel("", MLComputeUnits::all), std::runtime_error);
}
