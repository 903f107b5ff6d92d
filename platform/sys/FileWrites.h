// Whole-file writes that no reader ever sees in part: the bytes go to a hidden temporary file
// beside the target, locked while it is written, reach the disk, and only then take the target's
// name; a failed write leaves no temporary file behind, and one a killed process left is taken
// by removeUnfinishedFiles(). Callable from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace Platform {

// Puts `bytes` at `path` in one step, replacing what was there; a regular file replaced keeps its
// permissions, a new one is made 0666 less the umask. The folder must exist. Throws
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
// is removed only while it is still that file, and only once the copy is on the disk under its
// name (file and folder synced); the entry is held aside meanwhile under a hidden name that
// keeps its ending. Throws std::system_error; the checked entry is then in its folder.
std::string moveCheckedEntry(const CheckedEntry& entry, int to,
                             const std::function<std::string(int)>& name, int maxNames = 1000);

// Moves the regular file of the user's at `source` (never what a link names) as
// moveCheckedEntry() does into `folder`, and gives its new path.
std::filesystem::path moveToNewFile(const std::filesystem::path& source,
                                    const std::filesystem::path& folder,
                                    const std::function<std::string(int)>& name,
                                    int maxNames = 1000);

// What removeUnfinishedFiles() did: the hidden names it removed, and the names it published
// others under.
struct UnfinishedFiles {
    std::vector<std::string> removed{};
    std::vector<std::string> published{};
};

// Takes from the open folder the hidden files that writes above left when their process ended
// before they were done ("." + target + "." + <UUID> + ".tmp", for each target `ours` accepts):
// regular files of the user's with no other link that no write under way holds, each taken as
// the file that was checked. None is removed that may hold the only copy of what it holds: one
// that `whole` (given the file, open to read) finds whole is published, as its write was about
// to, under its target's name or the first free one numbered like "name (2).wav", unless it is
// the copy of a move from the open folder `sources` (-1 for none) whose source that folder still
// holds aside. Every other one is removed: its source is still there, since a move removes its
// source only once the copy is on the disk under its name. What cannot be taken stays as it is.
UnfinishedFiles removeUnfinishedFiles(int folder,
                                      const std::function<bool(const std::string&)>& ours,
                                      const std::function<bool(int file)>& whole = {},
                                      int sources = -1);

// Moves the file to `target` in one step, replacing what is there; from another file system
// through a copy beside the target, the source removed once the copy is on the disk under its
// name. Throws std::system_error; the source is then where it was.
void moveFile(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace Platform
