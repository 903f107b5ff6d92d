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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/FileDescriptor.h"
#include "platform/sys/System.h"

namespace Sayloft::ChunkFolder {
namespace {

namespace fs = std::filesystem;

// $XDG_RUNTIME_DIR when it holds an absolute path, else the cache folder.
fs::path baseFolder() {
    return Platform::userRuntimeDirectory().value_or(Platform::userCacheDirectory());
}

// The name of a private folder, before its six random characters.
constexpr std::string_view privatePrefix = "sayloft-chunks-";

// "sayloft/chunks" in the base folder, made when asked and absent; none unless both are real
// folders of the user's.
Platform::FileDescriptor openChunksFolder(const fs::path& base, bool make) {
    const auto step = [make](int parent, const std::string& name) {
        return make ? Platform::makeOwnFolder(parent, name) : Platform::openOwnFolder(parent, name);
    };
    const Platform::FileDescriptor baseFolder(
        ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFolder)
        return Platform::FileDescriptor();
    const Platform::OwnEntry sayloft = step(baseFolder.get(), "sayloft");
    return sayloft ? step(sayloft.descriptor.get(), "chunks").descriptor
                   : Platform::FileDescriptor();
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
    const Platform::OwnEntry opened = Platform::openOwnFolder(parent, name);
    if (!opened)
        return;
    const Platform::FileDescriptor& folder = opened.descriptor;
    // A private folder is in use while a session holds its lock.
    if (name.starts_with(privatePrefix) && ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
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
// once for a base folder, and again only when it is gone. Its lock, held while the process runs,
// tells a later start whether it is still in use.
class PrivateFolder {
public:
    fs::path in(const fs::path& base) {
        std::lock_guard lock(mutex_);
        struct stat status {};
        if (base != base_ || ::lstat(folder_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            std::string pattern = (base / (std::string(privatePrefix) + "XXXXXX")).string();
            if (!::mkdtemp(pattern.data()))
                throw std::system_error(errno, std::generic_category(),
                                        "Could not create a folder in " + base.string());
            held_ = Platform::openOwnFolder(AT_FDCWD, pattern).descriptor;
            if (held_)
                ::flock(held_.get(), LOCK_EX | LOCK_NB);
            base_ = base;
            folder_ = pattern;
        }
        return folder_;
    }

private:
    std::mutex mutex_;
    fs::path base_;
    fs::path folder_;
    Platform::FileDescriptor held_;
};

} // namespace

fs::path make() {
    const fs::path base = baseFolder();
    std::error_code ignored;
    fs::create_directories(base, ignored);
    const Platform::FileDescriptor chunks = openChunksFolder(base, true);
    if (!chunks) {
        static PrivateFolder privateFolder;
        return privateFolder.in(base);
    }
    const std::string name = std::to_string(::getpid());
    const fs::path folder = base / "sayloft" / "chunks" / name;
    if (const Platform::OwnEntry made = Platform::makeOwnFolder(chunks.get(), name); !made)
        throw std::system_error(made.error, std::generic_category(),
                                "Could not create " + folder.string() + ": " + made.reason());
    return folder;
}

void removeLeftovers() {
    const fs::path base = baseFolder();
    // The private folders of sessions that ended, made when the chunks folder was not trusted.
    if (const Platform::FileDescriptor baseFolder(
            ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        baseFolder)
        for (const std::string& name :
             Platform::folderEntries(baseFolder.get()).value_or(std::vector<std::string>{}))
            if (name.starts_with(privatePrefix) && name.size() == privatePrefix.size() + 6)
                removeChunkFolder(baseFolder.get(), name);
    const Platform::FileDescriptor chunks = openChunksFolder(base, false);
    if (!chunks)
        return;
    for (const std::string& name :
         Platform::folderEntries(chunks.get()).value_or(std::vector<std::string>{}))
        if (const auto process = processID(name); process && hasEnded(*process))
            removeChunkFolder(chunks.get(), name);
}

} // namespace Sayloft::ChunkFolder
