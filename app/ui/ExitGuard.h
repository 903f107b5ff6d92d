// An end of the process that Qt decides on its own. When the connection to the display breaks
// (the display ends, as at a logout), Qt's X11 platform calls exit() from inside the event loop:
// the loop never returns, so neither the quit's last writes nor the wait for the background work
// that follows it run, and exit() destroys the process's static objects (the engine, the store,
// Qt's locale data) under threads still working with them: a stop's save, naming its file,
// crashed so.
//
// While an ExitGuard lives, an exit() on the thread that made it (the GUI thread) first runs
// `lastWrites` with the moment `backgroundLimit` from then (what a quit writes that would be lost
// with the process: a transcript on the clipboard alone, a running live take's transcript so far
// once the chunks it waits for until that moment have ended), then asks every piece of background
// work to stop and waits for them until that moment, writes the trace log's waiting lines, and
// ends the process with status 1 (what Qt gives for a broken display) without destroying any
// static object (_exit): a piece that has not returned by then ends with the process, never under
// a teardown. A recording still running, or still being saved, stays whole in the folder of
// recordings in progress (a save's move is one rename, a copy across file systems removes its
// source only once whole) for the next start to recover.
//
// It hooks the exit through an object of the thread's own storage: std::exit destroys the calling
// thread's thread-local objects before any static object and before it calls any function
// registered with atexit, whenever those were made or registered. An exit() on another thread is
// not caught. Destroy the guard as the event loop returns: from there the program ends its own
// way.
#pragma once

#include <chrono>
#include <functional>

namespace Sayloft {

class ExitGuard {
public:
    // How long an exit waits for the background work.
    static constexpr std::chrono::seconds backgroundLimit{10};
    // Writes what would be lost; what it waits for, it waits for until `deadline` at most.
    using LastWrites = std::function<void(std::chrono::steady_clock::time_point deadline)>;

    explicit ExitGuard(LastWrites lastWrites);
    ~ExitGuard();
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;
};

} // namespace Sayloft
