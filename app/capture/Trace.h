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
// characters are written out in both copies alike (a line feed as \n, ESC as \x1b, U+009B as
// \u{9b}), so that every message is one line and no command to a terminal. Never fails:
// when the log cannot be written (or what stands at its path is a link, or not a regular file),
// only the standard error copies appear. Lines still queued when the process exits normally are
// written first.
void log(std::string_view message);

// The trace file: $XDG_DATA_HOME/sayloft/logs/trace.log.
std::filesystem::path filePath();

} // namespace Sayloft::Trace
