// Whole-file writes that no reader ever sees in part: the bytes go to a hidden temporary file
// beside the target, reach the disk, and only then take the target's name; a failed write leaves
// no temporary file behind. Callable from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace Platform {

// Puts `bytes` at `path` in one step, replacing what was there. The folder must exist. Throws
// std::system_error; the old file is then untouched.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Puts `bytes` in one step under the first of name(1), name(2), … name(maxNames) inside
// `folder` that names no entry yet, and gives the path. Never replaces an entry, even one that
// another writer creates meanwhile. Throws std::system_error (EEXIST when every name is taken).
std::filesystem::path writeNewFile(const std::filesystem::path& folder,
                                   const std::function<std::string(int)>& name,
                                   std::string_view bytes, int maxNames = 1000);

// Moves the file to the first free name in `folder` as writeNewFile() names it, never replacing an
// entry; from another file system, through a copy that takes the name in one step. Throws
// std::system_error; the source is then where it was.
std::filesystem::path moveToNewFile(const std::filesystem::path& source,
                                    const std::filesystem::path& folder,
                                    const std::function<std::string(int)>& name,
                                    int maxNames = 1000);

// Moves the file to `target` in one step, replacing what is there; from another file system
// through a copy beside the target. Throws std::system_error; the source is then where it was.
void moveFile(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace Platform
