/*
 * Turns a checkpoint folder into a model folder for the runtime. convertWhisperCheckpoint derives
 * the dimensions from the JSON files, compares the tokenizer's size with them, then checks the
 * checkpoint's tensors against the lists that encoderTensors and decoderTensors build from those
 * same dimensions. After that it hands writeWhisperModels a callback that decodes one tensor at a
 * time to floats. The result grows in a staging folder, whose entries are moved into the output as
 * the last step.
 */
#include "tools/lib/WhisperCheckpointConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/ml/MLMultiArray.h"
#include "platform/ml/Safetensors.h"
#include "platform/ml/WhisperLayers.h"

namespace ModelTools {

namespace {

// Copied by name from the tokenizer folder, each one when it exists. Of these tokenizer.json alone
// is mandatory, since the vocabulary size is taken from it.
const char* const tokenizerFiles[] = {
    "tokenizer.json",    "tokenizer_config.json",   "vocab.json",      "merges.txt",
    "added_tokens.json", "special_tokens_map.json", "normalizer.json", "preprocessor_config.json"};

// Both a file that cannot be opened and a syntax error end as a ModelToolsError naming the file.
// The result can be any kind of JSON value, so callers still have to check its structure before
// they index into it.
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

// The key's value, within [1, maximum]: the runtime loads nothing larger.
std::int64_t dimension(const nlohmann::json& config, const std::filesystem::path& file,
                       const std::string& key, std::int64_t maximum) {
    // The order of the tests matters: the key must exist before a const object is indexed, and an
    // unsigned value is compared as unsigned before it is read as a signed one, which could not
    // hold values from 2^63 up. A number written as 384.0 is refused too, because it parses as
    // floating point.
    if (!config.contains(key) || !config[key].is_number_integer() ||
        (config[key].is_number_unsigned() &&
         config[key].get<std::uint64_t>() > static_cast<std::uint64_t>(maximum)) ||
        config[key].get<std::int64_t>() < 1 || config[key].get<std::int64_t>() > maximum)
        throw ModelToolsError(file.string() + ": \"" + key +
                              "\" is missing or not an integer from 1 to " +
                              std::to_string(maximum));
    return config[key].get<std::int64_t>();
}

void expectHeadsDivideWidth(const std::filesystem::path& file, const std::string& key,
                            std::int64_t heads, std::int64_t width) {
    // heads is at least 1 because dimension() has already refused anything smaller, so the
    // remainder is defined. A width of 384 passes with 6 heads, 64 columns each; with 5 heads 4
    // columns are left over and the config is refused.
    if (width % heads != 0)
        throw ModelToolsError(file.string() + ": \"" + key + "\" " + std::to_string(heads) +
                              " does not divide \"d_model\" " + std::to_string(width));
}

// One past the largest token id of tokenizer.json: its model's vocabulary and its added tokens.
std::int64_t tokenizerVocabularySize(const std::filesystem::path& file) {
    const auto tokenizer = readJson(file);
    const auto bad = [&] {
        return ModelToolsError(file.string() + " has no vocabulary (\"model\": {\"vocab\"})");
    };
    if (!tokenizer.is_object() || !tokenizer.contains("model") || !tokenizer["model"].is_object() ||
        !tokenizer["model"].contains("vocab"))
        throw bad();
    const auto& vocabulary = tokenizer["model"]["vocab"];
    std::int64_t size = 0;
    // In an array an entry's position is its id, so the count is already one past the largest. In
    // an object the ids are the values and may have gaps, so the maximum decides: ids 0, 1 and 7
    // give 8, not 3.
    if (vocabulary.is_array()) {
        size = static_cast<std::int64_t>(vocabulary.size());
    } else if (vocabulary.is_object()) {
        for (const auto& id : vocabulary)
            if (id.is_number_integer())
                size = std::max(size, id.get<std::int64_t>() + 1);
    } else {
        throw bad();
    }
    // Added tokens may lie beyond the model's own vocabulary or repeat ids within it, and taking
    // the maximum copes with both. A vocabulary ending at 50256 with an added token 51864 gives
    // 51865. Entries without an integer id are passed over.
    if (tokenizer.contains("added_tokens") && tokenizer["added_tokens"].is_array())
        for (const auto& token : tokenizer["added_tokens"])
            if (token.is_object() && token.contains("id") && token["id"].is_number_integer())
                size = std::max(size, token["id"].get<std::int64_t>() + 1);
    // An empty vocabulary without added tokens gives 0, which can never match the config, whose
    // vocab_size is at least 1.
    return size;
}

// Every tensor the models need is in the checkpoint with its shape: checked before any value
// is read, so that a damaged checkpoint is named before gigabytes are converted.
void expectTensors(const ML::SafetensorsFile& weights, const std::vector<TensorSpec>& specs) {
    for (const auto& spec : specs) {
        // Specs carry names without the "model." prefix, while the optional output projection has
        // no prefix in the checkpoint either. The tensor callback in convertWhisperCheckpoint
        // builds names by the same rule, and the two must stay alike, or a tensor checked here
        // would not be found there.
        const auto name = spec.required ? "model." + spec.name : spec.name;
        const auto it = weights.tensors().find(name);
        if (it == weights.tensors().end()) {
            if (!spec.required)
                continue;
            throw ModelToolsError("The checkpoint has no tensor \"" + name + "\"");
        }
        // Shapes are compared exactly, axis by axis, for an optional tensor too once it is
        // present. Tensors in the checkpoint that no spec names are not looked at.
        if (it->second.shape != spec.shape)
            throw ModelToolsError("Tensor \"" + name + "\" has the shape " +
                                  ML::shapeText(it->second.shape) + ", not " +
                                  ML::shapeText(spec.shape));
    }
}

// A new folder beside `output`, removed again unless released.
class StagingFolder {
public:
    // The path is made absolute first so that a bare name such as "out" still has a parent folder.
    // Staging under that parent, not in a system temporary folder, keeps both on one file system
    // in the usual case, which the later rename needs.
    explicit StagingFolder(const std::filesystem::path& output) {
        const auto parent = std::filesystem::absolute(output).parent_path();
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs this
        // writable string, and path_ is taken from it only afterwards.
        std::string pattern = (parent / ("." + output.filename().string() + ".converting-XXXXXX"));
        if (error || !mkdtemp(pattern.data()))
            throw ModelToolsError("Cannot create a folder beside " + output.string());
        path_ = pattern;
    }
    // Runs after success as well, when the entries have been moved out and just the folder itself
    // is left. The error_code overload keeps a failed removal from throwing while another
    // exception is unwinding.
    ~StagingFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the same folder a second time, possibly while the first owner still
    // writes to it.
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Moves every entry of the staging folder into `output`, replacing entries of the same name;
// other entries of `output` stay.
void moveIntoPlace(const std::filesystem::path& staging, const std::filesystem::path& output) {
    std::error_code error;
    std::filesystem::create_directories(output, error);
    for (const auto& entry : std::filesystem::directory_iterator(staging)) {
        // Stops at the first failure, including one from creating the output folder, before
        // another call can reset the error code.
        if (error)
            break;
        const auto target = output / entry.path().filename();
        // The old entry has to go first, because a rename cannot replace a folder that still has
        // files in it, and each converted model is such a folder.
        std::filesystem::remove_all(target, error);
        if (!error)
            std::filesystem::rename(entry.path(), target, error);
    }
    if (error)
        throw ModelToolsError("Cannot move the converted models into " + output.string() + ": " +
                              error.message());
}

// Decodes a tensor's raw bytes to floats, whatever floating-point type the checkpoint stores.
// Integer types are refused.
std::vector<float> floatValues(const ML::SafetensorsTensor& tensor) {
    std::vector<float> values(static_cast<std::size_t>(tensor.count()));
    // The argument's value is ignored; its type alone selects the element size and the conversion.
    // memcpy is used because the bytes need not be aligned for T.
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
        // BF16 is the upper half of a 32-bit float, so shifting the bits up by 16 restores the
        // value with a zero lower mantissa: 0x3F80 becomes 0x3F800000, which is 1.0.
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
    // NaN and infinity are caught here, where the tensor is still known by its checkpoint name.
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
    // Fields that no key sets keep their defaults: samples stays as declared, and kvCacheLength is
    // adjusted further down.
    WhisperDimensions dims;
    using Limits = ML::WhisperLimits;
    dims.mels = dimension(config, file, "num_mel_bins", Limits::mels);
    dims.audioContext = dimension(config, file, "max_source_positions", Limits::audioContext);
    dims.width = dimension(config, file, "d_model", Limits::width);
    // The width serves as the upper limit for both head counts, so d_model has to be read before
    // them.
    dims.audioHeads = dimension(config, file, "encoder_attention_heads", dims.width);
    dims.audioLayers = dimension(config, file, "encoder_layers", Limits::layers);
    dims.audioFeedForward = dimension(config, file, "encoder_ffn_dim", Limits::feedForward);
    dims.textHeads = dimension(config, file, "decoder_attention_heads", dims.width);
    dims.textLayers = dimension(config, file, "decoder_layers", Limits::layers);
    dims.textFeedForward = dimension(config, file, "decoder_ffn_dim", Limits::feedForward);
    dims.vocabulary = dimension(config, file, "vocab_size", Limits::vocabulary);
    dims.textContext = dimension(config, file, "max_target_positions", Limits::textContext);
    expectHeadsDivideWidth(file, "encoder_attention_heads", dims.audioHeads, dims.width);
    expectHeadsDivideWidth(file, "decoder_attention_heads", dims.textHeads, dims.width);
    // The cache cannot be longer than the text positions the decoder has. The default of 224
    // stands for a context of 448, while a context of 100 lowers it to 100.
    dims.kvCacheLength = std::min(dims.kvCacheLength, dims.textContext);

    const auto generationFile = checkpoint / "generation_config.json";
    if (std::filesystem::exists(generationFile)) {
        const auto generation = readJson(generationFile);
        // Without the key, or with an empty list, alignmentHeads stays empty and the decoder is
        // written without its alignment output.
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
                // Indices count from zero, so with 4 layers and 6 heads [3, 5] is the last valid
                // pair and [4, 0] is refused. The check uses the decoder's counts read above and
                // comes before the values are narrowed to int.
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
                              const std::filesystem::path& tokenizer, ML::WeightFormat format) {
    const auto dims = readWhisperConfig(checkpoint);
    const auto tokenizerFolder = tokenizer.empty() ? checkpoint : tokenizer;
    if (!std::filesystem::exists(tokenizerFolder / "tokenizer.json"))
        throw ModelToolsError("There is no tokenizer.json in " + tokenizerFolder.string());
    const auto tokens = tokenizerVocabularySize(tokenizerFolder / "tokenizer.json");
    // The sizes must be equal, not merely large enough: a tokenizer with ids beyond the
    // checkpoint's vocabulary and one that leaves some of it unnamed are both refused.
    if (tokens != dims.vocabulary)
        throw ModelToolsError("The tokenizer in " + tokenizerFolder.string() + " has " +
                              std::to_string(tokens) + " tokens, the checkpoint's vocabulary " +
                              std::to_string(dims.vocabulary));

    std::shared_ptr<const ML::SafetensorsFile> weights;
    // Errors from opening the file are rethrown as ModelToolsError, so that callers have one type
    // to expect.
    try {
        weights = ML::SafetensorsFile::open(checkpoint / "model.safetensors");
    } catch (const std::exception& error) {
        throw ModelToolsError(error.what());
    }
    expectTensors(*weights, encoderTensors(dims));
    expectTensors(*weights, decoderTensors(dims));

    // Everything is written beside the output first, so that a failure leaves an earlier
    // conversion there whole.
    const StagingFolder staging(output);
    writeWhisperModels(
        staging.path(), dims,
        [&](const TensorSpec& spec) -> std::optional<std::vector<float>> {
            const auto name = spec.required ? "model." + spec.name : spec.name;
            const auto it = weights->tensors().find(name);
            // expectTensors has already refused a checkpoint that lacks a required tensor, so this
            // is reached for the optional projection alone, which the writer then leaves out.
            if (it == weights->tensors().end())
                return std::nullopt;
            return floatValues(it->second);
        },
        format);

    for (const char* name : tokenizerFiles) {
        const auto source = tokenizerFolder / name;
        if (!std::filesystem::exists(source))
            continue;
        std::error_code error;
        std::filesystem::copy_file(source, staging.path() / name, error);
        if (error)
            throw ModelToolsError("Cannot copy " + source.string() + ": " + error.message());
    }
    // Has to stay last: until here nothing in the output folder has been touched.
    moveIntoPlace(staging.path(), output);
}

} // namespace ModelTools
