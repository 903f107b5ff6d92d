// The system calls through which the file writes (FileWrites.h) name, remove and sync what they
// write, in one table for the process: a test puts its own in to see their order or to make one
// fail. Change the table only while nothing is written; its calls are made from any thread.
#pragma once

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace Platform {

struct FileSystemCalls {
    std::function<int(int fd)> fsync = ::fsync;
    std::function<int(int folder, const char* name, int to, const char* newName)> renameat =
        ::renameat;
    std::function<int(int folder, const char* name, int to, const char* newName, unsigned flags)>
        renameat2 = ::renameat2;
    std::function<int(int folder, const char* name, int to, const char* newName, int flags)>
        linkat = ::linkat;
    std::function<int(int folder, const char* name, int flags)> unlinkat = ::unlinkat;
};

// The table the file writes call through.
FileSystemCalls& fileSystemCalls();

} // namespace Platform
