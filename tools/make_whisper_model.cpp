// make-whisper-model <preset> <output folder> [--seed <n>] [--weights f16|q8|q4]
//                    [--kind random|speaking]
// Writes a Whisper model folder of the preset's dimensions: with deterministic random weights,
// or with weights set so that audio holding sound is transcribed as "Hello world".
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "tools/lib/RandomWhisperModel.h"
#include "tools/lib/SpeakingWhisperModel.h"

int main(int argc, char** argv) {
    const auto usage = [] {
        std::string presets;
        for (const auto& name : ModelTools::whisperPresetNames())
            presets += (presets.empty() ? "" : ", ") + name;
        std::cerr << "usage: make-whisper-model <preset> <output folder> [--seed <n>] "
                     "[--weights f16|q8|q4] [--kind random|speaking]\n"
                  << "presets: " << presets << "\n";
        return 2;
    };
    std::map<std::string, std::string> options{
        {"--seed", "0"}, {"--weights", "f16"}, {"--kind", "random"}};
    if (argc < 3 || argc % 2 == 0)
        return usage();
    for (int i = 3; i < argc; i += 2) {
        if (!options.contains(argv[i]))
            return usage();
        options[argv[i]] = argv[i + 1];
    }
    const auto dimensions = ModelTools::whisperPreset(argv[1]);
    const auto& kind = options["--kind"];
    if (!dimensions || (kind != "random" && kind != "speaking"))
        return usage();
    try {
        const auto format = ModelTools::weightFormatNamed(options["--weights"]);
        if (kind == "speaking")
            ModelTools::writeSpeakingWhisperModels(argv[2], *dimensions, format);
        else
            ModelTools::writeRandomWhisperModels(argv[2], *dimensions,
                                                 std::stoull(options["--seed"]), format);
    } catch (const std::exception& error) {
        std::cerr << "make-whisper-model: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
