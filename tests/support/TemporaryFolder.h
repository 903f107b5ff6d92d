// A folder of the test's own under the system's temporary folder, removed with everything in it
// when the object goes, and the reads of files and folders the tests share. Used from one thread
// at a time.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace TestSupport {

class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside the folder.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Writes the bytes into the file `name` inside the folder and gives its path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
std::string contents(const std::filesystem::path& file);
// The names in the folder.
std::set<std::string> entries(const std::filesystem::path& folder);

} // namespace TestSupport
