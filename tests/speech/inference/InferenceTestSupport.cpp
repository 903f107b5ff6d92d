/*
 * Builds the models and tokenizer the inference tests run on. ScriptedDecoder::write puts a test's
 * script into a model manifest on disk and registers the network type that can run it. Loading
 * that folder creates a ScriptedNetwork from the manifest, which answers each step from the script
 * and throws if the masks or the value cache do not fit the position being fed. What it returns as
 * cache updates encodes the token and position, so scriptedTokenAt and scriptedPositionAt can read
 * back from the caches what was fed. The tokenizer and the tiny random model are created on first
 * use and then shared by the whole test program.
 */
#include "InferenceTestSupport.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "core/tokenizers/TokenizerLoading.h"
#include "platform/ml/Architecture.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/ModelManifest.h"
#include "platform/ml/Safetensors.h"
#include "speech/values/WhisperError.h"
#include "tests/support/TestPaths.h"
#include "tools/lib/RandomWhisperModel.h"

namespace InferenceTest {

namespace fs = std::filesystem;
using ML::MLMultiArray;
using ML::MLMultiArrayDataType;

namespace {

// Links the manifest to the network: write stores this name in it and registerScriptedDecoder
// registers the factory under the same one.
const char* const scriptedArchitecture = "scripted-whisper-decoder";

fs::path tokenizerFixture() {
    return fs::path(TestPaths::fixturesFolder) / "tokenizers" / "whisper-multilingual";
}

// Throws the runtime's own error type, so a failed check reaches the decoder as a model error
// would.
[[noreturn]] void reject(const std::string& reason) {
    throw ML::MLModelError(ML::MLModelError::Code::generic, "Scripted decoder: " + reason);
}

// Holds nothing that changes between predictions; the position comes in with the inputs, so steps
// can be repeated or taken from several decodes.
class ScriptedNetwork : public ML::Architecture {
public:
    // The numbers after each name are the range passed along with it. The embedding needs at least
    // 2 rows because the fed token is split over an even and an odd one, and the end token must be
    // an index into the vocabulary.
    explicit ScriptedNetwork(const ML::ModelManifest& manifest) {
        const auto& hyper = manifest.hyperparameters;
        vocabulary_ = manifest.integerHyperparameter("n_vocab", 2, 1 << 20);
        embedDim_ = manifest.integerHyperparameter("kv_cache_embed", 2, 1 << 16);
        cacheLength_ = manifest.integerHyperparameter("kv_cache_length", 1, 1 << 16);
        frames_ = manifest.integerHyperparameter("n_audio_ctx", 1, 1 << 16);
        endToken_ =
            static_cast<int>(manifest.integerHyperparameter("end_token", 0, vocabulary_ - 1));
        // The fields are read by place, so this order must match the one in which
        // ScriptedDecoder::write pushes them.
        for (const auto& step : hyper.at("script"))
            steps_.push_back({step.at(0).get<int>(), step.at(1).get<float>(), step.at(2).get<int>(),
                              step.at(3).get<int>(), step.at(4).get<float>()});
        // Only outputs the manifest declares are returned by predict, which is how a test obtains
        // a model lacking one of them.
        for (const auto& output : manifest.outputs)
            outputs_.insert(output.name);
    }

