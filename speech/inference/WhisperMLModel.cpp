/*
 * Holds the model handling shared by the pipeline's components: loading and dropping a model,
 * reading a dimension from its description, and running one prediction. The class goes through
 * setModel and model() for each change and query, while the two free functions work on whatever
 * model the caller passes in.
 */
#include "speech/inference/WhisperMLModel.h"

#include <climits>

#include "core/support/CancellationError.h"
#include "core/support/ContractError.h"
#include "core/support/ModelUtilities.h"
#include "speech/inference/Models.h"
#include "speech/values/LogCategories.h"

namespace Sonalet {

void WhisperMLModel::loadModel(const std::filesystem::path& at, ML::MLComputeUnits computeUnits,
                               bool prewarmMode) {
    ML::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    auto loaded = ML::MLModel::load(at, configuration);
    // Reached only after a successful load. With prewarmMode the fresh model is released when this
    // function returns, and a model held before is cleared as well.
    setModel(prewarmMode ? nullptr : std::move(loaded));
}

void WhisperMLModel::unloadModel() {
    setModel(nullptr);
}

OndrelCore::ModelState WhisperMLModel::modelState() const {
    return model() ? OndrelCore::ModelState::loaded : OndrelCore::ModelState::unloaded;
}

std::optional<int> modelDimension(const std::shared_ptr<const ML::MLModel>& model, FeatureSide side,
                                  const std::string& name, int position) {
    std::optional<std::int64_t> dimension;
    try {
        dimension =
            side == FeatureSide::input
                ? OndrelCore::ModelUtilities::getModelInputDimension(model, name, position)
                : OndrelCore::ModelUtilities::getModelOutputDimension(model, name, position);
    } catch (const OndrelCore::ContractError&) {
        return std::nullopt; // the shape is shorter than the entry asked for
    }
    // The limit is tested before narrowing, so 2147483648 gives none and not a wrapped int.
    if (!dimension || *dimension > INT_MAX)
        return std::nullopt;
    return static_cast<int>(*dimension);
}

ML::MLMultiArray predictStage(const ML::MLModel& model, const ML::MLFeatureProvider& input,
                              const std::string& outputName, std::string_view signpostName,
                              const Platform::Signposter& signposter, std::stop_token stopToken) {
    // Checked before the interval begins, so a cancelled call leaves no interval open.
    OndrelCore::checkCancellation(stopToken);
    const auto interval = LogCategories::beginSignpost(signpostName, signposter);
    std::shared_ptr<ML::MLFeatureProvider> output;
    try {
        output = OndrelCore::asyncPrediction(model, input, ML::MLPredictionOptions{});
    } catch (...) {
        LogCategories::endSignpost(signpostName, interval, signposter);
        throw;
    }
    LogCategories::endSignpost(signpostName, interval, signposter);
    // The interval is already closed here, so a missing output throws without ending it twice.
    return requiredMultiArray(*output, outputName);
}

} // namespace Sonalet
