// The application's trace log: one line per event of a recording or transcription, appended to
// $XDG_DATA_HOME/sayloft/logs/trace.log (default ~/.local/share/...) as
// "[HH:mm:ss.SSS +<seconds since the process's first trace>s] <message>", with a copy of the
// message on standard error. Callable from any thread; callers never wait for the disk.
#pragma once

#include <filesystem>
#include <string_view>

namespace Sayloft::Trace {

// Stamps the message with the local time and the seconds since the first call in this process,
// writes "Sayloft TRACE: <message>" to standard error and hands the line to the one writer
// thread, which appends it in the order of the calls. Invalid UTF-8 becomes U+FFFD; control
// characters, the line and paragraph separators and the bidirectional controls are written out in
// both copies alike (a line feed as \n, ESC as \x1b, U+2028 as \u{2028}; see
// Platform::escapedControls), so that every message is one line in its own order and no command
// to a terminal. Never fails:
// when the log cannot be written (or what stands at its path is a link, or not a regular file),
// only the standard error copies appear. Lines still queued when the process exits normally are
// written first.
void log(std::string_view message);

// Writes the lines still waiting and ends the writer thread: what is logged afterwards reaches
// standard error only. For an end of the process that runs no exit handlers (_exit); a normal
// exit does this itself.
void finish();

// The trace file: $XDG_DATA_HOME/sayloft/logs/trace.log.
std::filesystem::path filePath();

} // namespace Sayloft::Trace
