#include "tests/support/TestHome.h"

#include <cstdlib>
#include <filesystem>

namespace TestSupport {

TestHome::TestHome() {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_.path() / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_.path() / ".local" / "state").c_str(), 1);
    // Without a runtime folder, Qt and the sound server's clients make one in the temporary
    // folder, which would outlive the test program.
    const auto runtime = home_.path() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

} // namespace TestSupport
