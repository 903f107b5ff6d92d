#include "app/engine/StandInModel.h"

#include <system_error>

namespace fs = std::filesystem;

namespace Sayloft::StandInModel {

namespace {

// The text as one shell word: as it is when the shell takes all its characters literally, else
// in single quotes.
std::string shellWord(const std::string& text) {
    constexpr const char* literal = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789_./+-:=@%,";
    // An empty text must be quoted as well, or the shell would see no word at all.
    if (!text.empty() && text.find_first_not_of(literal) == std::string::npos)
        return text;
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Installed beside the program; in a build tree, in its tools folder.
std::string converter() {
    std::error_code error;
    // The link leads to the running program itself, whatever the current directory. If it cannot
    // be read, or neither candidate is a regular file, the bare name is returned for the shell to
    // look up in PATH.
    const fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
    if (!error) {
        for (const fs::path& candidate :
             {folder / "convert-whisper-checkpoint",
              folder.parent_path() / "tools" / "convert-whisper-checkpoint"}) {
            if (fs::is_regular_file(candidate, error))
                return shellWord(candidate.string());
        }
    }
    return "convert-whisper-checkpoint";
}

} // namespace

bool isStandIn(const fs::path& modelFolder) {
    std::error_code error;
    // symlink_status does not follow a link, so a link to a regular file does not count. With the
    // error code given, a missing marker yields false instead of throwing.
    return fs::symlink_status(modelFolder / markerName, error).type() == fs::file_type::regular;
}

std::string notice(const fs::path& modelFolder) {
    return "NOTE the model in " + modelFolder.string() +
           " is the build's stand-in with random weights, so its transcripts are empty: for real "
           "ones, install a real model there as \"A real model\" in README.md shows.";
}

std::string installCommands(const fs::path& modelFolder) {
    // The download goes into a whisper-small folder under the shell's current directory. The model
    // folder is assigned to MODEL once and then used in double quotes, so spaces in its path do
    // not split it.
    return "mkdir -p whisper-small\n"
           "for f in config.json generation_config.json model.safetensors tokenizer.json "
           "tokenizer_config.json; do\n"
           "  curl -fL -o \"whisper-small/$f\" "
           "\"https://huggingface.co/openai/whisper-small/resolve/main/$f\"\n"
           "done\n"
           "MODEL=" +
           shellWord(modelFolder.string()) + "\nrm -rf \"$MODEL\"\n" + converter() +
           " whisper-small \"$MODEL\"\n";
}

} // namespace Sayloft::StandInModel
