// The named features handed to a prediction and given back by it: the interface, and the
// provider that holds them in a dictionary. A dictionary provider is immutable once made and
// may be read from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/ml/MLFeatureValue.h"

namespace ML {

class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;

    virtual std::set<std::string> featureNames() const = 0;
    // The feature of that name; none for a name the provider does not carry.
    virtual std::optional<MLFeatureValue> featureValue(const std::string& featureName) const = 0;
};

class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
        : dictionary_(std::move(dictionary)) {}

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& featureName) const override;

private:
    std::map<std::string, MLFeatureValue> dictionary_;
};

} // namespace ML
