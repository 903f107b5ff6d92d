// The model tools: the checkpoint converter's errors on damaged checkpoints, and the random
// model writer's determinism. Both on a checkpoint a few kilobytes large.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>

#include "platform/ml/MLModel.h"
#include "platform/ml/Safetensors.h"
#include "tests/platform/ml/RuntimeTestSupport.h"
#include "tools/lib/RandomWhisperModel.h"
#include "tools/lib/SpeakingWhisperModel.h"
#include "tools/lib/WhisperCheckpointConverter.h"

namespace {

using ModelTools::ModelToolsError;
using Json = nlohmann::json;

// Checkpoint draws its tensors' shapes from these numbers and repeats most of them in its config,
// so a change here must be made there too. Two heads over a width of 8 leave 4 channels each, and
// the alignment head {0, 1} is the second head of the only decoder layer.
ModelTools::WhisperDimensions smallestDimensions() {
    ModelTools::WhisperDimensions dims;
    dims.mels = 4;
    dims.samples = 1600;
    dims.audioContext = 4;
    dims.width = 8;
    dims.audioHeads = dims.textHeads = 2;
    dims.audioLayers = dims.textLayers = 1;
    dims.audioFeedForward = dims.textFeedForward = 16;
    dims.vocabulary = 16;
    dims.textContext = 8;
    dims.kvCacheLength = 8;
    dims.alignmentHeads = {{0, 1}};
    return dims;
}

// A whole checkpoint held in memory. A test changes one member to damage it, then write() puts it
// on disk, so the rest stays valid and the converter's complaint can come only from that change.
struct Checkpoint {
    // These are the names a checkpoint uses for the sizes in smallestDimensions(). The converter
    // checks tensor shapes against them: with d_model 8 and num_mel_bins 4 it expects conv1's
    // weight as [8, 4, 3].
    Json config = {{"num_mel_bins", 4},
                   {"max_source_positions", 4},
                   {"d_model", 8},
                   {"encoder_attention_heads", 2},
                   {"encoder_layers", 1},
                   {"encoder_ffn_dim", 16},
                   {"decoder_attention_heads", 2},
                   {"decoder_layers", 1},
                   {"decoder_ffn_dim", 16},
                   {"vocab_size", 16},
                   {"max_target_positions", 8}};
    // As JSON this is a list holding one [layer, head] pair, [[0, 1]].
    Json generation = {{"alignment_heads", {{0, 1}}}};
    // name -> (dtype, shape, values); every tensor float32 from the random writer's values.
    std::map<std::string, std::pair<std::vector<std::int64_t>, std::vector<float>>> tensors;
    // Exceptions to float32, by full tensor name; a tensor without an entry is written as F32.
    std::map<std::string, ML::SafetensorsDType> types;
    // When false, write() leaves tokenizer.json out.
    bool tokenizer = true;
    int tokenizerTokens = 16; // 15 in the vocabulary and one added token

    // The seed is fixed, so two fresh checkpoints hold equal weights and differ only where a test
    // changes them.
    Checkpoint() {
        const auto dims = smallestDimensions();
        const auto random = ModelTools::randomWhisperTensors(5);
        auto specs = ModelTools::encoderTensors(dims);
        for (auto& spec : ModelTools::decoderTensors(dims))
            specs.push_back(spec);
        // The specs' names lack the "model." prefix that a checkpoint's tensors carry. Tensors
        // that are not required must be skipped, because the random source returns nothing for
        // them and its result is dereferenced here.
        for (const auto& spec : specs)
            if (spec.required)
                tensors["model." + spec.name] = {spec.shape, *random(spec)};
    }

