/*
 * Writes small affine models to temporary folders, loads them and checks predictions, state,
 * threads and errors. AffineModel supplies both sides of a comparison: write puts model.json and
 * weights.safetensors on disk for MLModel::load, and apply computes the y that a prediction from x
 * should give. The failure tests look for a fragment of the expected wording in the MLModelError,
 * so rewording a message in the runtime breaks them. The manifest tests pass text straight to
 * ModelManifest::parse and need no folder.
 */
#include "platform/ml/MLModel.h"

#include <algorithm>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.h"
#include "platform/ml/MLShapedArray.h"

using namespace ML;
using RuntimeTest::AffineModel;
using RuntimeTest::TemporaryFolder;

namespace {

MLMultiArray vector(const std::vector<float>& values) {
    return MLMultiArray(MLShapedArray<float>(values, {static_cast<std::int64_t>(values.size())}));
}

// Runs one stateless prediction and copies y out as floats. It keeps no shared data of its own, so
// the concurrency test can call it from several threads.
std::vector<float> predict(const MLModel& model, const std::vector<float>& x) {
    const auto output = model.prediction(MLDictionaryFeatureProvider({{"x", vector(x)}}));
    return MLShapedArray<float>(output->featureValue("y")->multiArrayValue()).scalars();
}

// The message of the MLModelError that loading the folder raises; fails the test on success or
// on another error.
std::string loadError(const std::filesystem::path& folder) {
    try {
        MLModel::load(folder);
    } catch (const MLModelError& error) {
        return error.what();
    }
    // Reached only when load returned. The failure does not stop the test, and the empty string
    // returned next cannot contain the wanted fragment, so the caller's check fails too.
    ADD_FAILURE() << "loaded " << folder;
    return {};
}

// A model folder written for the test, and the bytes of its two files.
class WrittenModel : public ::testing::Test {
protected:
    // Members initialise in the order they are declared, and that order matters: the folder must
    // exist before affine is written into it, and good must be written before its two files are
    // read back.
    TemporaryFolder folder;
    const AffineModel affine = AffineModel::make(3, 2, 7);
    const std::filesystem::path good = affine.write(folder.path());
    const std::string manifest = RuntimeTest::readFile(good / "model.json");
    const std::string weights = RuntimeTest::readFile(good / "weights.safetensors");
};

} // namespace

TEST(MLModel, LoadsAFolderAndPredicts) {
    TemporaryFolder folder;
    const auto affine = AffineModel::make(5, 7, 1);
    const auto model =
        MLModel::load(affine.write(folder.path()), MLModelConfiguration{MLComputeUnits::cpuOnly});
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuOnly);
    const auto& outputs = model->modelDescription().outputDescriptionsByName;
    ASSERT_TRUE(outputs.contains("y"));
    EXPECT_EQ(outputs.at("y").multiArrayConstraint->shape, std::vector<std::int64_t>{7});

    const std::vector<float> x{0.25f, -1.5f, 2, 0, 0.75f};
    EXPECT_EQ(predict(*model, x), affine.apply(x));
    const auto output = model->prediction(MLDictionaryFeatureProvider({{"x", vector(x)}}));
    EXPECT_EQ(output->featureNames(), std::set<std::string>{"y"});
}

TEST(MLModel, EachPredictionGivesItsOwnArrays) {
    TemporaryFolder folder;
    const auto model = MLModel::load(AffineModel::make(2, 2, 2).write(folder.path()));
    const MLDictionaryFeatureProvider input({{"x", vector({1, 1})}});
    // Both arrays are held until the comparison. If the first were released earlier, its memory
    // could be handed out again and the addresses would prove nothing.
    const auto first = model->prediction(input)->featureValue("y")->multiArrayValue();
    const auto second = model->prediction(input)->featureValue("y")->multiArrayValue();
    EXPECT_NE(first.dataPointer(), second.dataPointer());
}

