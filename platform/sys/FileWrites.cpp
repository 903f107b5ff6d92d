#include "platform/sys/FileWrites.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "platform/sys/UUID.h"

namespace Platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwError(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A synced file beside the target, removed when the object goes unless it was published.
class TemporaryFile {
public:
    TemporaryFile(const fs::path& folder, const std::string& targetName, std::string_view bytes)
        : path_(folder / ("." + targetName + "." + UUID::make().uuidString() + ".tmp")) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            throwError(errno, "Could not create " + path_.string());
        const auto fail = [&](const char* step) {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            ::unlink(path_.c_str());
            throwError(error, std::string("Could not ") + step + " " + path_.string());
        };
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                fail("write");
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        if (::fsync(fd) != 0)
            fail("write");
        if (::close(std::exchange(fd, -1)) != 0)
            fail("write");
    }
    ~TemporaryFile() {
        if (!published_)
            ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Gives the file the target's name, replacing what is there.
    void replace(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0)
            throwError(errno, "Could not move " + path_.string() + " to " + target.string());
        published_ = true;
    }

    // Gives the file the target's name when no entry has it; false when one has.
    bool publishIfFree(const fs::path& target) {
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return published_ = true;
        if (errno == EEXIST)
            return false;
        if (errno != EINVAL && errno != ENOSYS)
            throwError(errno, "Could not move " + path_.string() + " to " + target.string());
        // A file system that cannot rename without replacing still makes a link only where no
        // entry is; the temporary name then goes.
        if (::link(path_.c_str(), target.c_str()) == 0) {
            ::unlink(path_.c_str());
            return published_ = true;
        }
        if (errno == EEXIST)
            return false;
        throwError(errno, "Could not move " + path_.string() + " to " + target.string());
    }

private:
    const fs::path path_;
    bool published_ = false;
};

} // namespace

void writeFileAtomically(const fs::path& path, std::string_view bytes) {
    if (!path.has_filename())
        throwError(EISDIR, "Could not write " + path.string());
    TemporaryFile file(path.parent_path(), path.filename().string(), bytes);
    file.replace(path);
}

fs::path writeNewFile(const fs::path& folder, const std::function<std::string(int)>& name,
                      std::string_view bytes, int maxNames) {
    TemporaryFile file(folder, name(1), bytes);
    for (int attempt = 1; attempt <= maxNames; ++attempt) {
        const fs::path target = folder / name(attempt);
        if (file.publishIfFree(target))
            return target;
    }
    throwError(EEXIST, "Every name for " + name(1) + " in " + folder.string() + " is taken");
}

} // namespace Platform