    // Validates the state first and answers second, so a decoding loop that manages its masks or
    // caches wrongly fails at the first bad step and not through odd tokens later.
    Features predict(const Features& inputs, Features*) const override {
        const auto position = static_cast<std::int64_t>(double(inputs.at("cache_length")[0]));
        const auto token = static_cast<int>(double(inputs.at("input_ids")[0]));
        if (position < 0 || position >= cacheLength_)
            reject("cache_length " + std::to_string(position) + " is outside the cache");
        checkMasks(inputs.at("kv_cache_update_mask"), inputs.at("decoder_key_padding_mask"),
                   position);
        // Each step returns its position as the value update, so column q must hold q once it has
        // been stored. At position 3, columns 0 to 2 must read 0, 1, 2; a skipped or misplaced
        // update is caught here. Row 0 stands for the whole column.
        const auto& values = inputs.at("value_cache");
        for (std::int64_t q = 0; q < position; ++q)
            if (double(values[{0, 0, 0, q}]) != static_cast<double>(q))
                reject("the value cache does not hold position " + std::to_string(q) +
                       " when position " + std::to_string(position) + " is fed");

        // Past the end of the script the answer is the end token, which lets a decode finish. The
        // fields not given keep their defaults, so frame 0 gets weight 1.
        const auto step = position < static_cast<std::int64_t>(steps_.size())
                              ? steps_[static_cast<std::size_t>(position)]
                              : ScriptedStep{endToken_, 0.0f, 0};
        Features outputs;
        if (outputs_.count("logits")) {
            MLMultiArray logits({1, 1, vocabulary_}, MLMultiArrayDataType::float16);
            // The other logits stay 0, which favouredLogit counts on.
            logits[step.token] = favouredLogit(step.logProb);
            outputs.emplace("logits", logits);
        }
        MLMultiArray keys({1, embedDim_, 1, 1}, MLMultiArrayDataType::float16);
        MLMultiArray positions({1, embedDim_, 1, 1}, MLMultiArrayDataType::float16);
        for (std::int64_t row = 0; row < embedDim_; ++row) {
            // A token id such as 50258 is too large to be exact in half precision, so it is stored
            // in two parts: 50258 / 256 = 196 in even rows and the remainder 82 in odd rows.
            keys[row] = row % 2 == 0 ? token / 256 : token % 256;
            positions[row] = static_cast<double>(position);
        }
        if (outputs_.count("key_cache_updates"))
            outputs.emplace("key_cache_updates", keys);
        if (outputs_.count("value_cache_updates"))
            outputs.emplace("value_cache_updates", positions);
        if (outputs_.count("alignment_heads_weights")) {
            MLMultiArray weights({1, frames_}, MLMultiArrayDataType::float16);
            // Frame 2 with 3 frames sets 2, 3 and 4.
            for (int frame = step.frame; frame < step.frame + step.frames; ++frame)
                weights[frame] = step.weight;
            outputs.emplace("alignment_heads_weights", weights);
        }
        return outputs;
    }

private:
    // At position 3 the update mask must be 1 at 3 alone, and the padding mask 0 at 0 to 3 and
    // -10000 from 4 on. Exact comparison works because half precision holds these values exactly.
    void checkMasks(const MLMultiArray& update, const MLMultiArray& padding,
                    std::int64_t position) const {
        for (std::int64_t q = 0; q < cacheLength_; ++q) {
            if (double(update[q]) != (q == position ? 1.0 : 0.0))
                reject("kv_cache_update_mask is " + std::to_string(double(update[q])) +
                       " at position " + std::to_string(q) + " when position " +
                       std::to_string(position) + " is fed");
            if (double(padding[q]) != (q <= position ? 0.0 : -10000.0))
                reject("decoder_key_padding_mask is " + std::to_string(double(padding[q])) +
                       " at position " + std::to_string(q) + " when position " +
                       std::to_string(position) + " is fed");
        }
    }

    // The logit that, with every other logit 0, gives the token that log-probability.
    double favouredLogit(float logProb) const {
        // For a log-probability of 0 the formula below would take the logarithm of 0 and give
        // infinity. A logit of 30 is finite and outweighs the zeros: with 51865 tokens the others
        // share about 5e-9 of the probability.
        if (logProb > -1e-4f)
            return 30.0;
        const double p = logProb;
        // Solves p = x - log(exp(x) + V - 1) for x, where V is the vocabulary size. For a
        // probability of one half and V = 51865, x is log(51864), about 10.86: the favoured token
        // then weighs as much as all others together.
        return p + std::log(static_cast<double>(vocabulary_ - 1)) - std::log1p(-std::exp(p));
    }

