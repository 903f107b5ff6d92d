// The core library's error type: a case and its message. what() is the message and never logs.
// Immutable value: may cross threads freely.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace OndrelCore {

class OndrelCoreError : public std::exception {
public:
    enum class Case { invalidConfiguration };

    static OndrelCoreError invalidConfiguration(std::string message) {
        return {Case::invalidConfiguration, std::move(message)};
    }

    Case errorCase() const { return case_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    OndrelCoreError(Case errorCase, std::string message)
        : case_(errorCase), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

} // namespace OndrelCore
