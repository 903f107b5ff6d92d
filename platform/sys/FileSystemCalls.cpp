/*
 * Builds the shared call table on first use, thread-safely.
 */
#include "platform/sys/FileSystemCalls.h"

namespace Platform {

FileSystemCalls& fileSystemCalls() {
    static FileSystemCalls calls;
    return calls;
}

} // namespace Platform