    std::int64_t vocabulary_, embedDim_, cacheLength_, frames_;
    int endToken_;
    std::vector<ScriptedStep> steps_;
    std::set<std::string> outputs_;
};

ML::MLFeatureDescription feature(const std::string& name, MLMultiArrayDataType dataType,
                                 std::vector<std::int64_t> shape) {
    return {name, ML::MLFeatureType::multiArray,
            ML::MLMultiArrayConstraint{std::move(shape), dataType}};
}

// Every write calls this, but the registry is shared by the whole program, so call_once keeps it
// to a single registration even with several threads. The factory ignores the weights file, since
// the manifest holds all the network needs.
void registerScriptedDecoder() {
    static std::once_flag once;
    std::call_once(once, [] {
        ML::ArchitectureRegistry::shared().add(
            scriptedArchitecture,
            [](const ML::ModelManifest& manifest, std::shared_ptr<const ML::SafetensorsFile>,
               const ML::MLModelConfiguration&) {
                return std::make_unique<ScriptedNetwork>(manifest);
            });
    });
}

} // namespace

// Callers receive the same object, so a change made to it through one decoder would be seen by the
// others.
std::shared_ptr<Sonalet::WhisperTokenizer> multilingualTokenizer() {
    static const auto tokenizer = std::make_shared<Sonalet::WhisperTokenizerWrapper>(
        OndrelCore::AutoTokenizerWrapper::fromModelFolder(tokenizerFixture(), {}, true),
        tokenizerFixture());
    return tokenizer;
}

const fs::path& tinyModelFolder() {
    // Static like the path below, so the folder object lives until the program ends, and declared
    // first because the path is built from it.
    static const TemporaryFolder folder;
    static const fs::path models = [] {
        const auto path = folder.path() / "openai_whisper-tiny";
        ModelTools::writeRandomWhisperModels(path, *ModelTools::whisperPreset("tiny"), 0);
        // Copying without options throws if the target exists, so a tokenizer file may not share
        // its name with one the model writer has just made.
        for (const auto& entry : fs::directory_iterator(tokenizerFixture()))
            fs::copy_file(entry.path(), path / entry.path().filename());
        return path;
    }();
    return models;
}

// Each call gives a new decoder, while the model files behind it are written once and shared.
std::unique_ptr<Sonalet::TextDecoder> tinyDecoder() {
    auto decoder = std::make_unique<Sonalet::TextDecoder>();
    decoder->loadModel(tinyModelFolder() / "TextDecoder.mlmodelc", ML::MLComputeUnits::all);
    decoder->setTokenizer(multilingualTokenizer());
    decoder->setIsModelMultilingual(true);
    return decoder;
}

MLMultiArray tinyEncoderOutput(int seed) {
    MLMultiArray embeds({1, 64, 1, 1500}, MLMultiArrayDataType::float16);
    // The seed scales the frequency of the wave; adding 1 keeps seed 0 from giving all zeros. The
    // values stay between -1 and 1.
    for (std::int64_t i = 0; i < embeds.count(); ++i)
        embeds[i] = std::sin(0.001 * static_cast<double>(i * (seed + 1)));
    return embeds;
}

ModelTools::WhisperDimensions tinyDimensions(std::int64_t cacheLength, std::int64_t frames,
                                             std::int64_t vocabulary) {
    auto dimensions = *ModelTools::whisperPreset("tiny");
    dimensions.kvCacheLength = cacheLength;
    dimensions.audioContext = frames;
    // Samples must follow the frames: 8 frames need 2560 samples, and 1500 need 480000.
    dimensions.samples = frames * 320;
    dimensions.vocabulary = vocabulary;
    return dimensions;
}

// Writes a complete model folder, a manifest plus a weights file, that loads like any other model.
fs::path ScriptedDecoder::write(const fs::path& folder, const std::string& name) const {
    registerScriptedDecoder();
    ML::ModelManifest manifest;
    manifest.architecture = scriptedArchitecture;
    nlohmann::ordered_json script = nlohmann::ordered_json::array();
    for (const auto& step : steps)
        script.push_back({step.token, step.logProb, step.frame, step.frames, step.weight});
    manifest.hyperparameters = {{"n_vocab", vocabulary},          {"kv_cache_embed", embedDim},
                                {"kv_cache_length", cacheLength}, {"n_audio_ctx", frames},
                                {"end_token", endToken},          {"script", script}};
    const auto half = MLMultiArrayDataType::float16, int32 = MLMultiArrayDataType::int32;
    // The decoder takes its array shapes from these descriptions. The encoder output is declared
    // as an input too, although the scripted network does not read it.
    manifest.inputs = {feature("input_ids", int32, {1}),
                       feature("cache_length", int32, {1}),
                       feature("key_cache", half, {1, embedDim, 1, cacheLength}),
                       feature("value_cache", half, {1, embedDim, 1, cacheLength}),
                       feature("kv_cache_update_mask", int32, {1, cacheLength}),
                       feature("encoder_output_embeds", half, {1, width, 1, frames}),
                       feature("decoder_key_padding_mask", half, {1, cacheLength})};
    std::vector<ML::MLFeatureDescription> outputs = {
        feature("logits", half, {1, 1, vocabulary}),
        feature("key_cache_updates", half, {1, embedDim, 1, 1}),
        feature("value_cache_updates", half, {1, embedDim, 1, 1})};
    if (alignment)
        outputs.push_back(feature("alignment_heads_weights", half, {1, frames}));
    // An omitted output disappears from the description and, since the network looks at the
    // manifest, from the predictions as well.
    for (auto& output : outputs)
        if (!omittedOutputs.count(output.name))
            manifest.outputs.push_back(std::move(output));

    const auto modelFolder = folder / (name + ".mlmodelc");
    fs::create_directories(modelFolder);
    // The temporary stream is closed at the end of this statement, so the manifest is complete
    // before the path is returned.
    std::ofstream(modelFolder / "model.json") << manifest.json();
    // Holds metadata and no tensors, as the scripted network has no weights.
    ML::SafetensorsWriter weights;
    weights.addMetadata("purpose", "scripted test decoder");
    weights.write(modelFolder / "weights.safetensors");
    return modelFolder;
}

// Reverses the split made in predict: 196 x 256 + 82 = 50258. A column still at its initial zeros
// reads as token 0.
int scriptedTokenAt(const Sonalet::DecodingInputs& inputs, std::int64_t position) {
    const auto& keys = inputs.keyCache();
    return static_cast<int>(double(keys[{0, 0, 0, position}])) * 256 +
           static_cast<int>(double(keys[{0, 1, 0, position}]));
}

// Row 0 is enough because predict gives every row the same position. A column not yet written
// reads 0, just like position 0.
int scriptedPositionAt(const Sonalet::DecodingInputs& inputs, std::int64_t position) {
    return static_cast<int>(double(inputs.valueCache()[{0, 0, 0, position}]));
}

// Rounds to half precision first, then copies the bytes, which avoids reading the value through a
// pointer of another type. For 1.0 the result is 0x3C00.
std::uint16_t halfBits(double value) {
    const auto half = static_cast<_Float16>(value);
    std::uint16_t bits;
    std::memcpy(&bits, &half, sizeof bits);
    return bits;
}

} // namespace InferenceTest
