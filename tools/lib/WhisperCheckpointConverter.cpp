#include "tools/lib/WhisperCheckpointConverter.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/ml/MLMultiArray.h"
#include "platform/ml/Safetensors.h"

namespace ModelTools {

namespace {

const char* const tokenizerFiles[] = {
    "tokenizer.json",    "tokenizer_config.json",   "vocab.json",      "merges.txt",
    "added_tokens.json", "special_tokens_map.json", "normalizer.json", "preprocessor_config.json"};

nlohmann::json readJson(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ModelToolsError("Cannot read " + file.string());
    try {
        return nlohmann::json::parse(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
    } catch (const nlohmann::json::exception& error) {
        throw ModelToolsError(file.string() + " is not valid JSON (" + error.what() + ")");
    }
}

std::int64_t positive(const nlohmann::json& config, const std::filesystem::path& file,
                      const std::string& key) {
    if (!config.contains(key) || !config[key].is_number_integer() ||
        config[key].get<std::int64_t>() < 1)
        throw ModelToolsError(file.string() + ": \"" + key +
                              "\" is missing or not a positive integer");
    return config[key].get<std::int64_t>();
}

std::vector<float> floatValues(const ML::SafetensorsTensor& tensor) {
    std::vector<float> values(static_cast<std::size_t>(tensor.count()));
    const auto read = [&](auto element) {
        using T = decltype(element);
        for (std::size_t i = 0; i < values.size(); ++i) {
            T value;
            std::memcpy(&value, tensor.bytes.data() + i * sizeof(T), sizeof(T));
            values[i] = static_cast<float>(value);
        }
    };
    switch (tensor.dtype) {
    case ML::SafetensorsDType::F16:
        read(_Float16{});
        break;
    case ML::SafetensorsDType::F32:
        read(float{});
        break;
    case ML::SafetensorsDType::F64:
        read(double{});
        break;
    case ML::SafetensorsDType::BF16:
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::uint16_t bits;
            std::memcpy(&bits, tensor.bytes.data() + i * 2, 2);
            const std::uint32_t wide = std::uint32_t{bits} << 16;
            std::memcpy(&values[i], &wide, 4);
        }
        break;
    default:
        throw ModelToolsError("Tensor \"" + tensor.name + "\" is of type " +
                              std::string(ML::dtypeName(tensor.dtype)) +
                              ", not a floating-point type");
    }
    for (const float value : values)
        if (!std::isfinite(value))
            throw ModelToolsError("Tensor \"" + tensor.name +
                                  "\" holds a value that is not finite");
    return values;
}

} // namespace

WhisperDimensions readWhisperConfig(const std::filesystem::path& checkpoint) {
    const auto file = checkpoint / "config.json";
    const auto config = readJson(file);
    if (!config.is_object())
        throw ModelToolsError(file.string() + " is not a JSON object");
    WhisperDimensions dims;
    dims.mels = positive(config, file, "num_mel_bins");
    dims.audioContext = positive(config, file, "max_source_positions");
    dims.width = positive(config, file, "d_model");
    dims.audioHeads = positive(config, file, "encoder_attention_heads");
    dims.audioLayers = positive(config, file, "encoder_layers");
    dims.audioFeedForward = positive(config, file, "encoder_ffn_dim");
    dims.textHeads = positive(config, file, "decoder_attention_heads");
    dims.textLayers = positive(config, file, "decoder_layers");
    dims.textFeedForward = positive(config, file, "decoder_ffn_dim");
    dims.vocabulary = positive(config, file, "vocab_size");
    dims.textContext = positive(config, file, "max_target_positions");
    dims.kvCacheLength = std::min(dims.kvCacheLength, dims.textContext);

    const auto generationFile = checkpoint / "generation_config.json";
    if (std::filesystem::exists(generationFile)) {
        const auto generation = readJson(generationFile);
        if (generation.contains("alignment_heads")) {
            const auto& heads = generation["alignment_heads"];
            const auto bad = [&] {
                return ModelToolsError(generationFile.string() +
                                       ": \"alignment_heads\" must be a list of [layer, head] "
                                       "pairs of the decoder");
            };
            if (!heads.is_array())
                throw bad();
            for (const auto& head : heads) {
                if (!head.is_array() || head.size() != 2 || !head[0].is_number_integer() ||
                    !head[1].is_number_integer())
                    throw bad();
                const auto layer = head[0].get<std::int64_t>(), index = head[1].get<std::int64_t>();
                if (layer < 0 || layer >= dims.textLayers || index < 0 || index >= dims.textHeads)
                    throw bad();
                dims.alignmentHeads.emplace_back(static_cast<int>(layer), static_cast<int>(index));
            }
        }
    }
    return dims;
}

void convertWhisperCheckpoint(const std::filesystem::path& checkpoint,
                              const std::filesystem::path& output,
                              const std::filesystem::path& tokenizer) {
    const auto dims = readWhisperConfig(checkpoint);
    const auto tokenizerFolder = tokenizer.empty() ? checkpoint : tokenizer;
    if (!std::filesystem::exists(tokenizerFolder / "tokenizer.json"))
        throw ModelToolsError("There is no tokenizer.json in " + tokenizerFolder.string());

    std::shared_ptr<const ML::SafetensorsFile> weights;
    try {
        weights = ML::SafetensorsFile::open(checkpoint / "model.safetensors");
    } catch (const std::exception& error) {
        throw ModelToolsError(error.what());
    }
    writeWhisperModels(
        output, dims, [&](const TensorSpec& spec) -> std::optional<std::vector<float>> {
            const auto name = spec.required ? "model." + spec.name : spec.name;
            const auto it = weights->tensors().find(name);
            if (it == weights->tensors().end()) {
                if (!spec.required)
                    return std::nullopt;
                throw ModelToolsError("The checkpoint has no tensor \"" + name + "\"");
            }
            if (it->second.shape != spec.shape)
                throw ModelToolsError("Tensor \"" + name + "\" has the shape " +
                                      ML::shapeText(it->second.shape) + ", not " +
                                      ML::shapeText(spec.shape));
            return floatValues(it->second);
        });

    for (const char* name : tokenizerFiles) {
        const auto source = tokenizerFolder / name;
        if (!std::filesystem::exists(source))
            continue;
        std::error_code error;
        std::filesystem::copy_file(source, output / name,
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (error)
            throw ModelToolsError("Cannot copy " + source.string() + ": " + error.message());
    }
}

} // namespace ModelTools
