/*
 * Finds model files on disk by name or extension and reads single entries from the shapes of a
 * model's inputs and outputs. The lookups query the file system through error codes, so a missing
 * or unreadable folder leads to a fallback answer instead of a file-system exception. The two
 * dimension getters differ only in the set of descriptions they pass to one shared helper.
 */
#include "core/support/ModelUtilities.h"

#include "core/support/ContractError.h"

namespace OndrelCore {

namespace fs = std::filesystem;

namespace {

const char* const packageModelFile = "Data/com.apple.CoreML/model.mlmodel";

bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::optional<std::int64_t>
dimension(const std::map<std::string, ML::MLFeatureDescription>& descriptions,
          const std::string& named, int position) {
    const auto it = descriptions.find(named);
    if (it == descriptions.end() || it->second.type != ML::MLFeatureType::multiArray ||
        !it->second.multiArrayConstraint)
        return std::nullopt;
    const auto& shape = it->second.multiArrayConstraint->shape;
    // A bad position throws, while an absent feature merely gives no value: for a shape of three
    // entries, 0 to 2 pass, and -1 or 3 throws.
    if (position < 0 || static_cast<std::size_t>(position) >= shape.size())
        throw ContractError("Position " + std::to_string(position) + " is outside the shape " +
                            ML::shapeText(shape) + " of \"" + named + "\"");
    return shape[static_cast<std::size_t>(position)];
}

} // namespace

fs::path ModelUtilities::detectModelURL(const fs::path& inFolder, const std::string& named) {
    const auto compiled = inFolder / (named + ".mlmodelc");
    const auto package = inFolder / (named + ".mlpackage") / packageModelFile;
    return existsAt(package) && !existsAt(compiled) ? package : compiled;
}

fs::path ModelUtilities::detectModelURL(const fs::path& inFolder, const std::string& named,
                                        bool recursive) {
    if (!recursive)
        return detectModelURL(inFolder, named);
    const auto target = named + ".mlmodelc";
    const auto direct = inFolder / target;
    if (existsAt(direct))
        return direct;
    std::error_code error;
    fs::recursive_directory_iterator walk(inFolder, error);
    // A failed step ends the walk just as its natural end does, and the direct location is
    // returned. The order of entries is up to the file system, so with several matches below the
    // folder any of them may be the first.
    for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error))
        if (walk->path().filename() == target)
            return walk->path();
    return direct;
}

std::optional<fs::path> ModelUtilities::detectModelURL(const fs::path& inFolder) {
    std::error_code error;
    fs::directory_iterator listing(inFolder, error);
    if (error)
        return std::nullopt;
    std::optional<fs::path> package;
    for (const fs::directory_iterator end; !error && listing != end; listing.increment(error)) {
        const auto& path = listing->path();
        if (path.extension() == ".mlmodelc")
            return path;
        // A package is only remembered, because a compiled model later in the listing still takes
        // precedence: "a.mlpackage" followed by "b.mlmodelc" gives the latter. Whether the model
        // file inside the package exists is not tested.
        if (path.extension() == ".mlpackage" && !package)
            package = path / packageModelFile;
    }
    // If the listing breaks off midway, a package seen before that is still the answer.
    return package;
}

std::optional<std::int64_t>
ModelUtilities::getModelInputDimension(const std::shared_ptr<const ML::MLModel>& model,
                                       const std::string& named, int position) {
    if (!model)
        return std::nullopt;
    return dimension(model->modelDescription().inputDescriptionsByName, named, position);
}

std::optional<std::int64_t>
ModelUtilities::getModelOutputDimension(const std::shared_ptr<const ML::MLModel>& model,
                                        const std::string& named, int position) {
    if (!model)
        return std::nullopt;
    return dimension(model->modelDescription().outputDescriptionsByName, named, position);
}

} // namespace OndrelCore
