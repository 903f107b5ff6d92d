// The state a stateful model keeps between predictions: named arrays made by the model and
// updated by each prediction that is given this state. Belongs to one sequence of predictions
// at a time; not synchronised.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "platform/ml/MLModelError.h"
#include "platform/ml/MLMultiArray.h"

namespace ML {

class MLModel;

class MLState {
public:
    // Calls body(MLMultiArray&) with the state array of that name; MLModelError when there is
    // none.
    template <typename Body>
    decltype(auto) withMultiArray(const std::string& stateName, Body&& body) {
        const auto it = arrays_.find(stateName);
        if (it == arrays_.end())
            throw MLModelError(MLModelError::Code::featureType,
                               "The model has no state named \"" + stateName + "\"");
        return std::forward<Body>(body)(it->second);
    }

private:
    friend class MLModel;
    MLState(const MLModel* owner, std::map<std::string, MLMultiArray> arrays)
        : owner_(owner), arrays_(std::move(arrays)) {}

    const MLModel* owner_;
    std::map<std::string, MLMultiArray> arrays_;
};

} // namespace ML
