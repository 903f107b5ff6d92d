/*
 * Turns a model folder into a running network and guards each prediction on both sides. Loading
 * goes from the manifest to the architecture it names, then to the weights, and hands all of it to
 * that architecture's factory. Both forms of prediction meet in run(), which checks the inputs
 * against the description, calls the network and checks what comes back. The stateful form also
 * passes the arrays of a state that makeState() tied to this very model object.
 */
#include "platform/ml/MLModel.h"

#include <algorithm>

#include "platform/ml/MLModelError.h"

namespace ML {

namespace {

[[noreturn]] void failToLoad(const std::filesystem::path& folder, const std::string& reason) {
    throw MLModelError(MLModelError::Code::io,
                       "Cannot load the model " + folder.string() + ": " + reason);
}

// An empty text means the array fits. The shape must be equal entry by entry, so [1, 80] does not
// pass for [80], though both hold 80 elements.
std::string mismatch(const MLMultiArray& array, const MLMultiArrayConstraint& constraint) {
    if (array.dataType() == constraint.dataType && array.shape() == constraint.shape)
        return {};
    return "is a " + std::string(dataTypeName(array.dataType())) + " array of shape " +
           shapeText(array.shape()) + " where the model takes " +
           std::string(dataTypeName(constraint.dataType)) + " of shape " +
           shapeText(constraint.shape);
}

} // namespace

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& contentsOf,
                                       const MLModelConfiguration& configuration) {
    // With an error code the filesystem checks do not throw: a folder that cannot be examined
    // counts as absent and ends in an MLModelError like the other failures. The code itself is not
    // read.
    std::error_code error;
    if (!std::filesystem::is_directory(contentsOf, error))
        failToLoad(contentsOf, "there is no compiled model folder there");
    const auto manifestFile = contentsOf / "model.json";
    if (!std::filesystem::exists(manifestFile, error))
        failToLoad(contentsOf, "the folder has no model.json");
    const auto manifest = ModelManifest::read(manifestFile);
    // Looked up before the weights are touched, so an unknown architecture is reported even when
    // the weights file is absent too.
    const auto factory = ArchitectureRegistry::shared().find(manifest.architecture);
    if (!factory) {
        std::string known;
        for (const auto& name : ArchitectureRegistry::shared().names())
            known += (known.empty() ? "" : ", ") + name;
        failToLoad(contentsOf, "its architecture \"" + manifest.architecture +
                                   "\" is not one this runtime runs (" +
                                   (known.empty() ? "none is registered" : "known: " + known) +
                                   ")");
    }
    const auto weightsFile = contentsOf / "weights.safetensors";
    if (!std::filesystem::exists(weightsFile, error))
        failToLoad(contentsOf, "the folder has no weights.safetensors");
    // The network is complete before the model object exists, so an exception from the factory or
    // from opening the weights leaves no half-made model behind.
    auto network = (*factory)(manifest, SafetensorsFile::open(weightsFile), configuration);
    return std::make_shared<MLModel>(manifest.modelDescription(), std::move(network),
                                     configuration);
}

MLModel::MLModel(MLModelDescription modelDescription, std::shared_ptr<const Architecture> network,
                 MLModelConfiguration configuration)
    : description_(std::move(modelDescription)), network_(std::move(network)),
      configuration_(configuration) {}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from,
                                                       const MLPredictionOptions&) const {
    // No state goes in here, even for a model whose makeState() would give one.
    return run(from, nullptr);
}

std::unique_ptr<MLState> MLModel::makeState() const {
    auto arrays = network_->makeState();
    if (!arrays)
        throw MLModelError(MLModelError::Code::generic, "The model keeps no state");
    // The state carries this model's address, which the stateful prediction compares.
    return std::unique_ptr<MLState>(new MLState(this, std::move(*arrays)));
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from,
                                                       MLState& state,
                                                       const MLPredictionOptions&) const {
    // Compared by address: a state from a second model loaded from the same folder is refused as
    // well, before the network can touch its arrays.
    if (state.owner_ != this)
        throw MLModelError(MLModelError::Code::generic, "The state was made by another model");
    // The network gets a pointer to the state's own arrays, not to a copy, so what it changes
    // there is what the next prediction with this state starts from.
    return run(from, &state.arrays_);
}

// The description drives both loops: a provider's feature that it does not list is left out
// unnoticed, and so is an output it does not list. A null state means a stateless run.
std::shared_ptr<MLFeatureProvider> MLModel::run(const MLFeatureProvider& from,
                                                Architecture::Features* state) const {
    Architecture::Features inputs;
    for (const auto& [name, description] : description_.inputDescriptionsByName) {
        const auto value = from.featureValue(name);
        // Throws on each call, so the lines after a failed check are not reached; the use of value
        // below depends on that.
        const auto fail = [&](const std::string& reason) {
            throw MLModelError(MLModelError::Code::featureType, "Input \"" + name + "\" " + reason);
        };
        if (!value)
            fail("is required but was not given");
        if (description.type != MLFeatureType::multiArray)
            fail("is not a multi-array, which is all this runtime passes");
        const auto& array = value->multiArrayValue();
        // Without a constraint an array of whatever shape and element type goes through, and
        // checking it is left to the network.
        if (description.multiArrayConstraint)
            if (const auto reason = mismatch(array, *description.multiArrayConstraint);
                !reason.empty())
                fail(reason);
        inputs.emplace(name, array);
    }

    auto outputs = network_->predict(inputs, state);
    std::map<std::string, MLFeatureValue> features;
    for (const auto& [name, description] : description_.outputDescriptionsByName) {
        const auto it = outputs.find(name);
        // A missing output sets the reason first, which keeps the next check from reading through
        // the end iterator.
        std::string reason = it == outputs.end() ? "was not produced" : "";
        if (reason.empty() && description.multiArrayConstraint)
            reason = mismatch(it->second, *description.multiArrayConstraint);
        // Reported as generic, not featureType, because the caller's features have already passed
        // their checks.
        if (!reason.empty())
            throw MLModelError(MLModelError::Code::generic,
                               "The network broke its contract: output \"" + name + "\" " + reason);
        features.emplace(name, it->second);
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

} // namespace ML
