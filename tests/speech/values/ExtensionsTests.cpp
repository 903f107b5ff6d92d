/*
 * Checks three text and segment helpers: turning a transcript into a comparison key, stripping
 * special-token marks from the ends of a string, and looking a segment up by its start time.
 */
#include "speech/values/Extensions.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using Sonalet::TranscriptionSegment;

// A hyphen becomes a space, while "、" vanishes and leaves its neighbours joined. Runs of blanks
// shrink to one, so "non - stop" gives "non stop".
TEST(Extensions, NormalizedTranscriptKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"Well-known words", "well known words"},
        {"Hello,  World!", "hello world"},
        {"  \tSo — it  goes…\n", "so it goes"},
        {"non - stop", "non stop"},
        {"ÉCOLE «Süd»", "école süd"},
        {"こんにちは、世界。", "こんにちは世界"},
        {"!?", ""},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Sonalet::normalized(text), expected) << text;
}

// Marks go only from the ends and in either order, so "|> x <|" loses them but keeps its blanks.
TEST(Extensions, TrimmingSpecialTokenCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"<|en|>", "en"},   {"<|0.00|>", "0.00"}, {"a<b|c>d", "a<b|c>d"},
        {"|> x <|", " x "}, {"<||>", ""},         {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Sonalet::trimmingSpecialTokenCharacters(text), expected) << text;
}

TEST(Extensions, ContainsComparesOnlyTheStart) {
    TranscriptionSegment segment;
    segment.start = 1.5f;
    segment.text = "one";
    TranscriptionSegment sameStart;
    sameStart.start = 1.5f;
    sameStart.text = "other";
    // Copied so that the start alone differs.
    TranscriptionSegment later = segment;
    later.start = 1.52f;
    EXPECT_TRUE(Sonalet::contains({sameStart}, segment));
    EXPECT_FALSE(Sonalet::contains({later}, segment));
    EXPECT_FALSE(Sonalet::contains({}, segment));
}
