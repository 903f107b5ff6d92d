// An open file descriptor that closes with its holder, and the listing of an open folder, so that
// a folder checked once is read without being looked up by its path again. Callable from any
// thread; one holder is used by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Platform {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes it now rather than when the holder goes.
    void close() noexcept;

private:
    int fd_;
};

// The names in the open folder, "." and ".." aside; none when it cannot be read, errno then
// telling why. The folder's descriptor stays open and where it was.
std::optional<std::vector<std::string>> folderEntries(int folder);

} // namespace Platform
