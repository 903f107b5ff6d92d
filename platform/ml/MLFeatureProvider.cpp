/*
 * Answers from the provider's dictionary: the names are gathered into a new set on each call, and
 * a name without an entry gives an empty optional, not an error.
 */
#include "platform/ml/MLFeatureProvider.h"

namespace ML {

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : dictionary_)
        names.insert(entry.first);
    return names;
}

std::optional<MLFeatureValue>
MLDictionaryFeatureProvider::featureValue(const std::string& featureName) const {
    const auto it = dictionary_.find(featureName);
    if (it == dictionary_.end())
        return std::nullopt;
    return it->second;
}

} // namespace ML
