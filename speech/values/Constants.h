// The speech library's fixed values: window sizes, the default language, the punctuation that
// word timings attach to neighbouring words, the remote model-support document and the table of
// languages the Whisper models know. Read-only; the tables are built once, from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Sonalet {

struct ModelSupportConfig;

struct Constants {
    // Most tokens decoded for one window.
    static constexpr int maxTokenContext = 224;
    // Samples of one model window: 30 s at 16000 Hz.
    static constexpr int defaultWindowSamples = 480000;
    // Frames the audio front end reads from a file per conversion step.
    static constexpr std::uint32_t defaultAudioReadFrameSize = 1323000;
    static constexpr std::string_view defaultLanguageCode = "en";
    // Punctuation that word timings join to the following word (UTF-8, 9 characters).
    static constexpr std::string_view defaultPrependPunctuations = "\"'\u201c\u00a1\u00bf([{-";
    // Punctuation that word timings join to the preceding word (UTF-8, 17 characters).
    static constexpr std::string_view defaultAppendPunctuations =
        "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";
    // The characters trimmed from both ends of a special token's text: "<|en|>" gives "en".
    static constexpr std::string_view specialTokenCharacters = "<|>";
    // File name of the model-support document in a model repository.
    static constexpr std::string_view defaultRemoteConfigName = "config.json";
    // The model hub used when a configuration names no endpoint.
    static constexpr std::string_view defaultRemoteEndpoint = "https://huggingface.co";
    // Codes of the languages written without spaces between words.
    static constexpr std::array<std::string_view, 6> languagesWithoutSpaces = {"zh", "ja", "th",
                                                                               "lo", "my", "yue"};

    // Lower-case English language name to language code: 112 names for 100 codes.
    static const std::unordered_map<std::string, std::string>& languages();
    // The 100 distinct codes of languages(): the codes accepted as detected languages.
    static const std::unordered_set<std::string>& languageCodes();

    // The built-in device-support policy ("sonalet-coreml-fallback", version "0.4"), merged into
    // every policy read from a model repository of a matching name.
    static const ModelSupportConfig& fallbackModelSupportConfig();
    // The known models of the built-in policy: 22 model folder names.
    static const std::vector<std::string>& knownModels();
};

} // namespace Sonalet
