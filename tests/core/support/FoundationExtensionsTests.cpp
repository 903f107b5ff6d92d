/*
 * Pins down the edge cases of the general helpers for strings, collections, numbers, paths, system
 * values and stored exceptions. Most tests feed literal input and compare the whole result. The
 * path and system tests depend on the machine, so they compare with the current folder, HOME, or
 * properties that hold anywhere.
 */
#include "core/support/FoundationExtensions.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

using namespace OndrelCore;

TEST(FoundationExtensions, GlobMatchingKeepsInputOrder) {
    const std::vector<std::string> names{"config.json", "tokenizer.model", "a/b.json",
                                         ".hidden.json"};
    // The star also matches across a slash and a leading dot, so the nested and the hidden file
    // both count.
    EXPECT_EQ(matching(names, "*.json"),
              (std::vector<std::string>{"config.json", "a/b.json", ".hidden.json"}));
    EXPECT_EQ(matching(names, "Config.json"), std::vector<std::string>{});
    // An escaped star stands for itself, so "axb" doesn't match.
    EXPECT_EQ(matching({"a*b", "axb"}, "a\\*b"), std::vector<std::string>{"a*b"});
}

TEST(FoundationExtensions, Batched) {
    const std::vector<int> five{1, 2, 3, 4, 5};
    EXPECT_EQ(batched(five, 2), (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_EQ(batched(five, 7), (std::vector<std::vector<int>>{five}));
    EXPECT_TRUE(batched(std::vector<int>{}, 3).empty());
    // A negative size gives an empty result, while zero breaks the contract and throws.
    EXPECT_TRUE(batched(five, -1).empty());
    EXPECT_THROW(batched(five, 0), ContractError);
}

TEST(FoundationExtensions, OrderedSet) {
    EXPECT_EQ(orderedSet(std::vector<std::string>{"b", "a", "b", "c", "a"}),
              (std::vector<std::string>{"b", "a", "c"}));
}

TEST(FoundationExtensions, Rounded) {
    struct Case {
        float x;
        int places;
        float expected;
    };
    // Halves round away from zero, and negative places round left of the point. For example -1250
    // at -2 places is -12.5 hundreds, which becomes -13 and so -1300.
    for (const auto& c : std::vector<Case>{{0.125f, 2, 0.13f},
                                           {-0.125f, 2, -0.13f},
                                           {1234.5f, -2, 1200.0f},
                                           {-1250.0f, -2, -1300.0f},
                                           {2.675f, 0, 3.0f},
                                           {1.23456f, 3, 1.235f}})
        EXPECT_FLOAT_EQ(rounded(c.x, c.places), c.expected) << c.x << " to " << c.places;
}

TEST(FoundationExtensions, TrimmingFromEnd) {
    EXPECT_EQ(trimmingFromEnd("ab   ", " ", 1), "ab  ");
    EXPECT_EQ(trimmingFromEnd("ab   ", " ", 5), "ab");
    EXPECT_EQ(trimmingFromEnd("ab   ", " ", 0), "ab   ");
    EXPECT_EQ(trimmingFromEnd("models/", "/", 1), "models");
    EXPECT_EQ(trimmingFromEnd("   ", " ", 9), "");
    // A space followed by a combining mark is one character, and not a space.
    EXPECT_EQ(trimmingFromEnd("a \u0301", " ", 3), "a \u0301");
    EXPECT_EQ(trimmingFromEnd(u"x\u00e9\u00e9", u"\u00e9", 1), u"x\u00e9");
}

TEST(FoundationExtensions, LastNaturalBoundary) {
    // One token per word.
    const auto words = [](const std::string& text) {
        std::vector<int> tokens;
        bool inWord = false;
        for (char c : text) {
            if (c != ' ' && !inWord)
                tokens.push_back(0);
            inWord = c != ' ';
        }
        return tokens;
    };
    const std::string text = "The first sentence ends here. And then another one";
    // The number is the fewest tokens the cut text may have. The sentence has five words, so 5
    // accepts it. With 8 it is too short, and the cut falls at the last space, which leaves
    // exactly eight words. With 9 no cut leaves enough, so there is no result.
    EXPECT_EQ(lastNaturalBoundary(text, 5, words), "The first sentence ends here.");
    EXPECT_EQ(lastNaturalBoundary(text, 8, words),
              "The first sentence ends here. And then another");
    EXPECT_EQ(lastNaturalBoundary(text, 9, words), std::nullopt);
    EXPECT_EQ(lastNaturalBoundary("", 0, words), std::nullopt);
    EXPECT_EQ(lastNaturalBoundary("one, two three", 1, words), "one,");
    // The sentence set is tried before the clause set; only its last mark counts.
    EXPECT_EQ(lastNaturalBoundary("a. b! c, d e", 2, words), "a. b!");
    // A carriage return and line feed form one character, which is no sentence end.
    EXPECT_EQ(lastNaturalBoundary("line one\r\nline two", 1, words), "line one\r\nline");
    // A lone line feed does count as a sentence end, so the cut falls there and not at the last
    // space.
    EXPECT_EQ(lastNaturalBoundary("line one\nline two", 1, words), "line one");
}

TEST(FoundationExtensions, ResolveAbsolutePath) {
    const auto cwd = std::filesystem::current_path().string();
    EXPECT_EQ(resolveAbsolutePath("models/tiny"), cwd + "/models/tiny");
    EXPECT_EQ(resolveAbsolutePath("/already/absolute"), "/already/absolute");
    // HOME may be unset or relative, and the tilde case is then skipped.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    if (!home.empty() && home[0] == '/') {
        EXPECT_EQ(resolveAbsolutePath("~/x"), home + "/x");
    }
}

TEST(FoundationExtensions, SystemParameters) {
    EXPECT_FALSE(ProcessInfo::processor().empty());
    // Equal addresses show that repeated calls return the same stored string.
    EXPECT_EQ(&ProcessInfo::hwModel(), &ProcessInfo::hwModel());
    EXPECT_EQ(ProcessInfo::stringFromSysctl("no.such.parameter"), "");
}

TEST(FoundationExtensions, DescriptionOfAStoredError) {
    // Throwing and catching the value is what turns it into an exception_ptr. The int 42 isn't a
    // std::exception, so it has no message and the fallback text is used.
    const auto stored = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return std::current_exception();
        }
    };
    EXPECT_EQ(descriptionOf(stored(std::runtime_error("disk full"))), "disk full");
    EXPECT_EQ(descriptionOf(stored(42)), "unknown error");
    EXPECT_EQ(descriptionOf(nullptr), "unknown error");
    EXPECT_EQ(descriptionOf(stored(42), "Something went wrong."), "Something went wrong.");
}
