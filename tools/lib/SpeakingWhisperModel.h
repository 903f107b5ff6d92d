// Whisper model folders whose weights are set, not drawn, so that the program's own pipeline
// transcribes any audio holding sound as "Hello world" and digital silence as nothing: for tests
// that run the program end to end with words. Plain functions; callable from any thread.
#pragma once

#include <filesystem>

#include "tools/lib/WhisperModelWriter.h"

namespace ModelTools {

// What the speaking model says for audio holding sound.
inline constexpr const char* speakingPhrase = "Hello world";

// The tensors of a speaking model of these dimensions. The decoder ignores where it is in the
// text and reads only its input token and one number it takes from the encoder: whether the
// window's log-mel rises anywhere above that of digital silence. After the start of transcript
// it says English, after the forced prompt " Hello" (or the end of text, for silence), then
// " world" and the end of text, each token all but certain. ModelToolsError for dimensions
// without the multilingual vocabulary of 51865 tokens or narrower than 10.
TensorSource speakingWhisperTensors(const WhisperDimensions& dimensions);

void writeSpeakingWhisperModels(const std::filesystem::path& folder,
                                const WhisperDimensions& dimensions,
                                ML::WeightFormat format = ML::WeightFormat::f16);

} // namespace ModelTools
