// The tray application: what the program runs when the command line names no command-line mode.
// Sets up the status item and its windows over the shared store, starts the one update check of
// the run, and runs the event loop until the user quits. Call once, on the process's main thread.
#pragma once

namespace Sayloft::SayloftApplication {

// Runs the application and gives the process's exit status; without a display to show windows
// on, says so and gives 1.
int run(int& argc, char** argv);

} // namespace Sayloft::SayloftApplication
