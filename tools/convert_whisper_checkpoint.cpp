// convert-whisper-checkpoint <checkpoint folder> <output folder> [--tokenizer <folder>]
//                            [--weights f16|q8|q4]
// Converts a Whisper checkpoint in the public layout into a model folder for the runtime.
#include <iostream>
#include <map>
#include <string>

#include "tools/lib/WhisperCheckpointConverter.h"

int main(int argc, char** argv) {
    std::map<std::string, std::string> options{{"--tokenizer", ""}, {"--weights", "f16"}};
    bool valid = argc >= 3 && argc % 2 == 1;
    for (int i = 3; valid && i < argc; i += 2) {
        valid = options.contains(argv[i]);
        if (valid)
            options[argv[i]] = argv[i + 1];
    }
    if (!valid) {
        std::cerr << "usage: convert-whisper-checkpoint <checkpoint folder> <output folder> "
                     "[--tokenizer <folder>] [--weights f16|q8|q4]\n";
        return 2;
    }
    try {
        ModelTools::convertWhisperCheckpoint(argv[1], argv[2], options["--tokenizer"],
                                             ModelTools::weightFormatNamed(options["--weights"]));
    } catch (const std::exception& error) {
        std::cerr << "convert-whisper-checkpoint: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
