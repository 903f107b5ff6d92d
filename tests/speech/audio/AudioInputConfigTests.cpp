/*
 * Checks how a channel mode is written to JSON and read back, and that equality and hashing agree
 * with that form. A mode is an object with one key naming the case and the payload under "_0".
 * Parsing must reverse dumping, and malformed objects end in exceptions.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "speech/audio/AudioInputConfig.h"

using ChannelMode = Sonalet::AudioInputConfig::ChannelMode;
using nlohmann::json;

TEST(ChannelMode, StoresOneKeyPerCase) {
    // No list and an empty list are different modes: the first is written without "_0", the second
    // with []. Order and repeats such as 1, 0, 1 survive the round trip.
    const std::pair<ChannelMode, const char*> cases[] = {
        {ChannelMode::specificChannel(2), R"({"specificChannel":{"_0":2}})"},
        {ChannelMode::sumChannels(), R"({"sumChannels":{}})"},
        {ChannelMode::sumChannels(std::vector<std::int64_t>{}), R"({"sumChannels":{"_0":[]}})"},
        {ChannelMode::sumChannels(std::vector<std::int64_t>{1, 0, 1}),
         R"({"sumChannels":{"_0":[1,0,1]}})"},
    };
    for (const auto& [mode, text] : cases) {
        EXPECT_EQ(json(mode).dump(), text);
        EXPECT_EQ(json::parse(text).get<ChannelMode>(), mode) << text;
    }
    // A null payload reads as no list, and an unknown key beside a known one is ignored.
    EXPECT_EQ(json::parse(R"({"sumChannels":{"_0":null},"other":1})").get<ChannelMode>(),
              ChannelMode::sumChannels());
}

TEST(ChannelMode, RefusesAnythingButOneCase) {
    // Only known keys are counted: the first two texts have none and the third has two.
    for (const char* text :
         {R"({})", R"({"other":{}})", R"({"sumChannels":{},"specificChannel":{"_0":1}})"}) {
        try {
            (void)json::parse(text).get<ChannelMode>();
            ADD_FAILURE() << text;
        } catch (const ChannelMode::DecodingError& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    // Here the case is clear or the value is no object at all, so the JSON library's own error
    // type is expected.
    for (const char* text :
         {R"([1])", R"({"specificChannel":{}})", R"({"specificChannel":{"_0":"1"}})",
          R"({"sumChannels":{"_0":[true]}})"})
        EXPECT_THROW((void)json::parse(text).get<ChannelMode>(), json::exception) << text;
}

TEST(ChannelMode, EqualityAndHashingSeeTheCaseAndPayload) {
    const std::unordered_set<ChannelMode> modes{
        ChannelMode::sumChannels(), ChannelMode::sumChannels(std::vector<std::int64_t>{}),
        ChannelMode::specificChannel(0), ChannelMode::sumChannels(std::vector<std::int64_t>{0}),
        ChannelMode::sumChannels()};
    // Five modes go in and only the repeated sumChannels() collapses, which leaves four.
    EXPECT_EQ(modes.size(), 4u);
    EXPECT_NE(ChannelMode::sumChannels(), ChannelMode::sumChannels(std::vector<std::int64_t>{}));
    EXPECT_EQ(Sonalet::AudioInputConfig{}.channelMode, ChannelMode::sumChannels());
}