    // Lays the checkpoint out as the converter's input folder. It changes no member, and it
    // creates the folder if need be.
    void write(const std::filesystem::path& folder) const {
        std::filesystem::create_directories(folder);
        RuntimeTest::writeFile(folder / "config.json", config.dump());
        RuntimeTest::writeFile(folder / "generation_config.json", generation.dump());
        if (tokenizer) {
            Json vocabulary = Json::object();
            // The ids run from 0 to tokenizerTokens - 2, and the added token takes the last one.
            // With 16 tokens that is t0 to t14 and id 15 for the added token; with 17 the last id
            // is 16, one past the checkpoint's vocabulary.
            for (int id = 0; id + 1 < tokenizerTokens; ++id)
                vocabulary["t" + std::to_string(id)] = id;
            // The outermost braces make a list with one object in it, as "added_tokens" is a list
            // of tokens.
            const Json added = {{{"id", tokenizerTokens - 1}, {"content", "<|end|>"}}};
            RuntimeTest::writeFile(
                folder / "tokenizer.json",
                Json{{"model", {{"vocab", vocabulary}}}, {"added_tokens", added}}.dump());
        }
        ML::SafetensorsWriter writer;
        for (const auto& [name, tensor] : tensors) {
            // Only I32 has a branch of its own below; another type would be given the float bytes.
            // Both types take four bytes a value, so the same shape fits either.
            const auto type = types.count(name) ? types.at(name) : ML::SafetensorsDType::F32;
            std::vector<std::int32_t> integers(tensor.second.begin(), tensor.second.end());
            writer.add(name, type, tensor.first,
                       type == ML::SafetensorsDType::I32
                           ? std::as_bytes(std::span<const std::int32_t>(integers))
                           : std::as_bytes(std::span<const float>(tensor.second)));
        }
        writer.write(folder / "model.safetensors");
    }
};

// Runs the whole path on an undamaged checkpoint, which also shows that the fixture itself is
// valid; the damage cases below rest on that.
TEST(WhisperCheckpointConverter, ConvertsIntoModelsTheRuntimeLoads) {
    RuntimeTest::TemporaryFolder folder;
    Checkpoint().write(folder.path() / "checkpoint");
    ModelTools::convertWhisperCheckpoint(folder.path() / "checkpoint", folder.path() / "out");
    for (const auto* name : {"MelSpectrogram", "AudioEncoder", "TextDecoder"})
        EXPECT_NO_THROW(
            ML::MLModel::load(folder.path() / "out" / (std::string(name) + ".mlmodelc")))
            << name;
    const auto decoder = ML::MLModel::load(folder.path() / "out" / "TextDecoder.mlmodelc");
    EXPECT_TRUE(
        decoder->modelDescription().outputDescriptionsByName.count("alignment_heads_weights"));
    // The weights are opened directly because a model that loads does not tell which tensors were
    // stored.
    const auto weights = ML::SafetensorsFile::open(folder.path() / "out" / "TextDecoder.mlmodelc" /
                                                   "weights.safetensors");
    EXPECT_FALSE(weights->tensors().count("proj_out.weight")); // tied to the token embedding
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "out" / "tokenizer.json"));
}

// Each case damages one thing in a fresh checkpoint and expects a ModelToolsError that names it.
// The sizes far out of range, such as 2^62 decoder layers or a width of 2^31, must be refused by
// the limits on the config values.
TEST(WhisperCheckpointConverter, NamesWhatIsWrongWithADamagedCheckpoint) {
    struct Case {
        const char* fault;
        std::function<void(Checkpoint&)> damage;
        // A part of the expected text, not the whole. Where it starts with a quotation mark, the
        // name must follow at once, so "encoder.conv2.bias" would not match a message that gives
        // the name with its "model." prefix.
        const char* message;
    };
    const Case cases[] = {
        {"missing tensor", [](Checkpoint& c) { c.tensors.erase("model.decoder.layer_norm.bias"); },
         "no tensor \"model.decoder.layer_norm.bias\""},
        {"wrong shape",
         [](Checkpoint& c) {
             // The values are cut along with the shape, from 8 x 4 x 3 = 96 to 8 x 4 x 2 = 64.
             // Otherwise the shape and the data would disagree within the file, and that could be
             // reported in place of the mismatch with the config.
             c.tensors["model.encoder.conv1.weight"].first = {8, 4, 2};
             c.tensors["model.encoder.conv1.weight"].second.resize(64);
         },
         "\"model.encoder.conv1.weight\" has the shape [8, 4, 2], not [8, 4, 3]"},
        {"integer tensor",
         [](Checkpoint& c) {
             // write() then stores real 32-bit integers, so the file is well formed and only the
             // type is unexpected.
             c.types["model.encoder.layer_norm.weight"] = ML::SafetensorsDType::I32;
         },
         "\"model.encoder.layer_norm.weight\" is of type I32"},
        {"not finite",
         [](Checkpoint& c) { c.tensors["model.decoder.layers.0.fc1.bias"].second[3] = NAN; },
         "\"model.decoder.layers.0.fc1.bias\" holds a value that is not finite"},
        {"beyond half precision",
         [](Checkpoint& c) { c.tensors["model.encoder.conv2.bias"].second[0] = 1e6f; },
         "\"encoder.conv2.bias\" holds the value 1000000"},
        {"config key", [](Checkpoint& c) { c.config.erase("d_model"); }, "\"d_model\" is missing"},
        {"absurd layer count",
         [](Checkpoint& c) { c.config["decoder_layers"] = std::int64_t{1} << 62; },
         "\"decoder_layers\" is missing or not an integer from 1 to 256"},
        {"large layer count", [](Checkpoint& c) { c.config["encoder_layers"] = 1000000; },
         "\"encoder_layers\" is missing or not an integer from 1 to 256"},
        {"width beyond the runtime's", [](Checkpoint& c) { c.config["d_model"] = 1u << 31; },
         "\"d_model\" is missing or not an integer from 1 to 65536"},
        {"heads not dividing the width",
         [](Checkpoint& c) { c.config["encoder_attention_heads"] = 3; },
         "\"encoder_attention_heads\" 3 does not divide \"d_model\" 8"},
        {"tokenizer of another vocabulary", [](Checkpoint& c) { c.tokenizerTokens = 17; },
         "has 17 tokens, the checkpoint's vocabulary 16"},
        {"alignment head",
         [](Checkpoint& c) {
             // The decoder has one layer, so layer 1 does not exist although the pair is well
             // formed.
             c.generation["alignment_heads"] = {{1, 0}};
         },
         "\"alignment_heads\" must be a list of [layer, head] pairs"},
        {"tokenizer", [](Checkpoint& c) { c.tokenizer = false; }, "no tokenizer.json"},
    };
    for (const auto& c : cases) {
        RuntimeTest::TemporaryFolder folder;
        Checkpoint checkpoint;
        c.damage(checkpoint);
        checkpoint.write(folder.path() / "checkpoint");
        // The text matters as well as the type, so the error is caught by hand. ADD_FAILURE does
        // not end the test, and the cases after a missed fault still run.
        try {
            ModelTools::convertWhisperCheckpoint(folder.path() / "checkpoint",
                                                 folder.path() / "out");
            ADD_FAILURE() << c.fault << " was not reported";
        } catch (const ModelToolsError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.fault << ": " << error.what();
        }
    }
}

