// A HOME of the test program's own, with the XDG folders (the runtime folder too) inside it, so
// that nothing a test or a library under test writes lands in the caller's HOME or outlives the
// program in the temporary folder. Made once, first thing in main().
#pragma once

#include "tests/support/TemporaryFolder.h"

namespace TestSupport {

class TestHome {
public:
    TestHome();

private:
    TemporaryFolder home_;
};

} // namespace TestSupport
