/*
 * Checks how model folders are searched for a compiled model or a package, how feature dimensions
 * are read from a model description, and how load states are worded. The search tests work on a
 * temporary folder that starts empty and gains entries step by step, so each expectation depends
 * on what the lines before it created. A search by name falls back to a path even when nothing is
 * there, while a search without a name can come back empty. Dimension lookups need no files, since
 * they use a description built in memory.
 */
#include "core/support/ModelUtilities.h"

#include <gtest/gtest.h>

#include "core/support/ContractError.h"
#include "core/support/ModelState.h"
#include "tests/platform/ml/RuntimeTestSupport.h"

using namespace OndrelCore;
namespace fs = std::filesystem;

namespace {

// Parent folders come first, so a file several levels down can be made in one call.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    RuntimeTest::writeFile(path, "x");
}

// Relative to the .mlpackage folder. For a package, the search yields this inner file and not the
// package folder itself.
const char* const packageFile = "Data/com.apple.CoreML/model.mlmodel";

} // namespace

// The prewarming pair is worded "Specializing" and "Specialized", so the text cannot be derived
// from the enumerator names. Busy goes with the states still in progress.
TEST(ModelState, DescriptionsAndBusyStates) {
    const struct {
        ModelState state;
        std::string description;
        bool busy;
    } cases[] = {
        {ModelState::unloading, "Unloading", true},
        {ModelState::unloaded, "Unloaded", false},
        {ModelState::loading, "Loading", true},
        {ModelState::loaded, "Loaded", false},
        {ModelState::prewarming, "Specializing", true},
        {ModelState::prewarmed, "Specialized", false},
        {ModelState::downloading, "Downloading", true},
        {ModelState::downloaded, "Downloaded", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(description(c.state), c.description);
        EXPECT_EQ(isBusy(c.state), c.busy) << c.description;
    }
}

TEST(ModelUtilities, PrefersTheCompiledModelOverAPackage) {
    RuntimeTest::TemporaryFolder temporary;
    const auto& folder = temporary.path();
    const auto compiled = folder / "TextDecoder.mlmodelc";
    const auto package = folder / "TextDecoder.mlpackage" / packageFile;

    // Nothing exists yet, but the compiled path is still returned, so a result is no proof that
    // the model is on disk.
    EXPECT_EQ(ModelUtilities::detectModelURL(folder, "TextDecoder"), compiled);
    touch(package);
    EXPECT_EQ(ModelUtilities::detectModelURL(folder, "TextDecoder"), package);
    // An empty directory is enough to count as a compiled model, and it now wins over the package
    // made above.
    fs::create_directories(compiled);
    EXPECT_EQ(ModelUtilities::detectModelURL(folder, "TextDecoder"), compiled);
    EXPECT_EQ(ModelUtilities::detectModelURL(folder, "TextDecoder", false), compiled);
}

TEST(ModelUtilities, RecursiveSearch) {
    RuntimeTest::TemporaryFolder temporary;
    const auto& folder = temporary.path();
    const auto direct = folder / "TextDecoder.mlmodelc";
    EXPECT_EQ(ModelUtilities::detectModelURL(folder, "TextDecoder", true), direct);
    const auto nested = folder / "openai_whisper-small" / "models" / "TextDecoder.mlmodelc";
    fs::create_directories(nested);
    // A rival package in a sibling folder: the nested compiled model must still be chosen.
    touch(folder / "other" / "TextDecoder.mlpackage" / packageFile);
    EXPECT_EQ(ModelUtilities::detectModelURL(folder, "TextDecoder", true), nested);
    fs::create_directories(direct);
    EXPECT_EQ(ModelUtilities::detectModelURL(folder, "TextDecoder", true), direct);
    // A missing root gives the fallback path instead of an error.
    EXPECT_EQ(ModelUtilities::detectModelURL(folder / "absent", "TextDecoder", true),
              folder / "absent" / "TextDecoder.mlmodelc");
}

TEST(ModelUtilities, FirstModelInAFolder) {
    RuntimeTest::TemporaryFolder temporary;
    const auto& folder = temporary.path();
    EXPECT_FALSE(ModelUtilities::detectModelURL(folder / "absent"));
    EXPECT_FALSE(ModelUtilities::detectModelURL(folder));
    touch(folder / "notes.txt");
    // The package is left empty, yet the result below names its inner file, so that file is not
    // required to exist.
    fs::create_directories(folder / "AudioEncoder.mlpackage");
    EXPECT_EQ(ModelUtilities::detectModelURL(folder),
              folder / "AudioEncoder.mlpackage" / packageFile);
    // The compiled model wins although "AudioEncoder" sorts before "MelSpectrogram", so kind
    // outranks name order.
    fs::create_directories(folder / "MelSpectrogram.mlmodelc");
    EXPECT_EQ(ModelUtilities::detectModelURL(folder), folder / "MelSpectrogram.mlmodelc");
}

TEST(ModelUtilities, DimensionsOfFeatures) {
    ML::MLModelDescription description;
    const auto multiArray = [](std::string name, std::vector<std::int64_t> shape) {
        return ML::MLFeatureDescription{
            name, ML::MLFeatureType::multiArray,
            ML::MLMultiArrayConstraint{std::move(shape), ML::MLMultiArrayDataType::float16}};
    };
    // One input with a shape and two without: an image, and a multi-array that has no constraint.
    // The latter two must give an empty result, not an error.
    description.inputDescriptionsByName = {
        {"key_cache", multiArray("key_cache", {1, 3, 5})},
        {"picture", {"picture", ML::MLFeatureType::image, std::nullopt}},
        {"free", {"free", ML::MLFeatureType::multiArray, std::nullopt}},
    };
    description.outputDescriptionsByName = {{"logits", multiArray("logits", {1, 1, 51865})}};
    const auto model =
        std::make_shared<const ML::MLModel>(description, nullptr, ML::MLModelConfiguration{});

    EXPECT_EQ(ModelUtilities::getModelInputDimension(model, "key_cache", 2), 5);
    EXPECT_EQ(ModelUtilities::getModelInputDimension(model, "key_cache", 0), 1);
    EXPECT_EQ(ModelUtilities::getModelOutputDimension(model, "logits", 2), 51865);
    EXPECT_FALSE(ModelUtilities::getModelInputDimension(nullptr, "key_cache", 2));
    // "logits" exists, but as an output; inputs and outputs are looked up separately.
    EXPECT_FALSE(ModelUtilities::getModelInputDimension(model, "logits", 0));
    EXPECT_FALSE(ModelUtilities::getModelOutputDimension(model, "alignment_heads_weights", 0));
    EXPECT_FALSE(ModelUtilities::getModelInputDimension(model, "picture", 0));
    EXPECT_FALSE(ModelUtilities::getModelInputDimension(model, "free", 0));
    // The shape {1, 3, 5} has indices 0 to 2, so 3 is one past the end. A missing feature gives an
    // empty result, but a bad index on a known shape throws.
    EXPECT_THROW(ModelUtilities::getModelInputDimension(model, "key_cache", 3), ContractError);
    EXPECT_THROW(ModelUtilities::getModelOutputDimension(model, "logits", -1), ContractError);
}
