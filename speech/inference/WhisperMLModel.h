// The model-backed components of the speech pipeline (feature extractor, audio encoder, text
// decoder): each holds at most one loaded model, which the facade loads, prewarms and unloads.
// Every member may be called from any thread: the model is swapped under a lock, and a
// prediction keeps the model it read at its start until it ends.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/support/ConcurrencyUtilities.h"
#include "core/support/MLModelExtensions.h"
#include "core/support/ModelState.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/sys/Signposts.h"

namespace Sonalet {

class WhisperMLModel : public OndrelCore::MLModelLoading {
public:
    using OndrelCore::MLModelLoading::loadModel;

    virtual std::shared_ptr<const ML::MLModel> model() const { return model_.get(); }
    virtual void setModel(std::shared_ptr<const ML::MLModel> model) {
        model_.set(std::move(model));
    }

    // Loads the compiled model with those compute units and keeps it, or, with prewarmMode,
    // releases it at once and keeps no model. A failed load throws the runtime's error and
    // keeps the model held before.
    void loadModel(const std::filesystem::path& at, ML::MLComputeUnits computeUnits,
                   bool prewarmMode) override;
    void unloadModel() override;

    // Loaded while a model is held, unloaded otherwise.
    OndrelCore::ModelState modelState() const;

private:
    OndrelCore::PropertyLock<std::shared_ptr<const ML::MLModel>> model_;
};

enum class FeatureSide { input, output };

// Entry `position` of the shape of the model's named multi-array feature, read from the model's
// description. None without a model, for a missing feature, one that is not a multi-array or
// has no constraint, and for an entry the shape does not have (a damaged model).
std::optional<int> modelDimension(const std::shared_ptr<const ML::MLModel>& model, FeatureSide side,
                                  const std::string& name, int position);

// One prediction of a pipeline stage: a stopped token throws CancellationError before anything
// else; otherwise the prediction runs inside a signpost interval of that name, closed also when
// the prediction throws, and the result's multi-array output of that name is given
// (WhisperError when the model gave none).
ML::MLMultiArray predictStage(const ML::MLModel& model, const ML::MLFeatureProvider& input,
                              const std::string& outputName, std::string_view signpostName,
                              const Platform::Signposter& signposter, std::stop_token stopToken);

} // namespace Sonalet