// Converts into one output folder three times: a good checkpoint, one that fails halfway, and a
// good one with other weights. The files are compared around the failure, and the success is
// checked for what it replaces and what it keeps.
TEST(WhisperCheckpointConverter, AFailedConversionLeavesTheEarlierOneWhole) {
    RuntimeTest::TemporaryFolder folder;
    const auto output = folder.path() / "out";
    Checkpoint().write(folder.path() / "good");
    ModelTools::convertWhisperCheckpoint(folder.path() / "good", output);
    // A file the converter knows nothing of, to tell replacing the models from replacing the
    // folder.
    RuntimeTest::writeFile(output / "notes.txt", "kept");
    // Maps each file's path to its contents. It walks the whole temporary folder and not just the
    // output, so that files a failed conversion leaves next to the output show up too; the good
    // input is skipped.
    const auto readAll = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
            if (entry.is_regular_file() &&
                entry.path().string().find("/good/") == std::string::npos)
                files[entry.path().string()] = RuntimeTest::readFile(entry.path());
        return files;
    };
    const auto before = readAll();

    // The last tensor the decoder reads is damaged: the encoder was already written.
    Checkpoint damaged;
    // Half precision ends at 65504, so 1e6 cannot be stored. The tensor is present with the right
    // shape, so the fault lies in its value alone.
    damaged.tensors["model.decoder.layer_norm.bias"].second[0] = 1e6f;
    damaged.write(folder.path() / "damaged");
    EXPECT_THROW(ModelTools::convertWhisperCheckpoint(folder.path() / "damaged", output),
                 ModelToolsError);
    // readAll() does not skip this input, so it must go before the comparison or its files would
    // count as a difference.
    std::filesystem::remove_all(folder.path() / "damaged");
    EXPECT_EQ(readAll(), before); // nothing changed, nothing left beside the output

    // A conversion that succeeds replaces the models and keeps what else the folder holds.
    Checkpoint other;
    // The random bias lies within ±0.05, so 0.5 is sure to differ from it. Without this change the
    // weights would equal those of the first conversion and the comparison below would fail.
    other.tensors["model.decoder.layer_norm.bias"].second[0] = 0.5f;
    other.write(folder.path() / "other");
    ModelTools::convertWhisperCheckpoint(folder.path() / "other", output);
    EXPECT_EQ(RuntimeTest::readFile(output / "notes.txt"), "kept");
    EXPECT_NE(RuntimeTest::readFile(output / "TextDecoder.mlmodelc" / "weights.safetensors"),
              before.at((output / "TextDecoder.mlmodelc" / "weights.safetensors").string()));
    // The three entries are the inputs "good" and "other" and the output "out". Unlike readAll(),
    // this counts folders as well, so an empty one left behind would be noticed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              3);
}

