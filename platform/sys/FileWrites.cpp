#include "platform/sys/FileWrites.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "platform/sys/FileDescriptor.h"
#include "platform/sys/FileSystemCalls.h"
#include "platform/sys/UUID.h"

namespace Platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwError(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Writes all the bytes; false, with errno, when it cannot.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Copies the open file from its start, a piece at a time, and its times, as a move keeps them;
// false, with errno, when the bytes cannot be copied.
bool copyFile(int from, int to) {
    char piece[1 << 16];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(from, piece, sizeof piece, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (!writeAll(to, std::string_view(piece, static_cast<std::size_t>(got))))
            return false;
        offset += got;
    }
    // Only a file system that keeps no times refuses them; the copy is whole all the same.
    struct stat status {};
    if (::fstat(from, &status) == 0) {
        const timespec times[2] = {status.st_atim, status.st_mtim};
        ::futimens(to, times);
    }
    return true;
}

bool isSameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the entry `name` of the open folder is the file `checked` was read from.
bool isStill(int folder, const std::string& name, const struct stat& checked) {
    struct stat now {};
    return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           isSameFile(now, checked);
}

constexpr std::string_view temporaryEnding = ".tmp";
constexpr std::size_t uuidLength = 36;

// The hidden name a file that is to become `target` is written under, beside it:
// "." + target + "." + <UUID> + ".tmp".
std::string temporaryName(const std::string& target,
                          const std::string& uuid = UUID::make().uuidString()) {
    return "." + target + "." + uuid + std::string(temporaryEnding);
}

// The name a move gives the entry `name` while its copy, of that UUID, is made in another folder:
// "." + <UUID> + "." + name, of the same ending as the entry, so that a start that finds the
// move cut short finds the entry among its kind.
std::string heldName(const std::string& uuid, const std::string& name) {
    return "." + uuid + "." + name;
}

// A name temporaryName() gives, taken apart.
struct TemporaryName {
    std::string target{};
    std::string uuid{};
};

// The parts of a name temporaryName() gives; none for any other name.
std::optional<TemporaryName> temporaryParts(const std::string& name) {
    if (name.size() < 3 + uuidLength + temporaryEnding.size() || name.front() != '.' ||
        !name.ends_with(temporaryEnding))
        return std::nullopt;
    const std::size_t uuid = name.size() - temporaryEnding.size() - uuidLength;
    if (name[uuid - 1] != '.')
        return std::nullopt;
    for (std::size_t i = 0; i < uuidLength; ++i) {
        const char c = name[uuid + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return std::nullopt;
    }
    return TemporaryName{name.substr(1, uuid - 2), name.substr(uuid, uuidLength)};
}

// Brings the open folder's entries to the disk. A file system that syncs no folders (it refuses
// with EINVAL or the like) counts as done.
bool syncFolder(int folder) {
    return fileSystemCalls().fsync(folder) == 0 || errno == EINVAL || errno == EROFS ||
           errno == ENOTSUP;
}

// The same for a folder by its path ("" for the current one).
bool syncFolder(const fs::path& folder) {
    const FileDescriptor opened(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return opened && syncFolder(opened.get());
}

// A folder by its descriptor, or by its path (AT_FDCWD), and the path that names it in messages.
struct Folder {
    int fd = AT_FDCWD;
    fs::path shown{};

    // What names the entry for the system calls: the name itself in an open folder.
    std::string at(const std::string& name) const {
        return fd == AT_FDCWD ? (shown / name).string() : name;
    }
    std::string show(const std::string& name) const { return (shown / name).string(); }
};

// A synced file beside the target, removed when the object goes unless it was published. It is
// locked while it is open, from before it holds a byte until the object goes: a start that removes
// what killed writers left (removeUnfinishedFiles) leaves it alone.
class TemporaryFile {
public:
    // Made by `fill`, which writes to the descriptor and tells whether it could (errno when not),
    // under the given UUID or, when none is given, a new one.
    TemporaryFile(Folder folder, const std::string& targetName,
                  const std::function<bool(int fd)>& fill, mode_t mode = 0666,
                  const std::string& uuid = {})
        : folder_(std::move(folder)) {
        create(targetName, mode, uuid);
        if (!fill(file_.get()) || fileSystemCalls().fsync(file_.get()) != 0) {
            const int error = errno;
            fileSystemCalls().unlinkat(folder_.fd, folder_.at(name_).c_str(), 0);
            throwError(error, "Could not write " + folder_.show(name_));
        }
    }
    ~TemporaryFile() {
        if (!published_)
            fileSystemCalls().unlinkat(folder_.fd, folder_.at(name_).c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Gives the file the target's name, replacing what is there.
    void replace(const std::string& target) {
        if (fileSystemCalls().renameat(folder_.fd, folder_.at(name_).c_str(), folder_.fd,
                                       folder_.at(target).c_str()) != 0)
            throwError(errno,
                       "Could not move " + folder_.show(name_) + " to " + folder_.show(target));
        published_ = true;
    }

    // Gives the file the target's name when no entry has it; false when one has.
    bool publishIfFree(const std::string& target) {
        const std::string from = folder_.at(name_), to = folder_.at(target);
        if (fileSystemCalls().renameat2(folder_.fd, from.c_str(), folder_.fd, to.c_str(),
                                        RENAME_NOREPLACE) == 0)
            return published_ = true;
        if (errno == EEXIST)
            return false;
        if (errno != EINVAL && errno != ENOSYS)
            throwError(errno,
                       "Could not move " + folder_.show(name_) + " to " + folder_.show(target));
        // A file system that cannot rename without replacing still makes a link only where no
        // entry is; the temporary name then goes.
        if (fileSystemCalls().linkat(folder_.fd, from.c_str(), folder_.fd, to.c_str(), 0) == 0) {
            fileSystemCalls().unlinkat(folder_.fd, from.c_str(), 0);
            return published_ = true;
        }
        if (errno == EEXIST)
            return false;
        throwError(errno, "Could not move " + folder_.show(name_) + " to " + folder_.show(target));
    }

    // Publishes under the first free name; throws when every one is taken.
    std::string publishUnderFreeName(const std::function<std::string(int)>& name, int maxNames) {
        for (int attempt = 1; attempt <= maxNames; ++attempt)
            if (const std::string target = name(attempt); publishIfFree(target))
                return target;
        throwError(EEXIST,
                   "Every name for " + name(1) + " in " + folder_.shown.string() + " is taken");
    }

private:
    // Creates the file under a hidden name of its own and locks it. A remover that locked it
    // first took it away before letting go: it is made again then, under a new UUID unless one
    // was given.
    void create(const std::string& targetName, mode_t mode, const std::string& uuid) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = uuid.empty() ? temporaryName(targetName) : temporaryName(targetName, uuid);
            file_ = FileDescriptor(::openat(folder_.fd, folder_.at(name_).c_str(),
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                            mode));
            if (!file_)
                throwError(errno, "Could not create " + folder_.show(name_));
            // A file system without locks gets none; no remover takes an unlocked file there.
            while (::flock(file_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
            struct stat status {};
            if (::fstat(file_.get(), &status) == 0 &&
                isStill(folder_.fd, folder_.at(name_), status))
                return;
        }
        throwError(ESTALE, "Could not create " + folder_.show(name_));
    }

    const Folder folder_;
    std::string name_{};
    FileDescriptor file_{};
    bool published_ = false;
};

// "name (n).ext" for the nth name of `name`, the name itself first.
std::string numbered(const std::string& name, int attempt) {
    if (attempt == 1)
        return name;
    const auto dot = name.rfind('.');
    const auto stemEnd = dot == std::string::npos || dot == 0 ? name.size() : dot;
    return name.substr(0, stemEnd) + " (" + std::to_string(attempt) + ")" + name.substr(stemEnd);
}

// Moves the entry `name` of `from`, which is not the one that was checked, into `to` under
// `oldName` or, when that is taken, a free name numbered beside it.
void putBack(int from, const std::string& name, int to, const std::string& oldName) {
    for (int attempt = 1; attempt <= 1000; ++attempt)
        if (fileSystemCalls().renameat2(from, name.c_str(), to, numbered(oldName, attempt).c_str(),
                                        RENAME_NOREPLACE) == 0 ||
            errno != EEXIST)
            return;
}

[[noreturn]] void throwChanged(const CheckedEntry& entry) {
    throwError(ESTALE, entry.name + " changed while it was moved");
}

// Gives the checked entry the hidden name, one of its own, so that it is removed, or put back, as
// the file that was checked; whatever else took its place is put back, and this throws.
std::string holdAside(const CheckedEntry& entry, const std::string& hidden) {
    if (fileSystemCalls().renameat2(entry.folder, entry.name.c_str(), entry.folder, hidden.c_str(),
                                    RENAME_NOREPLACE) != 0)
        throwError(errno, "Could not move " + entry.name);
    if (!isStill(entry.folder, hidden, entry.status)) {
        putBack(entry.folder, hidden, entry.folder, entry.name);
        throwChanged(entry);
    }
    return hidden;
}

} // namespace

void writeFileAtomically(const fs::path& path, std::string_view bytes) {
    if (!path.has_filename())
        throwError(EISDIR, "Could not write " + path.string());
    // A regular file replaced keeps its permissions: the new one is made with no more than those
    // (the umask may take some away) and then given them exactly, where the file system can.
    struct stat replaced {};
    const bool keeps = ::lstat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    const mode_t mode = keeps ? replaced.st_mode & 0777 : 0666;
    TemporaryFile file(
        {.shown = path.parent_path()}, path.filename().string(),
        [bytes, keeps, mode](int fd) {
            if (keeps)
                ::fchmod(fd, mode);
            return writeAll(fd, bytes);
        },
        mode);
    file.replace(path.filename().string());
}

fs::path writeNewFile(const fs::path& folder, const std::function<std::string(int)>& name,
                      std::string_view bytes, int maxNames) {
    TemporaryFile file({.shown = folder}, name(1), [bytes](int fd) { return writeAll(fd, bytes); });
    return folder / file.publishUnderFreeName(name, maxNames);
}

std::string moveCheckedEntry(const CheckedEntry& entry, int to,
                             const std::function<std::string(int)>& name, int maxNames) {
    for (int attempt = 1; attempt <= maxNames; ++attempt) {
        const std::string target = name(attempt);
        if (fileSystemCalls().renameat2(entry.folder, entry.name.c_str(), to, target.c_str(),
                                        RENAME_NOREPLACE) == 0) {
            if (isStill(to, target, entry.status))
                return target;
            putBack(to, target, entry.folder, entry.name);
            throwChanged(entry);
        }
        if (errno == EEXIST)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS)
            throwError(errno, "Could not move " + entry.name + " to " + target);
        if (entry.file < 0)
            throwError(errno, "Could not move " + entry.name + " to " + target);
        // Held aside under the UUID its copy is made under before the copy begins: while the
        // copy is hidden, its source is known to be there (see removeUnfinishedFiles()).
        const std::string uuid = UUID::make().uuidString();
        const std::string held = holdAside(entry, heldName(uuid, entry.name));
        try {
            TemporaryFile copy(
                {.fd = to}, name(1), [&](int fd) { return copyFile(entry.file, fd); }, 0600, uuid);
            const std::string published = copy.publishUnderFreeName(name, maxNames);
            // The copy, on the disk already, is there under its name before the source goes, so
            // that no power cut leaves it hidden and alone; when that cannot be made sure of, the
            // source stays held aside, for the next start to recover.
            if (syncFolder(to) && fileSystemCalls().unlinkat(entry.folder, held.c_str(), 0) == 0)
                syncFolder(entry.folder);
            return published;
        } catch (const std::system_error&) {
            putBack(entry.folder, held, entry.folder, entry.name);
            throw;
        }
    }
    throwError(EEXIST, "Every name for " + name(1) + " is taken");
}

fs::path moveToNewFile(const fs::path& source, const fs::path& folder,
                       const std::function<std::string(int)>& name, int maxNames) {
    const FileDescriptor from(
        ::open(source.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    const FileDescriptor to(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from || !to)
        throwError(errno, "Could not move " + source.string() + " to " + folder.string());
    const std::string sourceName = source.filename().string();
    const OwnEntry file = openOwnFile(from.get(), sourceName, O_RDONLY);
    CheckedEntry entry{.folder = from.get(), .name = sourceName, .file = file.descriptor.get()};
    if (!file || ::fstat(file.descriptor.get(), &entry.status) != 0)
        throwError(file.error, "Could not move " + source.string() + ": " + file.reason());
    return folder / moveCheckedEntry(entry, to.get(), name, maxNames);
}

UnfinishedFiles removeUnfinishedFiles(int folder,
                                      const std::function<bool(const std::string&)>& ours,
                                      const std::function<bool(int file)>& whole, int sources) {
    UnfinishedFiles taken;
    const auto names = folderEntries(folder);
    if (!names)
        return taken;
    // Whether a move whose copy has that UUID still holds its source aside in `sources`.
    const auto sourceHeld = [sources](const std::string& uuid) {
        const auto held = sources >= 0 ? folderEntries(sources) : std::nullopt;
        return held && std::any_of(held->begin(), held->end(), [&](const std::string& name) {
                   return name.starts_with(heldName(uuid, ""));
               });
    };
    for (const std::string& name : *names) {
        const auto parts = temporaryParts(name);
        if (!parts || !ours(parts->target))
            continue;
        const OwnEntry file = openOwnFile(folder, name, O_RDONLY);
        CheckedEntry entry{.folder = folder, .name = name, .file = file.descriptor.get()};
        // A write under way holds the lock until its file is published or gone.
        if (!file || ::fstat(entry.file, &entry.status) != 0 || entry.status.st_nlink != 1 ||
            ::flock(entry.file, LOCK_EX | LOCK_NB) != 0)
            continue;
        try {
            if (whole && whole(entry.file) && !sourceHeld(parts->uuid)) {
                taken.published.push_back(moveCheckedEntry(
                    entry, folder, [&](int attempt) { return numbered(parts->target, attempt); }));
                continue;
            }
            // Under a name of the same kind, so that a start cut short here leaves it to the next.
            const std::string held = holdAside(entry, temporaryName(parts->target));
            if (fileSystemCalls().unlinkat(folder, held.c_str(), 0) == 0)
                taken.removed.push_back(name);
        } catch (const std::system_error&) {
            // It changed while it was looked at, or cannot take a name: it is left as it is.
        }
    }
    return taken;
}

void moveFile(const fs::path& source, const fs::path& target) {
    if (!target.has_filename())
        throwError(EISDIR, "Could not write " + target.string());
    if (fileSystemCalls().renameat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str()) == 0)
        return;
    if (errno != EXDEV)
        throwError(errno, "Could not move " + source.string() + " to " + target.string());
    const OwnEntry from = openOwnFile(AT_FDCWD, source.string(), O_RDONLY);
    if (!from)
        throwError(from.error, "Could not move " + source.string() + ": " + from.reason());
    TemporaryFile file({.shown = target.parent_path()}, target.filename().string(),
                       [&](int fd) { return copyFile(from.descriptor.get(), fd); });
    file.replace(target.filename().string());
    // As a move of a checked entry does: the copy's name is on the disk before the source goes.
    if (syncFolder(target.parent_path()) &&
        fileSystemCalls().unlinkat(AT_FDCWD, source.c_str(), 0) == 0)
        syncFolder(source.parent_path());
}

} // namespace Platform
