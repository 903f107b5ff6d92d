/*
 * Checks how a model support policy is built, matched to devices, merged and written back. The
 * expected built-in policy is spelled out here in full, and the tests compare it with Constants,
 * then use its groups by position. Documents enter either through fromJSON directly or through
 * decodeOrFallback, which answers with the built-in policy when the text is unusable. From the
 * supported lists the config derives the known models, and from those the disabled list of each
 * group.
 */
#include "speech/values/ModelSupportConfig.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/values/Constants.h"
#include "speech/values/ModelVariant.h"
#include "tests/speech/audio/AudioTestSupport.h"

using Sonalet::Constants;
using Sonalet::DeviceSupport;
using Sonalet::Json;
using Sonalet::ModelSupport;
using Sonalet::ModelSupportConfig;
using Sonalet::ModelVariant;
using Names = std::vector<std::string>;

namespace {

// The built-in policy as published, group by group.
struct Group {
    // Plain text here but optional in DeviceSupport, where a group may have no chips at all.
    std::string chips;
    std::string defaultModel;
    // Some entries are whole device names such as "iPad12,1", others are beginnings such as
    // "iPhone11" that cover a family. The lists are compared in order.
    Names identifiers;
    Names supported;
};

// The position of a group matters, because the tests below refer to it by index: 0 is A12 and its
// companions, 1 is A16, 2 is M1, 3 is M2 to M4, 4 is A14 and 5 is A15. Reordering the table means
// changing those indexes too. The static is built on the first call, so the returned reference
// stays valid afterwards.
const std::vector<Group>& publishedGroups() {
    static const std::vector<Group> groups = {
        {"A12, A13, S9, S10",
         "openai_whisper-tiny",
         {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
         {"openai_whisper-base", "openai_whisper-base.en", "openai_whisper-tiny",
          "openai_whisper-tiny.en"}},
        {"A16, A17 Pro, A18",
         "openai_whisper-base",
         {"iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
         {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
          "openai_whisper-base.en", "openai_whisper-small", "openai_whisper-small.en",
          "openai_whisper-large-v2_949MB", "openai_whisper-large-v2_turbo_955MB",
          "openai_whisper-large-v3_947MB", "openai_whisper-large-v3_turbo_954MB",
          "distil-whisper_distil-large-v3_594MB", "distil-whisper_distil-large-v3_turbo_600MB",
          "openai_whisper-large-v3-v20240930_626MB",
          "openai_whisper-large-v3-v20240930_turbo_632MB"}},
        {"M1",
         "openai_whisper-large-v3-v20240930_626MB",
         {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4",
          "MacBookAir10,1", "Macmini9,1",     "iMac21,1",       "iMac21,2",       "Mac13",
          "iPad13,4",       "iPad13,5",       "iPad13,6",       "iPad13,7",       "iPad13,8",
          "iPad13,9",       "iPad13,10",      "iPad13,11",      "iPad13,16",      "iPad13,17"},
         {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
          "openai_whisper-base.en", "openai_whisper-small", "openai_whisper-small.en",
          "openai_whisper-large-v2", "openai_whisper-large-v2_949MB", "openai_whisper-large-v3",
          "openai_whisper-large-v3_947MB", "distil-whisper_distil-large-v3",
          "distil-whisper_distil-large-v3_594MB", "openai_whisper-large-v3-v20240930_626MB"}},
        {"M2, M3, M4",
         "openai_whisper-large-v3-v20240930",
         {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8",
          "iPad14,9", "iPad14,10", "iPad14,11", "iPad15", "iPad16"},
         {"openai_whisper-tiny",
          "openai_whisper-tiny.en",
          "openai_whisper-base",
          "openai_whisper-base.en",
          "openai_whisper-small",
          "openai_whisper-small.en",
          "openai_whisper-large-v2",
          "openai_whisper-large-v2_949MB",
          "openai_whisper-large-v2_turbo",
          "openai_whisper-large-v2_turbo_955MB",
          "openai_whisper-large-v3",
          "openai_whisper-large-v3_947MB",
          "openai_whisper-large-v3_turbo",
          "openai_whisper-large-v3_turbo_954MB",
          "distil-whisper_distil-large-v3",
          "distil-whisper_distil-large-v3_594MB",
          "distil-whisper_distil-large-v3_turbo",
          "distil-whisper_distil-large-v3_turbo_600MB",
          "openai_whisper-large-v3-v20240930",
          "openai_whisper-large-v3-v20240930_turbo",
          "openai_whisper-large-v3-v20240930_626MB",
          "openai_whisper-large-v3-v20240930_turbo_632MB"}},
        {"A14",
         "openai_whisper-base",
         {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"},
         {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
          "openai_whisper-base.en", "openai_whisper-small", "openai_whisper-small.en"}},
        {"A15",
         "openai_whisper-base",
         {"iPhone14", "iPad14,1", "iPad14,2"},
         {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
          "openai_whisper-base.en", "openai_whisper-small", "openai_whisper-small.en",
          "openai_whisper-large-v2_949MB", "openai_whisper-large-v2_turbo_955MB",
          "openai_whisper-large-v3_947MB", "openai_whisper-large-v3_turbo_954MB",
          "distil-whisper_distil-large-v3_594MB", "distil-whisper_distil-large-v3_turbo_600MB",
          "openai_whisper-large-v3-v20240930_626MB",
          "openai_whisper-large-v3-v20240930_turbo_632MB"}},
    };
    return groups;
}

// The order is that of first appearance across the groups: four models from the first group, ten
// new ones from the second, three from the third and five from the fourth, 22 in all. The last two
// groups add nothing new. The disabled lists follow this same order, so a model inserted elsewhere
// in a group can move entries in both.
const Names publishedKnownModels = {"openai_whisper-base",
                                    "openai_whisper-base.en",
                                    "openai_whisper-tiny",
                                    "openai_whisper-tiny.en",
                                    "openai_whisper-small",
                                    "openai_whisper-small.en",
                                    "openai_whisper-large-v2_949MB",
                                    "openai_whisper-large-v2_turbo_955MB",
                                    "openai_whisper-large-v3_947MB",
                                    "openai_whisper-large-v3_turbo_954MB",
                                    "distil-whisper_distil-large-v3_594MB",
                                    "distil-whisper_distil-large-v3_turbo_600MB",
                                    "openai_whisper-large-v3-v20240930_626MB",
                                    "openai_whisper-large-v3-v20240930_turbo_632MB",
                                    "openai_whisper-large-v2",
                                    "openai_whisper-large-v3",
                                    "distil-whisper_distil-large-v3",
                                    "openai_whisper-large-v2_turbo",
                                    "openai_whisper-large-v3_turbo",
                                    "distil-whisper_distil-large-v3_turbo",
                                    "openai_whisper-large-v3-v20240930",
                                    "openai_whisper-large-v3-v20240930_turbo"};

// Goes straight to fromJSON, without the fallback of decodeOrFallback, so a test sees what the
// document itself yields.
ModelSupportConfig document(const std::string& text) {
    return ModelSupportConfig::fromJSON(Json::parse(text));
}

// Labels each group by its first identifier, which is enough to check the order of a merged list.
// Each group passed in needs at least one identifier, because front() on an empty vector is
// undefined.
Names identifiersOf(const std::vector<DeviceSupport>& groups) {
    Names firsts;
    for (const auto& group : groups)
        firsts.push_back(group.identifiers.front());
    return firsts;
}

} // namespace

TEST(ModelSupportConfig, BuiltInPolicyIsThePublishedOne) {
    const auto& config = Constants::fallbackModelSupportConfig();
    EXPECT_EQ(config.repoName, "sonalet-coreml-fallback");
    EXPECT_EQ(config.repoVersion, "0.4");
    // Ends the test when the sizes differ, since the loop indexes both lists by the same counter.
    ASSERT_EQ(config.deviceSupports.size(), publishedGroups().size());
    for (std::size_t i = 0; i < publishedGroups().size(); ++i) {
        const auto& group = config.deviceSupports[i];
        const auto& published = publishedGroups()[i];
        EXPECT_EQ(group.chips, published.chips) << i;
        EXPECT_EQ(group.identifiers, published.identifiers) << i;
        EXPECT_EQ(group.models.defaultModel, published.defaultModel) << i;
        EXPECT_EQ(group.models.supported, published.supported) << i;
    }
    EXPECT_EQ(config.knownModels, publishedKnownModels);
    EXPECT_EQ(Constants::knownModels(), publishedKnownModels);
    // Devices that match no group get this support: no chips, no identifiers, all known models
    // supported and none disabled.
    EXPECT_EQ(config.defaultSupport,
              (DeviceSupport{std::nullopt, {}, {"openai_whisper-base", publishedKnownModels, {}}}));

    // The disabled lists are the known models a group does not support.
    const auto& oldest = config.deviceSupports[0].models.disabled;
    // 22 known models less the 4 that this group supports leave 18.
    EXPECT_EQ(oldest.size(), 18u);
    for (const auto& model : publishedGroups()[0].supported)
        EXPECT_EQ(std::count(oldest.begin(), oldest.end(), model), 0) << model;
    // The M2 to M4 group supports all 22 known models, so nothing is left to disable.
    EXPECT_TRUE(config.deviceSupports[3].models.disabled.empty());
    // M1 supports 13 of the 22, which leaves these nine, listed in the order of the known models
    // and not alphabetically.
    EXPECT_EQ(
        config.deviceSupports[2].models.disabled,
        (Names{"openai_whisper-large-v2_turbo_955MB", "openai_whisper-large-v3_turbo_954MB",
               "distil-whisper_distil-large-v3_turbo_600MB",
               "openai_whisper-large-v3-v20240930_turbo_632MB", "openai_whisper-large-v2_turbo",
               "openai_whisper-large-v3_turbo", "distil-whisper_distil-large-v3_turbo",
               "openai_whisper-large-v3-v20240930", "openai_whisper-large-v3-v20240930_turbo"}));
}

// An identifier matches when the device name begins with it: "Mac14,7" begins with "Mac14" and so
// lands in group 3, while "MacBookPro18,3" is listed whole in group 2.
TEST(ModelSupportConfig, DevicesMatchTheirLongestIdentifier) {
    const auto& config = Constants::fallbackModelSupportConfig();
    struct Case {
        std::string device;
        // Index into deviceSupports, in the order of publishedGroups.
        std::size_t group;
    };
    // "iPad13,16" is listed under M1 and begins with "iPad13,1" of A14: the longer one wins.
    const std::vector<Case> cases = {{"Mac14,7", 3},    {"MacBookPro18,3", 2}, {"iPhone16,2", 1},
                                     {"iPad13,16", 2},  {"iPad13,1", 4},       {"iPad13,19", 4},
                                     {"iPhone11,8", 0}, {"Watch8,1", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(config.modelSupport(c.device), config.deviceSupports[c.group].models) << c.device;

    // Created after the loop so that the lookups above stay out of the record. The comparison
    // below expects exactly two lines, one for each modelSupport call that follows.
    AudioTest::LogRecorder log;
    EXPECT_EQ(config.modelSupport("Mac14,7").defaultModel, "openai_whisper-large-v3-v20240930");
    // No identifier begins this name, so the default support answers and a log line says so. The
    // matched device above logs the whole identifier list of its group, not just the entry that
    // matched.
    const auto unknown = config.modelSupport("Standard PC (Q35 + ICH9, 2009)");
    EXPECT_EQ(unknown.defaultModel, "openai_whisper-base");
    EXPECT_EQ(unknown.supported, publishedKnownModels);
    EXPECT_EQ(log.lines(),
              (Names{"Matched Mac14,7 to devices: [\"Mac14\", \"Mac15\", \"Mac16\", \"iPad14,3\", "
                     "\"iPad14,4\", \"iPad14,5\", \"iPad14,6\", \"iPad14,8\", \"iPad14,9\", "
                     "\"iPad14,10\", \"iPad14,11\", \"iPad15\", \"iPad16\"]",
                     "No device support found for Standard PC (Q35 + ICH9, 2009), using default"}));
}

// Groups from the document come first and keep their own chips, identifiers and default model. A
// built-in group that shares an identifier is folded into the document's group, and the others
// follow in their usual order.
TEST(ModelSupportConfig, RepositoryDocumentMergesWithTheBuiltInGroups) {
    const auto config = document(R"({"name": "sonalet-coreml", "version": "1.0",
        "device_support": [{"chips": "A15 custom", "identifiers": ["iPhone14", "iPhone99"],
                            "models": {"default": "openai_whisper-tiny",
                                       "supported": ["openai_whisper-tiny"],
                                       "disabled": ["ignored"]}}],
        "unknown": true})");
    // One group from the document plus six built-in ones, less A15, which shares "iPhone14" and is
    // folded in, makes six.
    ASSERT_EQ(config.deviceSupports.size(), 6u);
    const auto& merged = config.deviceSupports[0];
    EXPECT_EQ(merged.chips, "A15 custom");
    // Only the models are merged: A15's "iPad14,1" and "iPad14,2" do not join the document's
    // identifiers.
    EXPECT_EQ(merged.identifiers, (Names{"iPhone14", "iPhone99"}));
    // The document's default wins over "openai_whisper-base", the default of the A15 group.
    EXPECT_EQ(merged.models.defaultModel, "openai_whisper-tiny");
    // The A15 group's models follow the document's own, without repeating it.
    Names expected = publishedGroups()[5].supported;
    // The document supports only the tiny model, which is also the first entry of A15's list.
    // Putting the document's models first and dropping the repeat therefore gives exactly A15's
    // list.
    EXPECT_EQ(merged.models.supported, expected);
    // "iPhone14" now leads the list, and no separate A15 group remains at the end.
    EXPECT_EQ(identifiersOf(config.deviceSupports),
              (Names{"iPhone14", "iPhone11", "iPhone15", "MacBookPro17,1", "Mac14", "iPhone13"}));
    // The tiny model was known already, and the "ignored" entry of the document's disabled list
    // does not become a known model.
    EXPECT_EQ(config.knownModels.size(), 22u);
    // Only the document lists "iPhone99", so this lookup shows that a merged group also serves
    // devices the built-in policy does not name.
    EXPECT_EQ(config.modelSupport("iPhone99,1").defaultModel, "openai_whisper-tiny");

    // An empty document of that name is the built-in policy; a prefix of an identifier does
    // not count as sharing it.
    const auto empty =
        document(R"({"name": "sonalet-coreml", "version": "1", "device_support": []})");
    EXPECT_EQ(empty.deviceSupports, Constants::fallbackModelSupportConfig().deviceSupports);
    const auto prefix = document(R"({"name": "sonalet", "version": "1", "device_support": [
        {"identifiers": ["Mac14,7"], "models": {"default": "m", "supported": ["m"]}}]})");
    // Identifiers are compared whole when merging, so "Mac14,7" does not share the built-in
    // "Mac14". One document group and six built-in ones make seven, and the new group keeps its
    // single model. The name "sonalet" brings in the built-in groups just as "sonalet-coreml"
    // does.
    EXPECT_EQ(prefix.deviceSupports.size(), 7u);
    EXPECT_EQ(prefix.deviceSupports[0].models.supported, Names{"m"});
}

// With a repository name like this one, no built-in groups are added, and the known models come
// from the document alone.
TEST(ModelSupportConfig, OtherRepositoriesKeepTheirOwnGroups) {
    const auto config = document(R"({"name": "someone/other-models", "version": "2",
        "device_support": [{"chips": null, "identifiers": ["Mac"],
                            "models": {"default": "a", "supported": ["a", "b"]}},
                           {"identifiers": ["iPhone"],
                            "models": {"default": "a", "supported": ["a", "c", "a"]}}]})");
    ASSERT_EQ(config.deviceSupports.size(), 2u);
    // A null chips value reads as absent, the same as leaving the key out.
    EXPECT_FALSE(config.deviceSupports[0].chips);
    // Collected in order of first appearance with repeats dropped, although the second group lists
    // "a" twice.
    EXPECT_EQ(config.knownModels, (Names{"a", "b", "c"}));
    // The known models a, b and c less this group's a and b leave c; the second group lacks b in
    // the same way.
    EXPECT_EQ(config.deviceSupports[0].models.disabled, Names{"c"});
    EXPECT_EQ(config.deviceSupports[1].models.disabled, Names{"b"});
    // The default support covers the union of the groups, so an unmatched device may use each
    // model the document names.
    EXPECT_EQ(config.defaultSupport.models.supported, (Names{"a", "b", "c"}));

    // Written back in the document's shape: no absent chips, disabled lists or derived fields.
    EXPECT_EQ(config.toJSON().dump(),
              R"({"name":"someone/other-models","version":"2","device_support":[)"
              R"({"identifiers":["Mac"],"models":{"default":"a","supported":["a","b"]}},)"
              R"({"identifiers":["iPhone"],"models":{"default":"a","supported":["a","c","a"]}}]})");
    // The written text omits the known models and disabled lists, so reading it back has to derive
    // them again from the supported lists. The repeated "a" survives the round trip.
    EXPECT_EQ(ModelSupportConfig::fromJSON(config.toJSON()), config);
}

// One bad value rejects the whole document, and no part of it is kept. The samples cover broken
// JSON, a top level that is not an object, absent required keys and values of the wrong type, down
// to a single numeric identifier.
TEST(ModelSupportConfig, MalformedDocumentsGiveTheBuiltInPolicy) {
    const std::vector<std::string> documents = {
        "",
        "not json",
        R"({"name": "sonalet-coreml")",
        "[]",
        R"({"version": "1", "device_support": []})",
        R"({"name": "x", "version": 1, "device_support": []})",
        R"({"name": "x", "version": "1", "device_support": {}})",
        R"({"name": "x", "version": "1", "device_support": [{"models": {"default": "a", "supported": []}}]})",
        R"({"name": "x", "version": "1", "device_support": [{"identifiers": [], "models": {"supported": []}}]})",
        R"({"name": "x", "version": "1", "device_support": [{"identifiers": [7], "models": {"default": "a", "supported": []}}]})",
        R"({"name": "x", "version": "1", "device_support": [{"chips": 3, "identifiers": [], "models": {"default": "a", "supported": []}}]})",
    };
    for (const auto& text : documents) {
        // A new recorder for each document, so the count of one below belongs to that document
        // alone.
        AudioTest::LogRecorder log;
        EXPECT_EQ(ModelSupportConfig::decodeOrFallback(text),
                  Constants::fallbackModelSupportConfig())
            << text;
        EXPECT_EQ(log.count("Fetch model support config failed with error: "), 1u) << text;
    }
    // The three bytes are a UTF-8 byte order mark, which must not make the document fail. They sit
    // in an ordinary literal because a raw string would not process the escapes.
    const auto good = ModelSupportConfig::decodeOrFallback(
        "\xEF\xBB\xBF"
        R"({"name": "x", "version": "1", "device_support": []})");
    // The name "x" proves that the document was read and not replaced by the fallback. Its group
    // list stays empty, since this name brings in no built-in groups.
    EXPECT_EQ(good.repoName, "x");
    EXPECT_TRUE(good.deviceSupports.empty());
}

TEST(ModelVariant, NamesAndLanguages) {
    const std::vector<std::pair<std::string, bool>> expected = {
        {"tiny", true},  {"tiny.en", false},  {"base", true},    {"base.en", false},
        {"small", true}, {"small.en", false}, {"medium", true},  {"medium.en", false},
        {"large", true}, {"large-v2", true},  {"large-v3", true}};
    // The table follows the order of allModelVariants, so both must have the same length before
    // they are indexed together.
    ASSERT_EQ(Sonalet::allModelVariants.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ModelVariant variant = Sonalet::allModelVariants[i];
        // Neither function is named in a using declaration; argument-dependent lookup finds them
        // through the type of variant.
        EXPECT_EQ(description(variant), expected[i].first);
        EXPECT_EQ(isMultilingual(variant), expected[i].second) << expected[i].first;
    }
}
