#include "platform/sys/FileWrites.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "platform/sys/FileDescriptor.h"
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

// Copies the open file from its start, a piece at a time; false, with errno, when it cannot.
bool copyFile(int from, int to) {
    char piece[1 << 16];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(from, piece, sizeof piece, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        if (!writeAll(to, std::string_view(piece, static_cast<std::size_t>(got))))
            return false;
        offset += got;
    }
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

// A synced file beside the target, removed when the object goes unless it was published.
class TemporaryFile {
public:
    // Made by `fill`, which writes to the descriptor and tells whether it could (errno when not).
    TemporaryFile(Folder folder, const std::string& targetName,
                  const std::function<bool(int fd)>& fill, mode_t mode = 0666)
        : folder_(std::move(folder)),
          name_("." + targetName + "." + UUID::make().uuidString() + ".tmp") {
        FileDescriptor file(::openat(folder_.fd, folder_.at(name_).c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file)
            throwError(errno, "Could not create " + folder_.show(name_));
        const auto fail = [&] {
            const int error = errno;
            file.close();
            ::unlinkat(folder_.fd, folder_.at(name_).c_str(), 0);
            throwError(error, "Could not write " + folder_.show(name_));
        };
        if (!fill(file.get()) || ::fsync(file.get()) != 0 || ::close(file.release()) != 0)
            fail();
    }
    ~TemporaryFile() {
        if (!published_)
            ::unlinkat(folder_.fd, folder_.at(name_).c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Gives the file the target's name, replacing what is there.
    void replace(const std::string& target) {
        if (::renameat(folder_.fd, folder_.at(name_).c_str(), folder_.fd,
                       folder_.at(target).c_str()) != 0)
            throwError(errno,
                       "Could not move " + folder_.show(name_) + " to " + folder_.show(target));
        published_ = true;
    }

    // Gives the file the target's name when no entry has it; false when one has.
    bool publishIfFree(const std::string& target) {
        const std::string from = folder_.at(name_), to = folder_.at(target);
        if (::renameat2(folder_.fd, from.c_str(), folder_.fd, to.c_str(), RENAME_NOREPLACE) == 0)
            return published_ = true;
        if (errno == EEXIST)
            return false;
        if (errno != EINVAL && errno != ENOSYS)
            throwError(errno,
                       "Could not move " + folder_.show(name_) + " to " + folder_.show(target));
        // A file system that cannot rename without replacing still makes a link only where no
        // entry is; the temporary name then goes.
        if (::linkat(folder_.fd, from.c_str(), folder_.fd, to.c_str(), 0) == 0) {
            ::unlinkat(folder_.fd, from.c_str(), 0);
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
    const Folder folder_;
    const std::string name_;
    bool published_ = false;
};

bool isSameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the entry `name` of the open folder is the file `checked` was read from.
bool isStill(int folder, const std::string& name, const struct stat& checked) {
    struct stat now {};
    return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           isSameFile(now, checked);
}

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
        if (::renameat2(from, name.c_str(), to, numbered(oldName, attempt).c_str(),
                        RENAME_NOREPLACE) == 0 ||
            errno != EEXIST)
            return;
}

[[noreturn]] void throwChanged(const CheckedEntry& entry) {
    throwError(ESTALE, entry.name + " changed while it was moved");
}

// Gives the checked entry a hidden name of its own, so that it is removed, or put back, as the
// file that was checked; whatever else took its place is put back, and this throws.
std::string holdAside(const CheckedEntry& entry) {
    // Under its own ending, so that a start cut short here still finds it among the leftovers.
    const std::string hidden = "." + UUID::make().uuidString() + "." + entry.name;
    if (::renameat2(entry.folder, entry.name.c_str(), entry.folder, hidden.c_str(),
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
    TemporaryFile file({.shown = path.parent_path()}, path.filename().string(),
                       [bytes](int fd) { return writeAll(fd, bytes); });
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
        if (::renameat2(entry.folder, entry.name.c_str(), to, target.c_str(), RENAME_NOREPLACE) ==
            0) {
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
        TemporaryFile copy(
            {.fd = to}, name(1), [&](int fd) { return copyFile(entry.file, fd); }, 0600);
        const std::string held = holdAside(entry);
        try {
            const std::string published = copy.publishUnderFreeName(name, maxNames);
            ::unlinkat(entry.folder, held.c_str(), 0);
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

void moveFile(const fs::path& source, const fs::path& target) {
    if (!target.has_filename())
        throwError(EISDIR, "Could not write " + target.string());
    if (::rename(source.c_str(), target.c_str()) == 0)
        return;
    if (errno != EXDEV)
        throwError(errno, "Could not move " + source.string() + " to " + target.string());
    const OwnEntry from = openOwnFile(AT_FDCWD, source.string(), O_RDONLY);
    if (!from)
        throwError(from.error, "Could not move " + source.string() + ": " + from.reason());
    TemporaryFile file({.shown = target.parent_path()}, target.filename().string(),
                       [&](int fd) { return copyFile(from.descriptor.get(), fd); });
    file.replace(target.filename().string());
    ::unlink(source.c_str());
}

} // namespace Platform
