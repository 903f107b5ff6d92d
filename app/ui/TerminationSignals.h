// SIGTERM, SIGINT and SIGHUP (the terminal that started the program closed) as a quit request
// through the application's normal road, so that whatever guards a quit (a recording still running,
// a transcript on the clipboard alone) has its say; SIGINT or SIGHUP ignored by whoever started the
// program (nohup, a shell's background job) stays ignored. GUI thread, once the application exists.
#pragma once

namespace Sayloft::TerminationSignals {

// From now on each of these signals asks the application to quit; calling it again does nothing.
void quitOnTerminationSignals();

} // namespace Sayloft::TerminationSignals
