// make-whisper-model <preset> <output folder> [--seed <n>]
// Writes a Whisper model folder of the preset's dimensions with deterministic random weights.
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/lib/RandomWhisperModel.h"

int main(int argc, char** argv) {
    const auto usage = [] {
        std::string presets;
        for (const auto& name : ModelTools::whisperPresetNames())
            presets += (presets.empty() ? "" : ", ") + name;
        std::cerr << "usage: make-whisper-model <preset> <output folder> [--seed <n>]\n"
                  << "presets: " << presets << "\n";
        return 2;
    };
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--seed"))
        return usage();
    const auto dimensions = ModelTools::whisperPreset(argv[1]);
    if (!dimensions)
        return usage();
    try {
        const std::uint64_t seed = argc == 5 ? std::stoull(argv[4]) : 0;
        ModelTools::writeRandomWhisperModels(argv[2], *dimensions, seed);
    } catch (const std::exception& error) {
        std::cerr << "make-whisper-model: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
