/*
 * Supplies Whisper dimensions by preset name and random weights that the seed alone decides.
 * writeRandomWhisperModels() passes the model writer a source that makes one tensor from its spec
 * at each call. The source keeps no state between calls: the generator starts anew from the seed
 * and the tensor's name, so the order in which tensors are requested does not change their values.
 * The preset table is built at first use and only read afterwards.
 */
#include "tools/lib/RandomWhisperModel.h"

#include <cmath>
#include <map>

namespace ModelTools {

namespace {

// A textLayers of 0 means as many decoder layers as encoder layers. Every head of the last decoder
// layer becomes an alignment head, so "large-v3-turbo" gets {3, 0} to {3, 19}. Fields not set here
// keep their defaults.
WhisperDimensions dimensions(std::int64_t width, std::int64_t heads, std::int64_t layers,
                             std::int64_t mels = 80, std::int64_t vocabulary = 51865,
                             std::int64_t textLayers = 0) {
    WhisperDimensions dims;
    dims.mels = mels;
    dims.width = width;
    dims.audioHeads = dims.textHeads = heads;
    dims.audioLayers = layers;
    dims.textLayers = textLayers ? textLayers : layers;
    dims.audioFeedForward = dims.textFeedForward = 4 * width;
    dims.vocabulary = vocabulary;
    for (int head = 0; head < heads; ++head)
        dims.alignmentHeads.emplace_back(static_cast<int>(dims.textLayers) - 1, head);
    return dims;
}

const std::map<std::string, WhisperDimensions>& presets() {
    static const std::map<std::string, WhisperDimensions> table{
        {"tiny", dimensions(64, 4, 2)},
        {"base", dimensions(512, 8, 6)},
        {"small", dimensions(768, 12, 12)},
        {"medium", dimensions(1024, 16, 24)},
        {"large-v3", dimensions(1280, 20, 32, 128, 51866)},
        {"large-v3-turbo", dimensions(1280, 20, 32, 128, 51866, 4)},
    };
    return table;
}

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Written out because std::hash may differ between standard libraries, which would change the
// weights for a given seed. The bytes are read as unsigned so that those above 127 are not
// sign-extended.
std::uint64_t nameHash(const std::string& name) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : name)
        hash = (hash ^ c) * 0x100000001b3ULL;
    return hash;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Each row holds the sines in its first half and the cosines in its second. The width must be at
// least 4, as the increment divides by half - 1. For width 8 the angle's factors fall from 1 to
// 1/10000 in four steps.
std::vector<float> sinusoids(std::int64_t length, std::int64_t width) {
    std::vector<float> values(static_cast<std::size_t>(length * width));
    const auto half = width / 2;
    const double increment = std::log(10000.0) / static_cast<double>(half - 1);
    for (std::int64_t t = 0; t < length; ++t)
        for (std::int64_t c = 0; c < half; ++c) {
            const double angle = static_cast<double>(t) * std::exp(-increment * c);
            values[t * width + c] = static_cast<float>(std::sin(angle));
            values[t * width + half + c] = static_cast<float>(std::cos(angle));
        }
    return values;
}

} // namespace

std::optional<WhisperDimensions> whisperPreset(const std::string& name) {
    const auto it = presets().find(name);
    if (it == presets().end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> whisperPresetNames() {
    std::vector<std::string> names;
    for (const auto& entry : presets())
        names.push_back(entry.first);
    return names;
}

TensorSource randomWhisperTensors(std::uint64_t seed) {
    return [seed](const TensorSpec& spec) -> std::optional<std::vector<float>> {
        if (!spec.required)
            return std::nullopt;
        if (spec.name == "encoder.embed_positions.weight")
            return sinusoids(spec.shape[0], spec.shape[1]);
        std::int64_t count = 1;
        for (const auto extent : spec.shape)
            count *= extent;
        const bool norm = spec.name.find("layer_norm") != std::string::npos;
        if (norm && endsWith(spec.name, ".weight"))
            return std::vector<float>(static_cast<std::size_t>(count), 1.0f);
        float bound = 0.05f;
        // The fan-in is the number of values per output row: 12 for a [8, 4, 3] convolution, so a
        // bound of about 0.29. Embeddings and layer-norm biases keep 0.05.
        if (!norm && spec.name.find("embed_") == std::string::npos)
            bound = endsWith(spec.name, ".bias")
                        ? 0.02f
                        : 1.0f / std::sqrt(static_cast<float>(count / spec.shape[0]));
        std::uint64_t state = seed ^ nameHash(spec.name);
        std::vector<float> values(static_cast<std::size_t>(count));
        // The top 24 bits give 0 to 2^24 - 1, which a float holds exactly; dividing by 2^23 and
        // subtracting 1 yields values from -1 up to just below 1.
        for (auto& value : values)
            value = bound * (static_cast<float>(splitmix(state) >> 40) / 8388608.0f - 1.0f);
        return values;
    };
}

void writeRandomWhisperModels(const std::filesystem::path& folder,
                              const WhisperDimensions& dimensions, std::uint64_t seed,
                              ML::WeightFormat format) {
    writeWhisperModels(folder, dimensions, randomWhisperTensors(seed), format);
}

} // namespace ModelTools
