// convert-whisper-checkpoint <checkpoint folder> <output folder> [--tokenizer <folder>]
// Converts a Whisper checkpoint in the public layout into a model folder for the runtime.
#include <iostream>
#include <string>

#include "tools/lib/WhisperCheckpointConverter.h"

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--tokenizer")) {
        std::cerr << "usage: convert-whisper-checkpoint <checkpoint folder> <output folder> "
                     "[--tokenizer <folder>]\n";
        return 2;
    }
    try {
        ModelTools::convertWhisperCheckpoint(argv[1], argv[2], argc == 5 ? argv[4] : "");
    } catch (const std::exception& error) {
        std::cerr << "convert-whisper-checkpoint: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
