// Helpers shared by the tests of the tokenizer stages and models.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub/HubApi.h"
#include "core/tokenizers/Config.h"
#include "core/tokenizers/Tokenizer.h"
#include "platform/text/Graphemes.h"
#include "tests/support/TestPaths.h"

namespace StageTestSupport {

inline OndrelCore::Config config(const char* json) {
    return OndrelCore::Config::convertToBinaryDistinctKeys(nlohmann::json::parse(json));
}

// tokenizer.json (or another file) of one of the tokenizer fixtures.
inline OndrelCore::Config fixture(const std::string& folder, const std::string& file) {
    return OndrelCore::HubApi::configuration(std::string(TestPaths::fixturesFolder) +
                                             "/tokenizers/" + folder + "/" + file);
}

// The message of the TokenizerConfigurationError that `build` throws, or "" when none.
template <typename Build>
std::string rejection(Build build) {
    try {
        build();
    } catch (const OndrelCore::TokenizerConfigurationError& error) {
        return error.what();
    }
    return {};
}

using Texts = std::vector<std::u16string>;

} // namespace StageTestSupport
