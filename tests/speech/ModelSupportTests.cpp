/*
 * Runs the facade's model support, model listing, setup and download code against a fake hub, and
 * checks returned values, files on disk, log lines and the requests that reached the hub. The
 * ModelHub fixture redirects the environment into a temporary home before a test body starts, so a
 * test first publishes files with serve and then calls the facade through fetch, download or
 * Facade::create. Downloads land in a mirror folder below that home, and mirrored turns a model
 * folder's name into its place there. Messages are counted in a log shared by the whole test, so a
 * count covers everything logged since the fixture was built. One test needs no hub and checks the
 * filtering and ordering of folder names alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "InferenceTestSupport.h"
#include "core/support/CancellationError.h"
#include "core/support/FoundationExtensions.h"
#include "speech/ModelUtilities.h"
#include "speech/Sonalet.h"
#include "speech/values/Constants.h"
#include "speech/values/WhisperError.h"
#include "tests/core/hub/HubTestSupport.h"
#include "tests/core/hub/support/FakeHub.h"
#include "tests/speech/audio/AudioTestSupport.h"

using namespace Sonalet;
namespace fs = std::filesystem;
using Facade = ::Sonalet::Sonalet;
using HubTest::FakeHub;
using HubTest::RepositoryFile;
using Names = std::vector<std::string>;
using OndrelCore::ModelState;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

const std::string repoId = "o/r";
// The request target of repoId's file listing. Tests that replace the hub's answer register it
// under this text, so it has to change together with repoId.
const std::string listingTarget = "/api/models/o/r/revision/main";
// setupModels puts this text before the message of the error that caused the failure. The failure
// tests compare prefix and cause as one whole string, line break included.
const std::string setupErrorPrefix =
    "Model not found. Please check the model or repo name and try again.\nError: ";

// A file of a model folder; its etag is unique per name and body.
RepositoryFile file(const std::string& name, const std::string& body = "x") {
    return {
        .name = name, .body = body, .etag = std::to_string(std::hash<std::string>{}(name + body))};
}

// A model-support document with one group: the given identifiers, default and supported models.
std::string supportDocument(const std::string& name, const Names& identifiers,
                            const std::string& defaultModel, const Names& supported) {
    // The additional braces around the group make device_support a list holding one object. With
    // one pair fewer, the identifiers and models would no longer sit inside a list of groups.
    return Json{{"name", name},
                {"version", "1.0"},
                {"device_support",
                 {{{"identifiers", identifiers},
                   {"models", {{"default", defaultModel}, {"supported", supported}}}}}}}
        .dump();
}

// Each test gets its own HOME, XDG folders and mirror root, a fake hub that every hub client of
// the test process reaches (also one built without an endpoint), and no token from the
// environment; the log is recorded at debug level.
class ModelHub : public ::testing::Test {
protected:
    ModelHub() {
        environment.set("HOME", home.path().string());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const fs::path folder = home.path() / name;
            fs::create_directories(folder);
            environment.set(name, folder.string());
        }
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HF_TOKEN_PATH", "HF_HOME"})
            environment.set(name, std::nullopt);
        environment.set("HF_ENDPOINT", hub.url());
        environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
    }

    // Publishes the files as the one repository repoId. The commit is forty characters long, the
    // length of a full Git hash.
    void serve(std::vector<RepositoryFile> files) {
        hub.serve({.id = repoId, .commit = std::string(40, 'c'), .files = std::move(files)});
    }
    // Passes the fake hub's address explicitly and no token. Files that are fetched end up under
    // mirror, so a second call in the same test starts with the first call's files in place.
    ModelSupportConfig fetch(const std::string& configName = "config.json") const {
        return Facade::fetchModelSupportConfig(repoId, mirror, std::nullopt, configName, hub.url());
    }
    fs::path download(const std::string& variant,
                      const OndrelCore::HubApi::ProgressHandler& progress = {},
                      std::stop_token stopToken = {}) const {
        return Facade::download(variant, mirror, false, repoId, std::nullopt, hub.url(), progress,
                                std::move(stopToken));
    }
    // A facade that downloads from the fake hub into the mirror and loads nothing.
    SonaletConfig downloadingConfig(std::optional<std::string> model) const {
        // Creating a facade also changes the logging of the whole process: with verbose off,
        // logging ends up disabled. Verbose at debug level keeps messages flowing to the log
        // recorder after the facade is made.
        return {.model = std::move(model),
                .downloadBase = mirror,
                .modelRepo = repoId,
                .modelEndpoint = hub.url(),
                .verbose = true,
                .logLevel = OndrelCore::Logging::LogLevel::debug,
                .load = false,
                .download = true};
    }
    // The mirror repeats the repository id below "models", so mirrored("openai_whisper-tiny") is
    // <home>/mirror/models/o/r/openai_whisper-tiny. It only builds the path and creates nothing.
    fs::path mirrored(const std::string& folder) const {
        return mirror / "models" / "o" / "r" / folder;
    }

    // The order of these members matters. mirror is initialised from home, so home has to come
    // first, and destruction runs backwards, so the log, the hub and the environment object are
    // gone before the folder they were set up around.
    HubTest::TemporaryFolder home;
    const fs::path mirror = home.path() / "mirror";
    HubTest::ScopedEnvironment environment;
    FakeHub hub;
    AudioTest::LogRecorder log;
};

// Model support ---------------------------------------------------------------------------------

TEST_F(ModelHub, TheBuiltInRecommendationIsForTheDmiProductName) {
    std::ifstream dmi("/sys/class/dmi/id/product_name");
    std::string product;
    // Where the file can't be opened the read fails and product stays empty, so on such a machine
    // the test expects an empty device name.
    std::getline(dmi, product);
    const std::string device = Facade::deviceName();
    // Trailing blanks are cut: for "Box 7 " the last other character is at index 4, so five
    // characters are kept. For empty or blank text find_last_not_of gives npos, npos + 1 wraps to
    // 0, and the result is empty.
    EXPECT_EQ(device, product.substr(0, product.find_last_not_of(" \t") + 1));

    const auto& builtIn = Constants::fallbackModelSupportConfig();
    const ModelSupport recommended = Facade::recommendedModels();
    EXPECT_EQ(log.count("Running on " + device), 1u);
    EXPECT_EQ(recommended, builtIn.modelSupport(device));
    EXPECT_EQ(ModelUtilities::modelSupport(device), recommended);
    // Which policy applies depends on the machine running the test. The comparison with the
    // default support is made only when no built-in identifier is a prefix of the device name;
    // otherwise the earlier comparison with modelSupport has to do.
    bool inAGroup = false;
    for (const auto& group : builtIn.deviceSupports)
        for (const auto& identifier : group.identifiers)
            inAGroup |= device.starts_with(identifier);
    if (!inAGroup) {
        EXPECT_EQ(recommended, builtIn.defaultSupport.models);
    }
    // The recommendation comes from the built-in table alone, so nothing may have reached the hub.
    EXPECT_TRUE(hub.requests().empty());

    // Identifiers are matched as prefixes: the group for "Test" also serves the device "Test1,2".
    // The document names no further models, so the third list of the result is empty.
    const auto config = ModelSupportConfig::fromJSON(
        Json::parse(supportDocument("other", {"Test"}, "openai_whisper-tiny", {"a", "b"})));
    EXPECT_EQ(ModelUtilities::modelSupport("Test1,2", config),
              (ModelSupport{"openai_whisper-tiny", {"a", "b"}, {}}));
}

TEST_F(ModelHub, TheRepositorysTopLevelDocumentIsDecodedAndMerged) {
    const std::string document = supportDocument("sonalet-coreml", {Facade::deviceName()},
                                                 "openai_whisper-tiny", {"openai_whisper-tiny"});
    // The second file has the same file name but lies in a model folder. The search must match
    // only the top-level document, and the check on the tiny folder below shows that the nested
    // one isn't downloaded either.
    serve({file("config.json", document), file("openai_whisper-tiny/config.json", "{}")});

    const auto fetched = fetch();
    // fromJSON merges the built-in groups as well, so both sides of this comparison hold the
    // merged form. The document has a single group, which is why more than one group proves the
    // merge.
    EXPECT_EQ(fetched, ModelSupportConfig::fromJSON(Json::parse(document)));
    EXPECT_GT(fetched.deviceSupports.size(), 1u) << "the built-in groups were not merged in";
    EXPECT_EQ(log.count("Searching for config file matching \"config.json\" in o/r"), 1u);
    EXPECT_TRUE(fs::exists(mirror / "models" / "o" / "r" / "config.json"));
    EXPECT_FALSE(fs::exists(mirrored("openai_whisper-tiny")));

    // The document's group names the very device the test runs on, so its default model is the one
    // recommended.
    const auto remote =
        Facade::recommendedRemoteModels(repoId, mirror, std::nullopt, "config.json", hub.url());
    EXPECT_EQ(remote.defaultModel, "openai_whisper-tiny");
}

TEST_F(ModelHub, WithoutADocumentTheBuiltInPolicyIsUsed) {
    // The only config.json lies inside a model folder, which doesn't count as a match. Finding
    // nothing is logged with its own message and ends in the built-in policy.
    serve({file("openai_whisper-tiny/config.json", "{}")});
    EXPECT_EQ(fetch(), Constants::fallbackModelSupportConfig());
    EXPECT_EQ(log.count("No config files found matching \"config.json\" in o/r, using fallback"),
              1u);
}

TEST_F(ModelHub, OfSeveralDocumentsTheFirstListedIsUsed) {
    const std::string first = supportDocument("first", {"X"}, "a", {"a"});
    // Byte order would put "config-b.json" first, since '-' (45) comes before '.' (46). Getting
    // the document named "first" therefore shows that the order of the listing decides and not a
    // sorted one.
    serve({file("config.json", first),
           file("config-b.json", supportDocument("second", {"X"}, "b", {"b"}))});
    EXPECT_EQ(fetch("config*.json").repoName, "first");
    EXPECT_EQ(log.count("Multiple config files found (2): [\"config.json\", \"config-b.json\"]. "
                        "Using first matching file: config.json"),
              1u);
}

TEST_F(ModelHub, EveryFailureOfTheFetchEndsInTheBuiltInPolicy) {
    // One way for the fetch to fail. Without a document the hub still serves "{}", which doesn't
    // matter in those cases because the listing itself is answered with an error status.
    struct Case {
        std::string name;
        std::optional<std::string> document; // served as "config.json"
        std::optional<int> listingStatus;
    };
    // The first four documents fail while being parsed or decoded; the second of them lacks
    // "version". The huge one is well-formed JSON, and its name of 2 << 20 = 2,097,152 characters
    // is what sets it apart. The last two cases fail before any document is reached.
    const std::vector<Case> cases = {
        {"invalid JSON", "{\"name\": ", std::nullopt},
        {"a missing required key", "{\"name\": \"n\", \"device_support\": []}", std::nullopt},
        {"the wrong shape", "[1, 2, 3]", std::nullopt},
        {"a group of the wrong shape",
         "{\"name\": \"n\", \"version\": \"1\", \"device_support\": [{\"identifiers\": 5}]}",
         std::nullopt},
        {"a huge document", supportDocument(std::string(2 << 20, 'n'), {"X"}, "a", {"a"}),
         std::nullopt},
        {"a listing that fails", std::nullopt, 500},
        {"a refusal", std::nullopt, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A hub and a mirror folder of its own for each case: an answer replaced in one case can't
        // reach the next, and no document mirrored earlier can stand in for a failing one.
        FakeHub caseHub;
        caseHub.serve({.id = repoId,
                       .commit = std::string(40, 'c'),
                       .files = {file("config.json", c.document.value_or("{}"))}});
        if (c.listingStatus)
            caseHub.answer(FakeHub::Server::hub, "GET", listingTarget,
                           {.status = *c.listingStatus});
        // The log goes on growing across the cases, so the count is taken before the call and has
        // to rise by exactly one.
        const auto before = log.count("Fetch model support config failed with error: ");
        EXPECT_EQ(Facade::fetchModelSupportConfig(repoId, home.path() / c.name, std::nullopt,
                                                  "config.json", caseHub.url()),
                  Constants::fallbackModelSupportConfig());
        EXPECT_EQ(log.count("Fetch model support config failed with error: "), before + 1);
    }

    std::string stopped;
    {
        // The hub is destroyed at the end of the block while its address lives on in stopped. The
        // calls below therefore go to an address where no server answers any more.
        const FakeHub gone;
        stopped = gone.url();
    }
    EXPECT_EQ(Facade::fetchModelSupportConfig(repoId, mirror, std::nullopt, "config.json", stopped),
              Constants::fallbackModelSupportConfig());
    // The remote recommendation takes the same way out: without a document it equals the
    // recommendation made locally.
    EXPECT_EQ(Facade::recommendedRemoteModels(repoId, mirror, std::nullopt, "config.json", stopped),
              Facade::recommendedModels());
}

// Available models -------------------------------------------------------------------------------

TEST(ModelFiles, FolderNamesAreFilteredAndSortedByVariant) {
    // The input holds folder names or paths of files in a repository; the expected names are in
    // the exact order the function must give.
    struct Case {
        std::string name;
        Names input;
        Names expected;
    };
    // A path counts by its first component, and repeats collapse: three files of
    // openai_whisper-small give one name. Names whose variant runs on into other text, such as
    // "tinyx" or "tiny.en-q8", are dropped like plain files. The rest go from tiny through base,
    // small and medium to large, with ".en" after its multilingual twin. Large names may carry
    // trailing text such as "_949MB" and come in name order: distil before openai, v2 before v3.
    const std::vector<Case> cases = {
        {"the example ordering",
         {"openai_whisper-large-v3", "openai_whisper-tiny.en", "openai_whisper-base",
          "openai_whisper-tiny", "distil-whisper_distil-large-v3"},
         {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
          "distil-whisper_distil-large-v3", "openai_whisper-large-v3"}},
        {"nothing", {}, {}},
        {"paths of one folder",
         {"openai_whisper-small/AudioEncoder.mlmodelc/model.json",
          "openai_whisper-small/TextDecoder.mlmodelc/weights.safetensors",
          "openai_whisper-small/config.json"},
         {"openai_whisper-small"}},
        {"names without variant text",
         {"config.json", "README.md", "openai_whisper-tinyx", "openai_whisper-tiny.en-q8/m"},
         {}},
        {"large names with trailing text after every medium one",
         {"openai_whisper-large-v3-v20240930", "openai_whisper-medium.en",
          "distil-whisper_distil-large-v3_turbo_600MB", "openai_whisper-medium",
          "openai_whisper-large-v2_949MB", "openai_whisper-small.en/x", "openai_whisper-small"},
         {"openai_whisper-small", "openai_whisper-small.en", "openai_whisper-medium",
          "openai_whisper-medium.en", "distil-whisper_distil-large-v3_turbo_600MB",
          "openai_whisper-large-v2_949MB", "openai_whisper-large-v3-v20240930"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelUtilities::formatModelFiles(c.input), c.expected) << c.name;
}

TEST_F(ModelHub, AvailableModelsAreTheDevicesSupportedOnesMatchingAnyPattern) {
    // Only the document is served and none of the model folders. The available names therefore
    // come from the device's supported list, and "tinyx" is dropped from it by the same filter
    // that FolderNamesAreFilteredAndSortedByVariant checks.
    serve({file("config.json",
                supportDocument("test-models", {Facade::deviceName()}, "openai_whisper-base",
                                {"openai_whisper-large-v3_947MB", "openai_whisper-tiny",
                                 "openai_whisper-tinyx", "openai_whisper-base"}))});
    const auto available = [&](const Names& patterns) {
        return Facade::fetchAvailableModels(repoId, patterns, mirror, std::nullopt, "config.json",
                                            hub.url());
    };
    // openai_whisper-tiny matches both patterns but must be listed once.
    EXPECT_EQ(available({"*", "*tiny"}), (Names{"openai_whisper-tiny", "openai_whisper-base",
                                                "openai_whisper-large-v3_947MB"}));
    EXPECT_EQ(available({"*large*"}), Names{"openai_whisper-large-v3_947MB"});
    // An empty pattern list selects nothing; it doesn't mean "no restriction".
    EXPECT_EQ(available({}), Names{});
}

// Setup and download ----------------------------------------------------------------------------

TEST_F(ModelHub, SetupUsesAGivenFolderOrDownloadsOnlyWhenAsked) {
    serve({file("openai_whisper-tiny/MelSpectrogram.mlmodelc/model.json")});

    auto config = downloadingConfig("tiny");
    // A given folder is taken as it is, without a check that it exists, and it wins over the
    // download flag, which is still on here.
    config.modelFolder = (home.path() / "does-not-exist").string();
    EXPECT_EQ(Facade::create(config)->modelFolder(), home.path() / "does-not-exist");
    config.modelFolder.reset();
    config.download = false;
    // With neither a folder nor permission to download, creation still succeeds and leaves the
    // model folder unset. The hub must not have been asked in either of these two cases.
    EXPECT_EQ(Facade::create(config)->modelFolder(), std::nullopt);
    EXPECT_TRUE(hub.requests().empty());

    config.download = true;
    const auto facade = Facade::create(config);
    EXPECT_EQ(facade->modelFolder(), mirrored("openai_whisper-tiny"));
    EXPECT_TRUE(fs::exists(mirrored("openai_whisper-tiny") / "MelSpectrogram.mlmodelc/model.json"));
    // Downloading alone doesn't load: load is false in downloadingConfig, so the models stay
    // unloaded.
    EXPECT_EQ(facade->modelState(), ModelState::unloaded);
}

TEST_F(ModelHub, SetupWithoutAModelTakesTheRecommendedDefault) {
    const std::string recommended = Facade::recommendedModels().defaultModel;
    // Two models are on offer, so fetching the recommended one is a choice that the test can see:
    // the tiny folder must not turn up in the mirror.
    serve({file(recommended + "/model.json"), file("openai_whisper-tiny/model.json")});
    EXPECT_EQ(Facade::create(downloadingConfig(std::nullopt))->modelFolder(),
              mirrored(recommended));
    EXPECT_FALSE(fs::exists(mirrored("openai_whisper-tiny")));
}

TEST_F(ModelHub, AVariantSharedByTwoFoldersIsSettledInFavourOfOpenai) {
    serve({file("distil-whisper_distil-large-v3/model.json"),
           file("openai_whisper-large-v3/model.json"),
           file("openai_whisper-large-v3_947MB/model.json")});
    EXPECT_EQ(download("large-v3"), mirrored("openai_whisper-large-v3"));
    EXPECT_EQ(log.count("Multiple models found matching \"*large-v3/*\""), 1u);
    EXPECT_EQ(log.count("Searching for models matching \"*openai*large-v3/*\" in Repo(id: o/r, "
                        "type: models)"),
              1u);
    EXPECT_TRUE(fs::exists(mirrored("openai_whisper-large-v3") / "model.json"));
    EXPECT_FALSE(fs::exists(mirrored("distil-whisper_distil-large-v3")));
    EXPECT_FALSE(fs::exists(mirrored("openai_whisper-large-v3_947MB")));
}

TEST_F(ModelHub, DownloadFailuresReachSetupWrappedAndLeaveTheFolderAlone) {
    struct Case {
        // The model is the search text given to setupModels, and the error is the cause expected
        // after setupErrorPrefix. A case without a listing or a status uses what the hub really
        // serves.
        std::string name;
        std::string model;
        std::optional<std::string> listing; // replaces the served listing
        std::optional<int> listingStatus;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no folder", "small", std::nullopt, std::nullopt,
         "No models found matching \"*openai*small/*\" in Repo(id: o/r, type: models)"},
        {"several folders after the retry", "tiny", std::nullopt, std::nullopt,
         "Multiple models found matching \"*openai*tiny/*\" in Repo(id: o/r, type: models)"},
        {"names that would leave the mirror", "base",
         R"({"siblings": [{"rfilename": "../openai_whisper-base/m"},
                          {"rfilename": "/tmp/openai_whisper-base/m"},
                          {"rfilename": "./openai_whisper-base/m"}]})",
         std::nullopt,
         "No models found matching \"*openai*base/*\" in Repo(id: o/r, type: models)"},
        {"a refusal", "tiny", std::nullopt, 401,
         "Authentication required. Please provide a valid Hugging Face token."},
    };
    serve({file("openai_whisper-tiny/model.json"), file("openai-other_tiny/model.json")});
    // "/kept" needs no real folder because nothing is loaded. It is a marker that shows whether a
    // failed setup touched the facade's model folder.
    const auto facade = Facade::create({.modelFolder = "/kept", .verbose = false, .load = false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An answer set here stays in force after its case. The cases that need the served listing
        // therefore come first, and the 401 of the last one is still there for the direct download
        // after the loop.
        if (c.listing || c.listingStatus)
            hub.answer(FakeHub::Server::hub, "GET", listingTarget,
                       {.status = c.listingStatus.value_or(200), .body = c.listing.value_or("")});
        EXPECT_THAT(
            [&] {
                facade->setupModels(c.model, mirror, repoId, std::nullopt, std::nullopt, true,
                                    "config.json", hub.url());
            },
            ThrowsMessage<WhisperError>(StrEq(setupErrorPrefix + c.error)));
        EXPECT_EQ(facade->modelFolder(), "/kept");
    }
    // None of the failures may leave even an empty repository folder behind.
    EXPECT_FALSE(fs::exists(mirror / "models"));

    // Called directly, download lets the hub's own error through with its case intact. Only
    // setupModels turns it into a WhisperError with the prefix.
    try {
        download("tiny");
        FAIL() << "a refused listing gave a folder";
    } catch (const OndrelCore::Hub::HubClientError& error) {
        EXPECT_EQ(error.errorCase(), OndrelCore::Hub::HubClientError::Case::authorizationRequired);
    }
}

// A repository id that would lead out of the mirror is refused before any request or path.
TEST_F(ModelHub, ARepositoryIdOutsideOwnerAndNameIsRefused) {
    serve({file("openai_whisper-tiny/model.json")});
    const auto facade = Facade::create({.modelFolder = "/kept", .verbose = false, .load = false});
    // One id each for climbing out with "..", an absolute path, a backslash as separator, and ".."
    // behind an otherwise valid id.
    for (const char* id : {"../o/r", "/tmp/r", "o\\r", "o/r/.."}) {
        SCOPED_TRACE(id);
        EXPECT_THAT(
            [&] {
                facade->setupModels("tiny", mirror, id, std::nullopt, std::nullopt, true,
                                    "config.json", hub.url());
            },
            ThrowsMessage<WhisperError>(HasSubstr("expected \"owner/name\"")));
        // The direct download refuses the same ids, but with the hub's error type instead of
        // setup's WhisperError.
        EXPECT_THROW(Facade::download("tiny", mirror, false, id, std::nullopt, hub.url()),
                     OndrelCore::Hub::HubClientError);
    }
    EXPECT_EQ(facade->modelFolder(), "/kept");
    EXPECT_TRUE(hub.requests().empty());
    // The fixture only names the mirror root and never creates it, so its absence shows that no
    // path was made for any of the ids.
    EXPECT_FALSE(fs::exists(mirror));
}

TEST_F(ModelHub, EveryProgressReportReachesTheCallback) {
    // Three files, one of them in a subfolder and larger than the others, so at least three
    // reports are expected.
    serve({file("openai_whisper-base/a.json"), file("openai_whisper-base/b.json"),
           file("openai_whisper-base/c/d.bin", std::string(5000, 'd'))});
    std::vector<double> fractions;
    EXPECT_EQ(download("base",
                       [&](const OndrelCore::Progress& progress) {
                           fractions.push_back(progress.fractionCompleted());
                       }),
              mirrored("openai_whisper-base"));
    // This must be an ASSERT: back() on an empty vector is undefined, so the test can't go on
    // without a report.
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_EQ(fractions.back(), 1.0);
    // Each report is logged once and handed to the callback once, so equal counts show that none
    // was lost on the way.
    EXPECT_EQ(log.count("Progress: "), fractions.size());
    EXPECT_EQ(log.count("Downloading model openai_whisper-base..."), 1u);

    // The stop is requested before the call starts. The files are already in the mirror from the
    // download above, and the call must still throw instead of handing back the folder.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(download("base", {}, stop.get_token()), OndrelCore::CancellationError);
}

// A facade made with downloading and loading on and no folder ends with the tiny model loaded.
TEST_F(ModelHub, AFacadeLoadsTheModelItDownloaded) {
    const fs::path source = InferenceTest::tinyModelFolder();
    std::vector<RepositoryFile> files;
    // Publishes the real test model under a variant's name. Relative paths keep its subfolders, so
    // the downloaded folder has the layout that loading looks for.
    for (const auto& entry : fs::recursive_directory_iterator(source))
        if (entry.is_regular_file())
            files.push_back(file("openai_whisper-tiny/" + fs::relative(entry, source).string(),
                                 OndrelCore::readWholeFile(entry.path())));
    serve(std::move(files));

    auto config = downloadingConfig("tiny");
    config.load = true;
    config.verbose = false;
    const auto facade = Facade::create(config);
    EXPECT_EQ(facade->modelFolder(), mirrored("openai_whisper-tiny"));
    EXPECT_EQ(facade->modelState(), ModelState::loaded);
    // Guards the access below. This hub serves no tokenizer repository, so the tokenizer comes
    // with the downloaded model folder.
    ASSERT_NE(facade->tokenizer(), nullptr);
    // 50257 is the end-of-text id of Whisper's multilingual vocabulary.
    EXPECT_EQ(facade->tokenizer()->specialTokens().endToken, 50257);
}

TEST_F(ModelHub, ADownloadedFolderTheRuntimeCannotReadFailsAtLoadingNamingTheFile) {
    // Downloading doesn't look into the files, so this content gets through and fails only when it
    // is loaded. All three models are broken; the error must name the spectrogram's folder, which
    // shows that it is read first.
    serve({file("openai_whisper-tiny/MelSpectrogram.mlmodelc/model.json", "not a manifest"),
           file("openai_whisper-tiny/AudioEncoder.mlmodelc/model.json", "not a manifest"),
           file("openai_whisper-tiny/TextDecoder.mlmodelc/model.json", "not a manifest")});
    auto config = downloadingConfig("tiny");
    config.load = true;
    EXPECT_THAT([&] { Facade::create(config); },
                ThrowsMessage<std::exception>(HasSubstr(
                    (mirrored("openai_whisper-tiny") / "MelSpectrogram.mlmodelc").string())));
}

} // namespace
