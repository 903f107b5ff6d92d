// Operations on model files: finding the compiled model of a given name in a folder, and reading
// the dimensions of a loaded model's inputs and outputs. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/ml/MLModel.h"

namespace OndrelCore {

struct ModelUtilities {
    // "<name>.mlmodelc" in the folder, or the model file of an uncompiled package
    // "<name>.mlpackage/Data/com.apple.CoreML/model.mlmodel" when only that exists. Only tests
    // existence: the compiled location is the answer also when neither exists.
    static std::filesystem::path detectModelURL(const std::filesystem::path& inFolder,
                                                const std::string& named);
    // With recursive, "<name>.mlmodelc" directly in the folder, else the first entry of that
    // name anywhere below it, else the direct location although nothing is there.
    static std::filesystem::path detectModelURL(const std::filesystem::path& inFolder,
                                                const std::string& named, bool recursive);
    // The first compiled model directly in the folder, else the model file of the first package;
    // none when there is neither or the folder cannot be listed.
    static std::optional<std::filesystem::path>
    detectModelURL(const std::filesystem::path& inFolder);

    // Entry `position` of the shape of the named multi-array input (output). None when there is
    // no model, no feature of that name, the feature is not a multi-array or has no constraint.
    // ContractError for a position outside the shape.
    static std::optional<std::int64_t>
    getModelInputDimension(const std::shared_ptr<const ML::MLModel>& model,
                           const std::string& named, int position);
    static std::optional<std::int64_t>
    getModelOutputDimension(const std::shared_ptr<const ML::MLModel>& model,
                            const std::string& named, int position);
};

} // namespace OndrelCore
