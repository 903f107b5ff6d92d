// Whole-file writes that no reader ever sees in part: the bytes go to a hidden temporary file
// beside the target, locked while it is written, reach the disk, and only then take the target's
// name; a failed write leaves no temporary file behind, and one a killed process left is removed
// by removeUnfinishedFiles(). Callable from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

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

// An entry as it was checked: `name` in the folder open as `folder`, `status` what was read of
// it (its device and inode tell it from any other) and, when it is a regular file, `file` open on
// it.
struct CheckedEntry {
    int folder = -1;
    std::string name{};
    struct stat status {};
    int file = -1;
};

// Moves the checked entry to the first free name in the folder open as `to`, as writeNewFile()
// names them, never replacing an entry, and gives the name it took. Only that entry moves: what
// took its name since it was checked is put back beside it (under a free name numbered like
// "name (2).wav" when its own is taken again) and the move throws. From another file system a
// copy of the open file, readable by the user alone, takes the name in one step, and the entry
// is removed only while it is still that file. Throws std::system_error; the checked entry is
// then in its folder.
std::string moveCheckedEntry(const CheckedEntry& entry, int to,
                             const std::function<std::string(int)>& name, int maxNames = 1000);

// Moves the regular file of the user's at `source` (never what a link names) as
// moveCheckedEntry() does into `folder`, and gives its new path.
std::filesystem::path moveToNewFile(const std::filesystem::path& source,
                                    const std::filesystem::path& folder,
                                    const std::function<std::string(int)>& name,
                                    int maxNames = 1000);

// Removes from the open folder the hidden files that writes above left when their process ended
// before they were done ("." + target + "." + <UUID> + ".tmp", for each target `ours` accepts):
// regular files of the user's with no other link that no write under way holds, each removed as
// the file that was checked. Gives the names removed; what cannot be removed stays as it is.
std::vector<std::string> removeUnfinishedFiles(int folder,
                                               const std::function<bool(const std::string&)>& ours);

// Moves the file to `target` in one step, replacing what is there; from another file system
// through a copy beside the target. Throws std::system_error; the source is then where it was.
void moveFile(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace Platform
