/*
 * Checks the compression ratio of token lists and of text against known compressed sizes. Tokens
 * count as four bytes each and text as its UTF-8 bytes, and the comparisons are mostly exact, so a
 * change of compressor settings that alters a size by one byte shows up.
 */
#include "speech/inference/TextUtilities.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using Sonalet::TextUtilities::compressionRatio;

namespace {

// Input bytes over the raw DEFLATE size (default level, no header) that Python's zlib gives.
float expectedRatio(std::size_t inputBytes, std::size_t compressedBytes) {
    return static_cast<float>(inputBytes) / static_cast<float>(compressedBytes);
}

// Puts the phrase between head and tail: 3 + 40 * 3 + 1 = 124 tokens, or 496 bytes, in the case
// below.
std::vector<int> repeated(std::vector<int> head, const std::vector<int>& phrase, int times,
                          int tail) {
    for (int i = 0; i < times; ++i)
        head.insert(head.end(), phrase.begin(), phrase.end());
    head.push_back(tail);
    return head;
}

std::string repeated(const std::string& phrase, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += phrase;
    return text;
}

} // namespace

TEST(CompressionRatio, TokensAsLittleEndianWords) {
    struct Case {
        std::vector<int> tokens;
        std::size_t compressedBytes;
    };
    // The last row covers negative and extreme ids. The smallest int is written as a subtraction
    // because 2147483648 does not fit in an int.
    for (const auto& c : std::vector<Case>{
             {{1, 2, 3}, 11},
             {{50258, 50259, 50359, 50364, 440, 1880, 295, 257, 1500, 13, 50464, 50257}, 42},
             {repeated({50258, 50259, 50359}, {440, 1880, 295}, 40, 50257), 29},
             {{-1, 0, 2147483647, -2147483647 - 1}, 14},
         }) {
        SCOPED_TRACE(c.tokens.size());
        EXPECT_EQ(compressionRatio(c.tokens),
                  expectedRatio(4 * c.tokens.size(), c.compressedBytes));
    }
    // A literal value, 12 bytes over 11, checks the result without going through expectedRatio.
    EXPECT_FLOAT_EQ(compressionRatio(std::vector<int>{1, 2, 3}), 1.0909091f);
    // Nothing compresses to two bytes.
    EXPECT_EQ(compressionRatio(std::vector<int>{}), 0.0f);
}

TEST(CompressionRatio, TextAsUtf8Bytes) {
    // Empty text gives infinity, whereas an empty token list gives 0.
    EXPECT_EQ(compressionRatio(std::string_view{}), INFINITY);
    // Short text grows when compressed, so a ratio below 1 is valid.
    EXPECT_EQ(compressionRatio("hello world"), expectedRatio(11, 13));
    EXPECT_EQ(compressionRatio(repeated("the cat sat on the mat. ", 20)), expectedRatio(480, 28));
    // One phrase has 22 characters but 44 bytes, so counting characters would give 66 instead of
    // 132.
    EXPECT_EQ(compressionRatio(repeated("naïve café — 日本語のテキスト。", 3)),
              expectedRatio(132, 52));
}
