#include "tests/support/TestHome.h"

#include <cstdlib>

namespace TestSupport {

TestHome::TestHome() {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_.path() / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_.path() / ".local" / "state").c_str(), 1);
}

} // namespace TestSupport