TEST(MLModel, RejectsInputsThatDoNotMatchTheDescription) {
    TemporaryFolder folder;
    const auto model = MLModel::load(AffineModel::make(3, 2, 3).write(folder.path()));
    // One fault per case: no x, two elements where the model takes three, then the right shape
    // with the wrong element type.
    const struct {
        std::map<std::string, MLFeatureValue> features;
        std::string message;
    } cases[] = {
        {{}, "Input \"x\" is required but was not given"},
        {{{"x", vector({1, 2})}},
         "Input \"x\" is a float32 array of shape [2] where the model "
         "takes float32 of shape [3]"},
        {{{"x", MLMultiArray({3}, MLMultiArrayDataType::float16)}},
         "Input \"x\" is a float16 array of shape [3]"},
    };
    for (const auto& c : cases) {
        try {
            model->prediction(MLDictionaryFeatureProvider(c.features));
            ADD_FAILURE() << c.message;
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.code(), MLModelError::Code::featureType);
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(MLModel, StatefulPredictionsUpdateTheirState) {
    TemporaryFolder folder;
    const auto affine = AffineModel::make(2, 3, 4);
    const auto model = MLModel::load(affine.write(folder.path()));
    // The same affine parameters under a second name, so a check of sizes alone could not tell
    // this model's state from the first one's.
    const auto other = MLModel::load(affine.write(folder.path(), "Other"));
    auto state = model->makeState();
    const MLDictionaryFeatureProvider input({{"x", vector({1, -1})}});
    model->prediction(input, *state);
    model->prediction(input, *state);
    const auto y = affine.apply({1, -1});
    state->withMultiArray("total", [&](MLMultiArray& total) {
        // Each run adds its y to total, so two runs on one input leave 2 * y, provided total
        // started at zero. Doubling a float is exact, hence the plain equality.
        for (std::int64_t i = 0; i < 3; ++i)
            EXPECT_EQ(static_cast<double>(total[i]), 2 * y[static_cast<std::size_t>(i)]);
    });
    EXPECT_THROW(state->withMultiArray("missing", [](MLMultiArray&) {}), MLModelError);
    // A state is accepted only by the model that made it.
    EXPECT_THROW(other->prediction(input, *state), MLModelError);
}

TEST(MLModel, ConcurrentPredictionsMatchSerialOnes) {
    TemporaryFolder folder;
    const auto model = MLModel::load(AffineModel::make(64, 96, 5).write(folder.path()));
    std::vector<std::vector<float>> inputs;
    std::mt19937 random(6);
    std::uniform_int_distribution<int> quarters(-8, 8);
    for (int i = 0; i < 16; ++i) {
        std::vector<float> x(64);
        for (auto& value : x)
            value = static_cast<float>(quarters(random)) / 4;
        inputs.push_back(x);
    }
    std::vector<std::vector<float>> serial;
    for (const auto& x : inputs)
        serial.push_back(predict(*model, x));

    // Sized before the threads start and not resized afterwards, so each thread can append to its
    // own inner vector without a lock. The index t is captured by value because the loop goes on
    // changing it.
    std::vector<std::vector<std::vector<float>>> concurrent(6);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < concurrent.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                for (const auto& x : inputs)
                    concurrent[t].push_back(predict(*model, x));
        });
    for (auto& thread : threads)
        thread.join();
    // Each thread has 5 * 16 = 80 results, in input order round after round, so result 37 belongs
    // to input 37 % 16 = 5.
    for (const auto& results : concurrent)
        for (std::size_t i = 0; i < results.size(); ++i)
            ASSERT_EQ(results[i], serial[i % serial.size()]);
}

TEST_F(WrittenModel, LoadErrorsNameTheFault) {

    // Writes a folder with the given manifest and weights and returns its path. An empty string
    // leaves that file out, which is how the missing-file cases are made.
    const auto variant = [&](const std::string& name, const std::string& manifestText,
                             const std::string& weightsText) {
        const auto path = folder.path() / (name + ".mlmodelc");
        std::filesystem::create_directories(path);
        if (!manifestText.empty())
            RuntimeTest::writeFile(path / "model.json", manifestText);
        if (!weightsText.empty())
            RuntimeTest::writeFile(path / "weights.safetensors", weightsText);
        return path;
    };
    auto otherArchitecture = affine.manifest();
    otherArchitecture.architecture = "whisper-nothing";
    // The hyperparameter and the input shape change together, so the manifest agrees with itself
    // and the stored [2, 3] weight is what fails.
    auto widerManifest = affine.manifest();
    widerManifest.hyperparameters["n_in"] = 4;
    widerManifest.inputs[0].multiArrayConstraint->shape = {4};
    auto halfBias = affine.manifest();
    halfBias.outputs[0].multiArrayConstraint->dataType = MLMultiArrayDataType::float16;
    auto tooLarge = affine.manifest();
    tooLarge.hyperparameters["n_in"] = 1'000'000'000'000;

    // The calls to variant run while this array is initialised, so the folders exist before the
    // loop. The second path is a file and must be reported like a missing folder. Truncated loses
    // 3 bytes of tensor data while its header stays whole.
    const struct {
        std::filesystem::path folder;
        std::string message;
    } cases[] = {
        {folder.path() / "Missing.mlmodelc", "there is no compiled model folder there"},
        {good / "model.json", "there is no compiled model folder there"},
        {variant("NoManifest", "", weights), "the folder has no model.json"},
        {variant("NoWeights", manifest, ""), "the folder has no weights.safetensors"},
        {variant("BadJSON", "{\"format_version\": 1,", weights), "it is not valid JSON"},
        {variant("NotObject", "[1, 2]", weights), "it is not a JSON object"},
        {variant("Unknown", otherArchitecture.json(), weights),
         "its architecture \"whisper-nothing\" is not one this runtime runs (known: "},
        {variant("Truncated", manifest, weights.substr(0, weights.size() - 3)),
         "tensor \"weight\" has data"},
        {variant("WrongShape", widerManifest.json(), weights),
         "weight \"weight\" has shape [2, 3], expected [2, 4]"},
        {variant("WrongOutput", halfBias.json(), weights),
         "needs the output \"y\" as a float32 multi-array of shape [2]"},
        {variant("Huge", tooLarge.json(), weights),
         "hyperparameter \"n_in\" must be an integer from 1 to 65536"},
    };
    for (const auto& c : cases) {
        const auto message = loadError(c.folder);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }

    // Half-precision weights stored as single precision.
    ML::SafetensorsWriter writer;
    const std::vector<float> weight(6, 0.5f);
    writer.add("weight", SafetensorsDType::F32, {2, 3}, std::as_bytes(std::span(weight)));
    writer.add("bias", SafetensorsDType::F32, {2}, std::as_bytes(std::span(affine.bias)));
    const auto wrongType = variant("WrongType", manifest, "");
    writer.write(wrongType / "weights.safetensors");
    EXPECT_NE(loadError(wrongType).find("weight \"weight\" is F32, expected F16"),
              std::string::npos);
}

