#include "app/sessions/ChunkFolder.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/FileDescriptor.h"
#include "platform/sys/System.h"

namespace Sayloft::ChunkFolder {
namespace {

namespace fs = std::filesystem;

// $XDG_RUNTIME_DIR when it holds an absolute path, else the cache folder.
fs::path baseFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && runtime[0] == '/' ? fs::path(runtime) : Platform::userCacheDirectory();
}

// The folder `name` in `parent`, opened without following a link; none, with errno telling why,
// unless it is a real folder of the user's.
int openOwnFolder(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid())) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// The same, made (mode 0700) when absent.
int makeOwnFolder(int parent, const char* name) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return -1;
    return openOwnFolder(parent, name);
}

// "sayloft/chunks" in the base folder, made when asked and absent; none unless both are real
// folders of the user's.
int openChunksFolder(const fs::path& base, bool make) {
    const auto step = make ? makeOwnFolder : openOwnFolder;
    const Platform::FileDescriptor baseFolder(
        ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Platform::FileDescriptor sayloft(baseFolder ? step(baseFolder.get(), "sayloft") : -1);
    return sayloft ? step(sayloft.get(), "chunks") : -1;
}

// "<UUID>.wav", as the live session names its chunk files.
bool isChunkFileName(const std::string& name) {
    constexpr std::string_view layout = "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.wav";
    if (name.size() != layout.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (layout[i] == 'X' ? !hex : c != layout[i])
            return false;
    }
    return true;
}

// The process id a folder name gives in plain decimal ("12", never "012", " 12" or "+12").
std::optional<pid_t> processID(const std::string& name) {
    int value = 0;
    const char* end = name.data() + name.size();
    const auto [stop, error] = std::from_chars(name.data(), end, value);
    if (name.empty() || name[0] < '1' || name[0] > '9' || error != std::errc() || stop != end)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

bool hasEnded(pid_t process) {
    return ::kill(process, 0) != 0 && errno == ESRCH;
}

// Removes the folder `name` in `parent` with its files when it is a real folder of the user's
// that holds chunk files of the user's alone; anything else is left whole.
void removeChunkFolder(int parent, const std::string& name) {
    const Platform::FileDescriptor folder(openOwnFolder(parent, name.c_str()));
    if (!folder)
        return;
    const std::vector<std::string> files =
        Platform::folderEntries(folder.get()).value_or(std::vector<std::string>{});
    for (const auto& file : files) {
        struct stat status {};
        if (!isChunkFileName(file) ||
            ::fstatat(folder.get(), file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
            return;
    }
    for (const auto& file : files)
        ::unlinkat(folder.get(), file.c_str(), 0);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The private folder that stands in for the chunks folder when that cannot be trusted: made
// once for a base folder, and again only when it is gone.
class PrivateFolder {
public:
    fs::path in(const fs::path& base) {
        std::lock_guard lock(mutex_);
        struct stat status {};
        if (base != base_ || ::lstat(folder_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            std::string pattern = (base / "sayloft-chunks-XXXXXX").string();
            if (!::mkdtemp(pattern.data()))
                throw std::system_error(errno, std::generic_category(),
                                        "Could not create a folder in " + base.string());
            base_ = base;
            folder_ = pattern;
        }
        return folder_;
    }

private:
    std::mutex mutex_;
    fs::path base_;
    fs::path folder_;
};

} // namespace

fs::path make() {
    const fs::path base = baseFolder();
    std::error_code ignored;
    fs::create_directories(base, ignored);
    const Platform::FileDescriptor chunks(openChunksFolder(base, true));
    if (!chunks) {
        static PrivateFolder privateFolder;
        return privateFolder.in(base);
    }
    const std::string name = std::to_string(::getpid());
    const fs::path folder = base / "sayloft" / "chunks" / name;
    if (!Platform::FileDescriptor(makeOwnFolder(chunks.get(), name.c_str())))
        throw std::system_error(errno, std::generic_category(),
                                "Could not create " + folder.string());
    return folder;
}

void removeLeftovers() {
    const Platform::FileDescriptor chunks(openChunksFolder(baseFolder(), false));
    if (!chunks)
        return;
    for (const std::string& name :
         Platform::folderEntries(chunks.get()).value_or(std::vector<std::string>{}))
        if (const auto process = processID(name); process && hasEnded(*process))
            removeChunkFolder(chunks.get(), name);
}

} // namespace Sayloft::ChunkFolder
