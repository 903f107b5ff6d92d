// The entry of every test program: the tests run in a HOME of their own, with the XDG folders
// inside it, so that nothing a test or a library under test writes lands in the caller's HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/TemporaryFolder.h"

int main(int argc, char** argv) {
    const TestSupport::TemporaryFolder home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home.path() / ".local" / "state").c_str(), 1);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
