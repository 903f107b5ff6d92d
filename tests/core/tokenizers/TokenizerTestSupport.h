// Helpers shared by the tokenizer stage tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/tokenizers/Config.h"
#include "tests/support/TemporaryFolder.h"

namespace OndrelCore::Testing {

using Pieces = std::vector<std::u16string>;

// A configuration value written as JSON.
inline Config config(const char* json) {
    return Config::convertToBinaryDistinctKeys(nlohmann::json::parse(json));
}

// The message of the Error that `build` throws, or "no error"; other errors pass through.
template <typename Error, typename Build>
std::string rejection(Build build) {
    try {
        build();
    } catch (const Error& error) {
        return error.what();
    }
    return "no error";
}

using TestSupport::TemporaryFolder;

} // namespace OndrelCore::Testing
