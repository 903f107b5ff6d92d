#include "platform/sys/FileWrites.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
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
    // Made with the bytes.
    TemporaryFile(const fs::path& folder, const std::string& targetName, std::string_view bytes)
        : TemporaryFile(folder, targetName, [bytes](int fd) mutable {
              while (!bytes.empty()) {
                  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
                  if (written < 0 && errno == EINTR)
                      continue;
                  if (written < 0)
                      return false;
                  bytes.remove_prefix(static_cast<std::size_t>(written));
              }
              return true;
          }) {}
    // Made with a copy of the source file, a piece at a time.
    TemporaryFile(const fs::path& folder, const std::string& targetName, const fs::path& source)
        : TemporaryFile(folder, targetName, [&source](int fd) {
              const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
              if (in < 0)
                  return false;
              char piece[1 << 16];
              bool copied = true;
              for (;;) {
                  const ssize_t got = ::read(in, piece, sizeof piece);
                  if (got < 0 && errno == EINTR)
                      continue;
                  if (got <= 0) {
                      copied = got == 0;
                      break;
                  }
                  std::string_view rest(piece, static_cast<std::size_t>(got));
                  while (copied && !rest.empty()) {
                      const ssize_t written = ::write(fd, rest.data(), rest.size());
                      if (written < 0 && errno == EINTR)
                          continue;
                      copied = written >= 0;
                      if (copied)
                          rest.remove_prefix(static_cast<std::size_t>(written));
                  }
                  if (!copied)
                      break;
              }
              const int error = errno;
              ::close(in);
              errno = error;
              return copied;
          }) {}
    // Made by `fill`, which writes to the descriptor and tells whether it could (errno when not).
    TemporaryFile(const fs::path& folder, const std::string& targetName,
                  const std::function<bool(int fd)>& fill)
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
        if (!fill(fd))
            fail("write");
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

// Gives the source the first free name; nothing when the file system cannot rename without
// replacing (or link), or the source is on another file system.
std::optional<fs::path> renameToNewName(const fs::path& source, const fs::path& folder,
                                        const std::function<std::string(int)>& name, int maxNames) {
    for (int attempt = 1; attempt <= maxNames; ++attempt) {
        const fs::path target = folder / name(attempt);
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS)
            return std::nullopt;
        throwError(errno, "Could not move " + source.string() + " to " + target.string());
    }
    throwError(EEXIST, "Every name for " + name(1) + " in " + folder.string() + " is taken");
}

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

fs::path moveToNewFile(const fs::path& source, const fs::path& folder,
                       const std::function<std::string(int)>& name, int maxNames) {
    if (const auto moved = renameToNewName(source, folder, name, maxNames))
        return *moved;
    TemporaryFile file(folder, name(1), source);
    for (int attempt = 1; attempt <= maxNames; ++attempt) {
        const fs::path target = folder / name(attempt);
        if (file.publishIfFree(target)) {
            ::unlink(source.c_str());
            return target;
        }
    }
    throwError(EEXIST, "Every name for " + name(1) + " in " + folder.string() + " is taken");
}

void moveFile(const fs::path& source, const fs::path& target) {
    if (!target.has_filename())
        throwError(EISDIR, "Could not write " + target.string());
    if (::rename(source.c_str(), target.c_str()) == 0)
        return;
    if (errno != EXDEV)
        throwError(errno, "Could not move " + source.string() + " to " + target.string());
    TemporaryFile file(target.parent_path(), target.filename().string(), source);
    file.replace(target);
    ::unlink(source.c_str());
}

} // namespace Platform
