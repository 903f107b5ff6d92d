// The entry of every test program that brings no entry of its own: the tests run in a HOME of
// their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/TestHome.h"

int main(int argc, char** argv) {
    // Static, so that it goes after what the process does at its exit (the trace's writer
    // writes its last lines then), not before: nothing is left behind in the temporary folder.
    static const TestSupport::TestHome home;
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