TEST(MLModel, ManifestRejectsMalformedFeatures) {
    // Gives a valid version and architecture but leaves the object open, so that parsing gets past
    // those fields to the fault; each text brings its own closing brace.
    const std::string head = R"({"format_version": 1, "architecture": "test-affine", )";
    // In the shape of three 2147483647s each entry is acceptable alone, but the product is about
    // 9.9e27, beyond the 9.2e18 that a signed 64-bit count can hold, so the product needs its own
    // check.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"architecture": "a", "inputs": [], "outputs": []})", "\"format_version\" is missing"},
        {R"({"format_version": 2, "architecture": "a", "inputs": [], "outputs": []})",
         "format version 2 is not supported"},
        {R"({"format_version": 1.5, "architecture": "a", "inputs": [], "outputs": []})",
         "\"format_version\" must be an integer"},
        {R"({"format_version": 1, "inputs": [], "outputs": []})", "\"architecture\" must name"},
        {head + R"("inputs": {}, "outputs": []})", "\"inputs\" must be a list of features"},
        {head + R"("inputs": [{"type": "image"}], "outputs": []})", "needs a \"name\""},
        {head + R"("inputs": [{"name": "x"}, {"name": "x"}], "outputs": []})", "appears twice"},
        {head + R"("inputs": [{"name": "x", "type": "audio"}], "outputs": []})",
         "unknown type \"audio\""},
        {head + R"("inputs": [{"name": "x", "data_type": "float32"}], "outputs": []})",
         "needs both \"data_type\" and \"shape\""},
        {head + R"("inputs": [{"name": "x", "data_type": "uint8", "shape": [1]}], "outputs": []})",
         "unknown data type \"uint8\""},
        {head +
             R"("inputs": [{"name": "x", "data_type": "int32", "shape": [1, 0]}], "outputs": []})",
         "shape entry must be an integer from 1"},
        {head + R"("inputs": [{"name": "x", "data_type": "int32", "shape": []}], "outputs": []})",
         "needs a shape of at least one dimension"},
        {head +
             R"("inputs": [{"name": "x", "data_type": "int32", "shape": [2147483647, 2147483647, 2147483647]}], "outputs": []})",
         "has a shape too large to hold"},
        {head + R"("inputs": [{"name": "x", "type": "image", "shape": [1]}], "outputs": []})",
         "is not a multi-array but has a data type or shape"},
        {head + R"("inputs": [], "outputs": [], "alignment_heads": [[1]]})",
         "must be a list of [layer, head] pairs"},
        {head + R"("inputs": [], "outputs": [], "alignment_heads": [[1, -2]]})",
         "an alignment head's head must be an integer"},
        {head + R"("inputs": [], "outputs": [], "hyperparameters": [1]})",
         "\"hyperparameters\" must be an object"},
        {head + R"("inputs": [], "outputs": [], "weight_formats": ["q8"]})",
         "\"weight_formats\" must be an object of tensor names and formats"},
        {head + R"("inputs": [], "outputs": [], "weight_formats": {"fc.weight": "q3"}})",
         "weight \"fc.weight\" has the format \"q3\", which this runtime does not read (it reads "
         "f16, q8 and q4)"},
    };
    for (const auto& c : cases) {
        try {
            ModelManifest::parse(c.text, "model.json");
            ADD_FAILURE() << c.text;
        } catch (const MLModelError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(MLModel, ManifestRoundTrips) {
    auto manifest = AffineModel::make(2, 2, 8).manifest();
    manifest.inputs.push_back({"picture", MLFeatureType::image, std::nullopt});
    manifest.outputs.push_back({"any", MLFeatureType::multiArray, std::nullopt});
    manifest.alignmentHeads = {{1, 0}, {1, 3}};
    manifest.weightFormats = {{"a.weight", ML::WeightFormat::q4},
                              {"b.weight", ML::WeightFormat::q8}};
    const auto read = ModelManifest::parse(manifest.json(), "model.json");
    // Comparing the texts alone would miss a field that json never writes, so the heads and
    // formats are also compared as values.
    EXPECT_EQ(read.json(), manifest.json());
    EXPECT_EQ(read.alignmentHeads, manifest.alignmentHeads);
    EXPECT_EQ(read.weightFormats, manifest.weightFormats);
    EXPECT_EQ(read.modelDescription().inputDescriptionsByName.at("picture").type,
              MLFeatureType::image);
    EXPECT_FALSE(read.modelDescription().outputDescriptionsByName.at("any").multiArrayConstraint);
}

// Corrupted manifests and weights, truncated at every length and with bytes changed at random:
// each load either fails with the runtime's error or gives a model that still predicts.
TEST_F(WrittenModel, CorruptedFoldersFailCleanly) {
    const auto target = folder.path() / "Fuzz.mlmodelc";
    std::filesystem::create_directories(target);

    int failures = 0;
    // Rewrites both files, loads and predicts, and counts an MLModelError from either step. Any
    // other exception escapes and fails the test. An edited manifest may load yet describe another
    // input, and then the prediction's refusal counts.
    const auto attempt = [&](const std::string& manifestText, const std::string& weightsText) {
        RuntimeTest::writeFile(target / "model.json", manifestText);
        RuntimeTest::writeFile(target / "weights.safetensors", weightsText);
        try {
            const auto model = MLModel::load(target);
            const auto input = MLDictionaryFeatureProvider(
                {{"x", MLMultiArray({3}, MLMultiArrayDataType::float32)}});
            model->prediction(input);
        } catch (const MLModelError& error) {
            EXPECT_GT(std::string(error.what()).size(), 20u);
            ++failures;
        }
    };

    // Every prefix that stops before the manifest's closing brace or the weights' last byte.
    const auto closingBrace = manifest.rfind('}');
    for (std::size_t length = 0; length <= closingBrace; ++length)
        attempt(manifest.substr(0, length), weights);
    for (std::size_t length = 0; length < weights.size(); ++length)
        attempt(manifest, weights.substr(0, length));
    // Lengths 0 to closingBrace make closingBrace + 1 manifests: a brace at index 200 and 150
    // bytes of weights would give 201 + 150 = 351. The count is checked before the random edits,
    // which may leave files that still load.
    EXPECT_EQ(failures, static_cast<int>(closingBrace + 1 + weights.size()));

    std::mt19937 random(10);
    // Mostly characters that mean something in JSON, so an edit can get past the first parsing
    // steps. The last byte, 0xFF, never occurs in valid UTF-8.
    const std::string interesting = "0123456789[]{}\",:-. e\xff";
    // Makes one to four edits within the first limit bytes of its own copy. Positions can repeat,
    // so fewer bytes than edits may change.
    const auto mutate = [&](std::string text, std::size_t limit) {
        const auto edits = 1 + random() % 4;
        for (unsigned i = 0; i < edits; ++i) {
            const auto position = random() % std::min(limit, text.size());
            text[position] = random() % 2 ? interesting[random() % interesting.size()]
                                          : static_cast<char>(random());
        }
        return text;
    };
    // A safetensors file opens with the header's length in 8 little-endian bytes. The lowest two
    // are enough below 65536: 44 and 1 mean 44 + 256 = 300, so edits stay in the first 308 bytes.
    // The casts keep bytes of 128 or more from turning negative where char is signed.
    const std::size_t weightsHeader =
        8 + static_cast<unsigned char>(weights[0]) + 256 * static_cast<unsigned char>(weights[1]);
    // Edits one file at a time and leaves its partner intact. No count is checked, since an edited
    // file may still be valid.
    for (int i = 0; i < 1000; ++i) {
        attempt(mutate(manifest, manifest.size()), weights);
        attempt(manifest, mutate(weights, weightsHeader));
    }
}
