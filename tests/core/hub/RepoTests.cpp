/*
 * Checks the value type that names a hub repository by id and type: parsing the type, equality and
 * hashing, the JSON form and the conversion from the wrapper's own repository type.
 */
#include "core/hub/Repo.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "core/hub/HubApi.h"

namespace OndrelCore::Hub {
namespace {

TEST(RepoType, RawValuesMatchExactly) {
    EXPECT_EQ(repoType("models"), RepoType::models);
    EXPECT_EQ(repoType("datasets"), RepoType::datasets);
    EXPECT_EQ(repoType("spaces"), RepoType::spaces);
    // Case, a missing plural, an empty string and a trailing space each rule out a match; nothing
    // is trimmed or folded.
    for (const char* other : {"Models", "model", "", "spaces "})
        EXPECT_EQ(repoType(other), std::nullopt) << other;
    EXPECT_EQ(rawValue(RepoType::datasets), "datasets");
}

TEST(Repo, EqualityAndHashUseIdAndType) {
    const Repo models{"a/b", RepoType::models};
    const Repo spaces{"a/b", RepoType::spaces};
    EXPECT_NE(models, spaces);
    EXPECT_EQ(models, (Repo{"a/b", RepoType::models}));
    // The third entry repeats the first, so a size of 2 needs equality and hash to agree on both
    // fields.
    const std::unordered_set<Repo> set{models, spaces, Repo{"a/b", RepoType::models}};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Repo, JSONFormKeepsKeyOrderAndRoundTrips) {
    const Repo repo{"a/b", RepoType::datasets};
    EXPECT_EQ(repo.toJSON().dump(), R"({"id":"a/b","type":"datasets"})");
    EXPECT_EQ(Repo::fromJSON(nlohmann::ordered_json::parse(repo.toJSON().dump())), repo);
}

TEST(Repo, MalformedJSONIsADecodingError) {
    // Each text is valid JSON, so the failure comes from fromJSON: an unknown type, a missing key,
    // a wrong value type, a null and an array in place of the object.
    for (const char* text : {
             R"({"id":"a/b","type":"model"})",
             R"({"id":"a/b"})",
             R"({"type":"models"})",
             R"({"id":7,"type":"models"})",
             R"({"id":"a/b","type":null})",
             R"(["a/b","models"])",
         })
        EXPECT_THROW(Repo::fromJSON(nlohmann::ordered_json::parse(text)), DecodingError) << text;
}

TEST(Repo, WrapperFormIsTheClientForm) {
    const HubApiWrapper::Repo wrapped{"a/b", HubApiWrapper::RepoType::spaces};
    // Copy initialization compiles only while the conversion stays implicit.
    const Repo converted = wrapped;
    EXPECT_EQ(converted, (Repo{"a/b", RepoType::spaces}));
}

} // namespace
} // namespace OndrelCore::Hub