TEST(RandomWhisperModel, SameSeedSameWeightsOtherSeedOtherWeights) {
    RuntimeTest::TemporaryFolder folder;
    const auto dims = smallestDimensions();
    // Writes a model under its own name and returns the raw bytes of the decoder's weights, so
    // equality means equal to the bit.
    const auto weightsOf = [&](const std::string& name, std::uint64_t seed) {
        ModelTools::writeRandomWhisperModels(folder.path() / name, dims, seed);
        return RuntimeTest::readFile(folder.path() / name / "TextDecoder.mlmodelc" /
                                     "weights.safetensors");
    };
    EXPECT_EQ(weightsOf("a", 3), weightsOf("b", 3));
    // This writes "a" a second time over the first, so the writer must accept a folder that
    // already holds models.
    EXPECT_NE(weightsOf("a", 3), weightsOf("c", 4));
    EXPECT_NO_THROW(ML::MLModel::load(folder.path() / "a" / "AudioEncoder.mlmodelc"));
    EXPECT_TRUE(ModelTools::whisperPreset("small").has_value());
    EXPECT_EQ(ModelTools::whisperPreset("small")->width, 768);
    EXPECT_FALSE(ModelTools::whisperPreset("huge").has_value());
    const auto large = *ModelTools::whisperPreset("large-v3");
    const auto turbo = *ModelTools::whisperPreset("large-v3-turbo");
    EXPECT_EQ(std::tuple(large.width, large.mels, large.audioLayers, large.textLayers),
              std::tuple(1280, 128, 32, 32));
    EXPECT_EQ(std::tuple(turbo.width, turbo.mels, turbo.audioLayers, turbo.textLayers),
              std::tuple(1280, 128, 32, 4));
    // The first of a pair is the layer, counted from 0: the last of turbo's 4 decoder layers is 3.
    EXPECT_EQ(turbo.alignmentHeads.front().first, 3);
}

// Compressed random models: the manifest names the format of every matrix the writer compressed
// (a q4 one whose rows do not split into groups of 32 as q8), positions, biases and norms stay
// half precision, and the models load.
TEST(RandomWhisperModel, CompressedModelsNameTheirFormatsAndLoad) {
    RuntimeTest::TemporaryFolder folder;
    auto dims = smallestDimensions();
    // At this width the rows of fc2 hold 64 values and those of conv2 32 x 3 = 96, both multiples
    // of 32, so q4 applies. conv1's rows stay at 4 x 3 = 12 and show the fallback to q8. A width
    // of 8 would leave conv2 with rows of 24.
    dims.width = 32;
    dims.audioFeedForward = dims.textFeedForward = 64;
    for (const auto format : {ML::WeightFormat::q8, ML::WeightFormat::q4}) {
        const auto path = folder.path() / std::string(ML::weightFormatName(format));
        ModelTools::writeRandomWhisperModels(path, dims, 1, format);
        const auto manifest =
            ML::ModelManifest::read(path / "AudioEncoder.mlmodelc" / "model.json");
        const auto& formats = manifest.weightFormats;
        EXPECT_EQ(formats.at("encoder.layers.0.fc2.weight"), format);
        EXPECT_EQ(formats.at("encoder.conv2.weight"), format);
        EXPECT_EQ(formats.at("encoder.conv1.weight"), ML::WeightFormat::q8); // 4 mels x 3 columns
        // Tensors kept in half precision are absent from the map, not listed as f16.
        EXPECT_FALSE(formats.contains("encoder.embed_positions.weight"));
        EXPECT_FALSE(formats.contains("encoder.layers.0.fc2.bias"));
        for (const auto* name : {"AudioEncoder", "TextDecoder"})
            EXPECT_NO_THROW(ML::MLModel::load(path / (std::string(name) + ".mlmodelc"))) << name;
    }
    EXPECT_EQ(ModelTools::weightFormatNamed("q4"), ML::WeightFormat::q4);
    try {
        ModelTools::weightFormatNamed("q5");
        ADD_FAILURE();
    } catch (const ModelToolsError& error) {
        EXPECT_STREQ(error.what(), "The weight format \"q5\" is not one of f16, q8 and q4");
    }
}

// What the speaking model says comes out of the program's pipeline (tests/app/cli); here, the
// dimensions it cannot speak in.
TEST(SpeakingWhisperModel, NamesTheDimensionsItCannotSpeakIn) {
    // The vocabulary is checked before the width, so it has to be right here for the width of 8 to
    // be reported. The least width is 10: two channels for each of the script's four steps, one
    // for what is heard and one for the gate.
    auto narrow = smallestDimensions();
    narrow.vocabulary = 51865;
    const std::pair<ModelTools::WhisperDimensions, const char*> cases[] = {
        {*ModelTools::whisperPreset("large-v3"),
         "A speaking model needs the multilingual vocabulary of 51865 tokens, not 51866"},
        {narrow, "A speaking model needs a width of 10 or more, not 8"},
    };
    for (const auto& [dims, message] : cases) {
        try {
            // The dimensions are checked in this call, before any tensor is asked for, so the
            // returned source can be dropped.
            ModelTools::speakingWhisperTensors(dims);
            ADD_FAILURE() << message;
        } catch (const ModelToolsError& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
}

} // namespace
