// The folders where live chunks wait for the engine as WAV files: one per process in
// $XDG_RUNTIME_DIR/sayloft/chunks (the cache folder's when there is none), removed at a later
// start once that process has ended. Never follows a link the program did not make. Callable from
// any thread.
#pragma once

#include <filesystem>

namespace Sayloft::ChunkFolder {

// This process's folder, "<pid>" in the chunks folder, made (mode 0700) when absent. When
// "sayloft" or "chunks" on the way is a link, not a folder or not the user's, a private folder of
// the process's own beside them ("sayloft-chunks-XXXXXX") takes its place, made once. Throws
// std::system_error when the folder cannot be made or is not a real folder of the user's.
std::filesystem::path make();

// Removes each folder of the chunks folder that a process no longer running left: a real folder
// of the user's, named by that process's id in decimal, holding only chunk files of the user's;
// and each private folder beside them that no running process holds, by the same rules.
// Anything else is left as it is, and nothing of "chunks" when "sayloft" or "chunks" cannot be
// trusted.
void removeLeftovers();

} // namespace Sayloft::ChunkFolder
