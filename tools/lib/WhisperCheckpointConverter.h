// Converts a Whisper checkpoint in the public layout ("config.json", optional
// "generation_config.json" with "alignment_heads", "model.safetensors" with the usual tensor
// names and an optional "proj_out.weight") and its tokenizer files into a model folder for the
// runtime. A plain function; callable from any thread for different folders.
#pragma once

#include <filesystem>

#include "tools/lib/WhisperModelWriter.h"

namespace ModelTools {

// The dimensions a checkpoint's config.json (and generation_config.json, when present) give;
// ModelToolsError naming the file and the key at fault.
WhisperDimensions readWhisperConfig(const std::filesystem::path& checkpoint);

// Writes the three models and copies the tokenizer files found in tokenizer (the checkpoint
// folder itself when empty) into output. Everything is written beside output first and moved
// in only when complete: on failure output holds what it held before. ModelToolsError naming
// the file, key or tensor at fault: a dimension the runtime cannot load or a head count that
// does not divide the width, a missing tensor, one of the wrong shape or type, or values half
// precision cannot hold; a folder without "tokenizer.json", or a tokenizer whose vocabulary
// differs from the checkpoint's.
// The matrices are written in the given format (see writeWhisperModels).
void convertWhisperCheckpoint(const std::filesystem::path& checkpoint,
                              const std::filesystem::path& output,
                              const std::filesystem::path& tokenizer = {},
                              ML::WeightFormat format = ML::WeightFormat::f16);

} // namespace ModelTools
