// The inference runtime's one error type: a model that cannot be loaded, a prediction whose
// features do not match the model, an array that cannot be made. what() is the message.
// Immutable value: may cross threads freely.
#pragma once

#include <stdexcept>
#include <string>

namespace ML {

class MLModelError : public std::runtime_error {
public:
    enum class Code { generic = 0, featureType = 1, io = 3, parameters = 7 };

    MLModelError(Code code, const std::string& message)
        : std::runtime_error(message), code_(code) {}

    Code code() const { return code_; }

private:
    Code code_;
};

} // namespace ML
