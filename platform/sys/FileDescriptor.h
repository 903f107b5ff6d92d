// An open file descriptor that closes with its holder, the one way in to the user's own folders
// and files (never through a link, never waiting on a file that is not regular, the owner read
// from what was opened), and the listing of an open folder, so that an entry checked once is used
// without being looked up by its name again. Callable from any thread; one holder is used by one
// thread at a time.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes it now rather than when the holder goes.
    void close() noexcept;
    // Gives the descriptor up to the caller, who closes it.
    int release() noexcept;

private:
    int fd_;
};

// What an entry of the user's own was opened as, or why it was not.
struct OwnEntry {
    enum class Refusal {
        none,             // opened: `descriptor` holds it
        failed,           // the system refused (ENOENT when there is none)
        link,             // a symbolic link, whatever it leads to
        notAFolder,       // asked for a folder
        notAFile,         // asked for a regular file: a folder, pipe, device…
        otherUser,        // owned by another user
        writableByOthers, // a folder its group or everyone may write to
    };
    FileDescriptor descriptor{};
    Refusal refusal = Refusal::none;
    int error = 0; // the system's reason, or the errno that comes nearest the refusal
    // A folder its group or everyone could write to, made private as asked: the permissions it
    // had before; 0 otherwise.
    mode_t madePrivateFrom = 0;

    explicit operator bool() const noexcept { return static_cast<bool>(descriptor); }
    // Why it was not opened, for a message: "a link", "not a folder", "another user's", "a
    // folder others can write to", the system's reason…; empty when it was.
    std::string reason() const;
};

// What becomes of a real folder of the user's that its group or everyone may write to.
enum class SharedFolder {
    refuse,      // refused as writableByOthers
    makePrivate, // made 0700 through the descriptor opened, before anything in it is read
};

// The folder `name` in `parent` (an open folder, or AT_FDCWD with `name` a path), opened when it
// is a real folder of the user's that no one else may write to.
OwnEntry openOwnFolder(int parent, const std::string& name,
                       SharedFolder shared = SharedFolder::refuse);
// The same, made first (mode 0700) when there is no entry of that name.
OwnEntry makeOwnFolder(int parent, const std::string& name,
                       SharedFolder shared = SharedFolder::refuse);
// The regular file `name` in `parent` (as above), opened with `flags` (the access, O_CREAT,
// O_EXCL, O_APPEND) when it is the user's, made with `mode` when O_CREAT makes it.
// A pipe or device found there is never opened (one that takes the name meanwhile is never
// waited on, and closed before this returns).
OwnEntry openOwnFile(int parent, const std::string& name, int flags, mode_t mode = 0600);

// The names in the open folder, "." and ".." aside; none when it cannot be read, errno then
// telling why. The folder's descriptor stays open and where it was.
std::optional<std::vector<std::string>> folderEntries(int folder);

} // namespace Platform
