#include "platform/sys/FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Platform {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

void FileDescriptor::close() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int FileDescriptor::release() noexcept {
    return std::exchange(fd_, -1);
}

std::string OwnEntry::reason() const {
    switch (refusal) {
    case Refusal::none:
        return {};
    case Refusal::failed:
        return std::strerror(error);
    case Refusal::link:
        return "a link";
    case Refusal::notAFolder:
        return "not a folder";
    case Refusal::notAFile:
        return "not a regular file";
    case Refusal::otherUser:
        return "another user's";
    case Refusal::writableByOthers:
        return "a folder others can write to";
    }
    return {};
}

namespace {

using Refusal = OwnEntry::Refusal;

OwnEntry refused(Refusal refusal, int error = 0) {
    switch (refusal) {
    case Refusal::link:
        error = ELOOP;
        break;
    case Refusal::notAFolder:
        error = ENOTDIR;
        break;
    case Refusal::notAFile:
        error = EINVAL;
        break;
    case Refusal::otherUser:
        error = EPERM;
        break;
    case Refusal::writableByOthers:
        error = EACCES;
        break;
    case Refusal::none:
    case Refusal::failed:
        break;
    }
    return {.refusal = refusal, .error = error};
}

// Why the open of `name` as that type failed: a link when that is what the entry is.
OwnEntry failedOpen(int parent, const std::string& name, mode_t type) {
    const int error = errno;
    struct stat status {};
    if (error == ELOOP || ((error == ENOTDIR || error == ENXIO) &&
                           ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(status.st_mode)))
        return refused(Refusal::link);
    if (error == ENOTDIR || error == EISDIR || error == ENXIO)
        return refused(type == S_IFDIR ? Refusal::notAFolder : Refusal::notAFile);
    return refused(Refusal::failed, error);
}

// The open entry, kept when it is of that type and the user's.
OwnEntry checked(FileDescriptor descriptor, mode_t type,
                 SharedFolder shared = SharedFolder::refuse) {
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0)
        return refused(Refusal::failed, errno);
    if ((status.st_mode & S_IFMT) != type)
        return refused(type == S_IFDIR ? Refusal::notAFolder : Refusal::notAFile);
    if (status.st_uid != ::geteuid())
        return refused(Refusal::otherUser);
    if (type == S_IFDIR && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (shared == SharedFolder::refuse)
            return refused(Refusal::writableByOthers);
        if (::fchmod(descriptor.get(), 0700) != 0)
            return refused(Refusal::failed, errno);
        return {.descriptor = std::move(descriptor), .madePrivateFrom = status.st_mode & 07777};
    }
    return {.descriptor = std::move(descriptor)};
}

} // namespace

OwnEntry openOwnFolder(int parent, const std::string& name, SharedFolder shared) {
    FileDescriptor folder(::openat(parent, name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder)
        return failedOpen(parent, name, S_IFDIR);
    return checked(std::move(folder), S_IFDIR, shared);
}

OwnEntry makeOwnFolder(int parent, const std::string& name, SharedFolder shared) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return refused(Refusal::failed, errno);
    return openOwnFolder(parent, name, shared);
}

OwnEntry openOwnFile(int parent, const std::string& name, int flags, mode_t mode) {
    // A pipe or device found there is not even opened: an open would let a writer waiting on the
    // pipe go on, or start what the device does. What is opened is checked all the same.
    struct stat status {};
    if ((flags & O_EXCL) == 0 &&
        ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(status.st_mode))
        return refused(S_ISLNK(status.st_mode) ? Refusal::link : Refusal::notAFile);
    FileDescriptor file(::openat(parent, name.c_str(),
                                 flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!file)
        return failedOpen(parent, name, S_IFREG);
    OwnEntry entry = checked(std::move(file), S_IFREG);
    // Reads and writes of a regular file wait on the disk alone; the flag only kept the open from
    // waiting on a pipe.
    if (entry)
        ::fcntl(entry.descriptor.get(), F_SETFL,
                ::fcntl(entry.descriptor.get(), F_GETFL) & ~O_NONBLOCK);
    return entry;
}

std::optional<std::vector<std::string>> folderEntries(int folder) {
    // The listing reads through a copy of the descriptor, which it closes when done.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!listing) {
        const int error = errno;
        if (copy >= 0)
            ::close(copy);
        errno = error;
        return std::nullopt;
    }
    // A copy shares its reading position: start from the first entry whatever was read before.
    ::rewinddir(listing);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return names;
}

} // namespace Platform
