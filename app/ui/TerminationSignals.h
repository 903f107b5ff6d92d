// SIGTERM and SIGINT as a quit request: the application quits through its normal road, so that
// whatever guards a quit (a recording still running) has its say. GUI thread, once the
// application object exists.
#pragma once

namespace Sayloft::TerminationSignals {

// From now on each SIGTERM or SIGINT asks the application to quit; calling it again does nothing.
void quitOnTerminationSignals();

} // namespace Sayloft::TerminationSignals
