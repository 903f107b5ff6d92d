#include "speech/ModelUtilities.h"

#include <algorithm>
#include <set>

#include "core/support/FoundationExtensions.h"
#include "speech/values/Constants.h"
#include "speech/values/ModelVariant.h"

namespace Sonalet {
namespace {

// What a folder name must contain to count as a model of the variant: a folder ending in the
// variant's name, or for the large variants the name anywhere.
std::string filterPattern(ModelVariant variant) {
    const std::string name(description(variant));
    return name.find("large") == std::string::npos ? name + "/" : name;
}

// The position of the first variant name the folder name contains; past every variant when it
// contains none.
std::size_t sortRank(const std::string& name) {
    const auto first =
        std::find_if(allModelVariants.begin(), allModelVariants.end(), [&](ModelVariant variant) {
            return name.find(description(variant)) != std::string::npos;
        });
    return static_cast<std::size_t>(first - allModelVariants.begin());
}

} // namespace

ModelSupport ModelUtilities::modelSupport(std::string_view deviceIdentifier,
                                          const std::optional<ModelSupportConfig>& config) {
    const ModelSupportConfig& chosen = config ? *config : Constants::fallbackModelSupportConfig();
    return chosen.modelSupport(deviceIdentifier);
}

std::vector<std::string>
ModelUtilities::formatModelFiles(const std::vector<std::string>& modelFiles) {
    std::vector<std::string> filters;
    for (const ModelVariant variant : allModelVariants)
        filters.push_back(filterPattern(variant));

    std::set<std::string> folders;
    for (const std::string& file : modelFiles) {
        const std::string folder = file.substr(0, file.find('/')) + "/";
        const bool kept =
            std::any_of(filters.begin(), filters.end(), [&](const std::string& filter) {
                return folder.find(filter) != std::string::npos;
            });
        if (kept)
            folders.insert(OndrelCore::trimmingFromEnd(folder, "/", 1));
    }

    std::vector<std::string> names(folders.begin(), folders.end());
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return sortRank(a) < sortRank(b);
    });
    return names;
}

} // namespace Sonalet
