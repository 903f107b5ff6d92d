// Helpers shared by the tokenizer stage tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/tokenizers/Config.h"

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

// A folder of its own under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tokenizers-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // The file's path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
        return path_ / name;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace OndrelCore::Testing
