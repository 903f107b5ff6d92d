#include "tools/lib/SpeakingWhisperModel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ModelTools {

namespace {

// Token ids of the multilingual vocabulary.
constexpr int endOfText = 50257;
constexpr int startOfTranscript = 50258;
constexpr int english = 50259;
constexpr int noTimestamps = 50363;
constexpr int hello = 2425; // " Hello"
constexpr int world = 1002; // " world"
constexpr std::int64_t multilingualVocabulary = 51865;

// What the decoder says after each token it reads. Step k owns the decoder's channels 2k and
// 2k + 1: its token's embedding is +tokenSize there and -tokenSize in the other.
struct Step {
    int input;
    int output;
};
constexpr Step script[] = {
    {startOfTranscript, english}, {noTimestamps, hello}, {hello, world}, {world, endOfText}};
constexpr int promptStep = 1; // where sound or silence decides
constexpr float tokenSize = 4;

// The encoder writes whether a frame is heard into its channel `heard`, beside a channel that is
// always `steady`, so that its final layer norm keeps the difference: about -0.13 for silence,
// from 5.5 up to 7.9 for sound.
constexpr std::int64_t heard = 0;
constexpr std::int64_t steady = 1;
constexpr float steadyLevel = 4;
// Whisper scales log-mel values so that digital silence is -1.5 in every bin, and sound, however
// faint, lies above that. conv1 measures a frame's mean against it: 0.2 above is the threshold,
// 0.4 above a full `steadyLevel`.
constexpr float loudnessGain = 20;
constexpr float silenceLevel = -1.5f;
constexpr float loudnessThreshold = 4;

// The decoder's channels after the script's pairs: the encoder's `heard` of the loudest frames,
// which the first cross-attention's first head picks (its query is a constant and its key
// `heard`, so that one frame heard outweighs all of a window's silent ones), and the gate that
// the first feed-forward opens when the prompt's last token meets sound. Every other weight is 0,
// and every layer norm's scale 1.
constexpr auto heardChannel = static_cast<std::int64_t>(2 * std::size(script));
constexpr std::int64_t gateChannel = heardChannel + 1;
constexpr float loudestQuery = 10;
constexpr float heardScale = tokenSize / 5.5f;
constexpr float gatePromptWeight = 1;
constexpr float gateHeardWeight = 2;
constexpr float gateThreshold = 14;
constexpr float gateSize = tokenSize;

// The output projection: each step's token scores `scriptWeight` times its pair's difference
// (about 8 to 11 after the final layer norm), so it outscores the rest of the vocabulary,
// whose scores are 0, by 47 or more. After the prompt the end of text scores `silenceWeight` on
// the prompt's pair and " Hello" `gateWeight` more on the gate: silence ends the text, sound
// goes on with words.
constexpr float scriptWeight = 6;
constexpr float silenceWeight = 8;
constexpr float gateWeight = 10;

std::int64_t countOf(const TensorSpec& spec) {
    std::int64_t count = 1;
    for (const auto extent : spec.shape)
        count *= extent;
    return count;
}

} // namespace

TensorSource speakingWhisperTensors(const WhisperDimensions& dims) {
    if (dims.vocabulary != multilingualVocabulary)
        throw ModelToolsError("A speaking model needs the multilingual vocabulary of 51865 "
                              "tokens, not " +
                              std::to_string(dims.vocabulary));
    if (dims.width < gateChannel + 1)
        throw ModelToolsError("A speaking model needs a width of " +
                              std::to_string(gateChannel + 1) + " or more, not " +
                              std::to_string(dims.width));
    return [dims](const TensorSpec& spec) -> std::optional<std::vector<float>> {
        const auto& name = spec.name;
        const auto d = dims.width;
        const bool normScale =
            name.find("layer_norm") != std::string::npos && name.ends_with(".weight");
        std::vector<float> values(static_cast<std::size_t>(countOf(spec)), normScale ? 1.0f : 0.0f);
        const auto at = [&](std::int64_t index) -> float& {
            return values[static_cast<std::size_t>(index)];
        };
        const auto pair = [&](std::int64_t row, std::size_t step, float weight) {
            at(row * d + 2 * static_cast<std::int64_t>(step)) += weight;
            at(row * d + 2 * static_cast<std::int64_t>(step) + 1) -= weight;
        };

        if (name == "encoder.conv1.weight") {
            for (std::int64_t m = 0; m < dims.mels; ++m)
                at((heard * dims.mels + m) * 3 + 1) = loudnessGain / static_cast<float>(dims.mels);
        } else if (name == "encoder.conv1.bias") {
            at(heard) = -loudnessGain * silenceLevel - loudnessThreshold;
        } else if (name == "encoder.conv2.weight") {
            at((heard * d + heard) * 3 + 1) = 1;
        } else if (name == "encoder.conv2.bias") {
            at(steady) = steadyLevel;
        } else if (name == "decoder.embed_tokens.weight") {
            for (std::size_t step = 0; step < std::size(script); ++step)
                pair(script[step].input, step, tokenSize);
        } else if (name == "decoder.layers.0.encoder_attn.q_proj.bias") {
            at(heard) = loudestQuery;
        } else if (name == "decoder.layers.0.encoder_attn.k_proj.weight" ||
                   name == "decoder.layers.0.encoder_attn.v_proj.weight") {
            at(heard * d + heard) = 1;
        } else if (name == "decoder.layers.0.encoder_attn.out_proj.weight") {
            at(heardChannel * d + heard) = heardScale;
        } else if (name == "decoder.layers.0.fc1.weight") {
            pair(0, promptStep, gatePromptWeight);
            at(heardChannel) = gateHeardWeight;
        } else if (name == "decoder.layers.0.fc1.bias") {
            at(0) = -gateThreshold;
        } else if (name == "decoder.layers.0.fc2.weight") {
            at(gateChannel * dims.textFeedForward) = gateSize;
        } else if (name == "proj_out.weight") {
            for (std::size_t step = 0; step < std::size(script); ++step)
                pair(script[step].output, step, scriptWeight);
            pair(endOfText, promptStep, silenceWeight);
            at(hello * d + gateChannel) = gateWeight;
        }
        return values;
    };
}

void writeSpeakingWhisperModels(const std::filesystem::path& folder,
                                const WhisperDimensions& dimensions, ML::WeightFormat format) {
    writeWhisperModels(folder, dimensions, speakingWhisperTensors(dimensions), format);
}

} // namespace ModelTools
