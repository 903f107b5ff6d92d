// A HOME of the test program's own, with the XDG folders (the runtime folder too) inside it, so
// that nothing a test or a library under test writes lands in the caller's HOME or outlives the
// program in the temporary folder. Made once, first thing in main(). Tests that must not see what
// others left behind start from empty folders of their own (TestFolders).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tests/support/TemporaryFolder.h"

namespace TestSupport {

class TestHome {
public:
    TestHome();

private:
    TemporaryFolder home_;
};

// Points HOME and the XDG folders at an empty folder of the running test's own (a new one each
// time), inside the program's HOME, for as long as it lives, then back. The folder stays until the program ends: a
// thread of the code under test (the trace log's writer) may still use it after the test.
class TestFolders {
public:
    TestFolders();
    ~TestFolders();
    TestFolders(const TestFolders&) = delete;
    TestFolders& operator=(const TestFolders&) = delete;

private:
    std::map<std::string, std::optional<std::string>> old_;
};

} // namespace TestSupport
