/*
 * Checks the signposters behind the log categories and the life of an interval from beginSignpost
 * to endSignpost. A signposter built with a callback delivers events to it, while the category's
 * own signposter, disabled here, leaves its intervals open even after an end. The interval itself
 * carries the open state and the ID that ties its events together.
 */
#include "speech/values/LogCategories.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using Platform::Signposter;
using Platform::SignpostEvent;
using Sonalet::LogCategories;

TEST(LogCategories, EachCategoryHasItsOwnLogAndSignposter) {
    const std::pair<const Signposter*, const char*> categories[] = {
        {&LogCategories::AudioEncoding::signposter(), "AudioEncoding"},
        {&LogCategories::FeatureExtractor::signposter(), "FeatureExtractor"},
        {&LogCategories::TranscribeTask::signposter(), "TranscribeTask"},
    };
    for (const auto& [signposter, category] : categories) {
        EXPECT_EQ(signposter->logger().subsystem, "com.ondrel.sonalet");
        EXPECT_EQ(signposter->logger().category, category);
    }
    // Two calls must give the same object, not an equal copy, since the table above also holds its
    // address.
    EXPECT_EQ(&LogCategories::AudioEncoding::signposter(),
              &LogCategories::AudioEncoding::signposter());
}

TEST(LogCategories, DisabledSignpostsKeepTheIntervalOpenAndEmitNothing) {
    const auto& signposter = LogCategories::TranscribeTask::signposter();
    EXPECT_FALSE(signposter.isEnabled());
    const auto first = LogCategories::beginSignpost("TranscribeAudio", signposter);
    const auto second = LogCategories::beginSignpost("Decode", signposter);
    // IDs are handed out even while signposts are disabled, and they stay distinct.
    EXPECT_NE(first.signpostID(), second.signpostID());
    LogCategories::endSignpost("Decode", second, signposter);
    EXPECT_TRUE(first.isOpen());
    EXPECT_TRUE(second.isOpen());
}

TEST(LogCategories, EnabledSignpostsReportADoubleEnd) {
    std::vector<SignpostEvent> events;
    // The callback writes to events by reference, so the vector must outlive the signposter.
    const Signposter signposter({"com.ondrel.sonalet", "AudioEncoding"},
                                [&](const SignpostEvent& event) { events.push_back(event); });
    const auto interval = LogCategories::beginSignpost("EncodeAudio", signposter);
    LogCategories::endSignpost("EncodeAudio", interval, signposter);
    EXPECT_FALSE(interval.isOpen());
    // Ending twice does not throw: a further end event arrives, with the error in its message.
    LogCategories::endSignpost("EncodeAudio", interval, signposter);

    // Stops the test on another count, because the arrays below hold exactly three entries.
    ASSERT_EQ(events.size(), 3u);
    const SignpostEvent::Kind kinds[] = {SignpostEvent::Kind::intervalBegin,
                                         SignpostEvent::Kind::intervalEnd,
                                         SignpostEvent::Kind::intervalEnd};
    const char* messages[] = {"", "", "[Error] Interval already ended"};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, kinds[i]);
        EXPECT_EQ(events[i].name, "EncodeAudio");
        EXPECT_EQ(events[i].id, interval.signpostID());
        EXPECT_EQ(events[i].message, messages[i]);
    }
}
