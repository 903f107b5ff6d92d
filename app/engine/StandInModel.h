// The stand-in model the build lays out where there is no real one: random weights, so its
// transcripts come out empty. Recognises it by the marker file the build writes into its folder,
// and words what the user is told about it: that the model is the stand-in, and the commands that
// put a real model in its place. Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace Sayloft::StandInModel {

// The marker file the build writes into the stand-in's folder.
inline constexpr const char* markerName = "SAYLOFT-STAND-IN.txt";

// Whether the folder holds the stand-in: its marker is a regular file there (a link is not).
bool isStandIn(const std::filesystem::path& modelFolder);

// One line: the model in the folder is the stand-in, which is why the transcript is empty, and
// where the commands that install a real model are.
std::string notice(const std::filesystem::path& modelFolder);

// The commands, one per line, that fetch a public Whisper checkpoint and convert it into the
// model folder in place of the stand-in, with this program's converter (installed beside the
// program, or in the build's tools folder).
std::string installCommands(const std::filesystem::path& modelFolder);

} // namespace Sayloft::StandInModel
