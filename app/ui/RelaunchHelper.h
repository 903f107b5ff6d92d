// Restarting the application: a new instance starts, then this one quits through the normal
// quit half a second later. On the GUI thread, with the application's event loop running.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Sayloft::RelaunchHelper {

// Starts this program again with this process's arguments, byte for byte, and quits 0.5 s later.
void relaunch();

// The same with another program: starts `executable` with `arguments` (argument 0 included).
// A failed start is written to standard error; the quit follows regardless.
void relaunch(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

} // namespace Sayloft::RelaunchHelper
