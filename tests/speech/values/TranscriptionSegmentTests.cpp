/*
 * Checks the segment and word values: their durations, equality, hashes and JSON form. Tests start
 * either from a fully filled sample or from a minimal JSON text, alter a few fields, and compare
 * after encoding or decoding. Encoding rejects numbers that JSON cannot express, while decoding is
 * strict about the known keys and ignores unknown ones. Equal values must also have equal hashes,
 * which the tests check wherever two representations of one value could differ.
 */
#include "speech/values/TranscriptionSegment.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

using Sonalet::DecodingError;
using Sonalet::EncodingError;
using Sonalet::Json;
using Sonalet::TranscriptionSegment;
using Sonalet::WordTiming;

namespace {

// Many of the floats, such as 0.2f and -0.35f, have no exact binary form, so they show whether
// encoding writes the short decimal and decoding returns the same float.
TranscriptionSegment sampleSegment() {
    return {.id = 3,
            .seek = 480000,
            .start = 1.5f,
            .end = 4.0f,
            .text = " Hello, world.",
            .tokens = {50364, 2425, 11},
            .tokenLogProbs = {{{50364, -0.25f}}, {{2425, -0.1f}}, {{11, -1.5f}}},
            .temperature = 0.2f,
            .avgLogprob = -0.35f,
            .compressionRatio = 1.3f,
            .noSpeechProb = 0.01f,
            .words = std::vector<WordTiming>{
                {" Hello,", {2425, 11}, 1.5f, 2.3f, 0.9f},
                {" world.", {1002}, 2.3f, 4.0f, 0.75f},
            }};
}

Json parse(const char* text) {
    return Json::parse(text);
}

// Holds each key that decoding requires and leaves out only the optional words. Tests parse it
// anew and alter single keys, so it must stay decodable itself.
const char* const minimalSegment = R"({"id": 0, "seek": 0, "start": 0, "end": 1, "text": "a",
    "tokens": [1], "tokenLogProbs": [{"1": -0.5}], "temperature": 0, "avgLogprob": -0.5,
    "compressionRatio": 1, "noSpeechProb": 0.1})";

} // namespace

TEST(TranscriptionSegment, DurationIsEndMinusStartUncorrected) {
    auto segment = sampleSegment();
    EXPECT_EQ(segment.duration(), 2.5f);
    // An end before the start gives 1.0 - 1.5 = -0.5; the duration is neither clamped nor made
    // positive.
    segment.end = 1.0f;
    EXPECT_EQ(segment.duration(), -0.5f);
    EXPECT_FLOAT_EQ((*segment.words)[0].duration(), 0.8f);
}

TEST(TranscriptionSegment, JSONKeepsFieldOrderAndShortestFloats) {
    const Json json = sampleSegment();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "seek", "start", "end", "text", "tokens",
                                              "tokenLogProbs", "temperature", "avgLogprob",
                                              "compressionRatio", "noSpeechProb", "words"}));
    const auto text = json.dump();
    // The 32-bit value must be written as 0.2, not as the longer decimal that widening it to
    // double would give. The comma after each number makes the match exact.
    EXPECT_NE(text.find(R"("temperature":0.2,"avgLogprob":-0.35,)"), std::string::npos) << text;
    // JSON object keys are strings, so the integer token ids are written in quotes here and must
    // be parsed back on decoding.
    EXPECT_NE(text.find(R"("tokenLogProbs":[{"50364":-0.25},{"2425":-0.1},{"11":-1.5}])"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"word":" Hello,","tokens":[2425,11],"start":1.5,"end":2.3,)"
                        R"("probability":0.9})"),
              std::string::npos)
        << text;
}

TEST(TranscriptionSegment, RoundTripGivesAnEqualValue) {
    const auto segment = sampleSegment();
    const auto copy = Json::parse(Json(segment).dump()).get<TranscriptionSegment>();
    EXPECT_EQ(copy, segment);
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(copy), std::hash<TranscriptionSegment>{}(segment));

    // The limits of the types must survive the text form. The largest 64-bit integer would change
    // if it passed through a double, which cannot hold it exactly.
    auto extreme = segment;
    extreme.start = std::numeric_limits<float>::denorm_min();
    extreme.end = std::numeric_limits<float>::max();
    extreme.avgLogprob = -0.0f;
    extreme.id = std::numeric_limits<std::int64_t>::max();
    extreme.seek = std::numeric_limits<std::int64_t>::max(); // past 2^31 samples: 37 h
    EXPECT_EQ(Json::parse(Json(extreme).dump()).get<TranscriptionSegment>(), extreme);
}

// No words and an empty list are different values: the first leaves the key out, the second writes
// an empty array. On reading, a missing key and null both mean no words.
TEST(TranscriptionSegment, AbsentAndEmptyWordsDiffer) {
    auto absent = sampleSegment();
    absent.words.reset();
    auto empty = absent;
    empty.words.emplace();
    EXPECT_NE(absent, empty);
    EXPECT_FALSE(Json(absent).contains("words"));
    EXPECT_EQ(Json(empty).at("words"), Json::array());

    auto json = parse(minimalSegment);
    EXPECT_FALSE(json.get<TranscriptionSegment>().words.has_value());
    json["words"] = nullptr;
    EXPECT_FALSE(json.get<TranscriptionSegment>().words.has_value());
}

TEST(TranscriptionSegment, DecodingIsStrict) {
    // The first index is a position in the list, the second is the token id, parsed from the key
    // "1".
    EXPECT_EQ(parse(minimalSegment).get<TranscriptionSegment>().tokenLogProbs.at(0).at(1), -0.5f);
    auto withExtra = parse(minimalSegment);
    withExtra["unknown"] = "ignored";
    EXPECT_EQ(withExtra.get<TranscriptionSegment>(),
              parse(minimalSegment).get<TranscriptionSegment>());

    // Each entry replaces one key of the valid minimal segment. The seek value is parsed from text
    // because it is one more than the largest 64-bit signed integer, and "12 " shows that a key
    // must be a number to its last character.
    const std::pair<const char*, Json> broken[] = {
        {"noSpeechProb", Json()},                       // null counts as missing
        {"text", 5},                                    // wrong type
        {"id", 1.5},                                    // not an integer
        {"start", true},                                // a boolean is no number
        {"end", "1"},                                   // a string is no number
        {"start", 1e39},                                // beyond 32-bit float
        {"seek", parse("9223372036854775808")},         // beyond the integer's range
        {"tokens", parse("[1.5]")},                     // not integers
        {"tokenLogProbs", parse(R"([{"x1": -0.5}])")},  // key not an integer
        {"tokenLogProbs", parse(R"([{"12 ": -0.5}])")}, // key not an integer
        {"tokenLogProbs", parse(R"([{"12": "x"}])")},   // value not a number
        {"words",
         parse(R"([{"word": "a", "tokens": [], "start": 0, "end": 1}])")}, // no probability
    };
    for (const auto& [key, value] : broken) {
        // Parsing again on each pass keeps one broken key from causing the exception expected of
        // the next.
        auto json = parse(minimalSegment);
        json[key] = value;
        EXPECT_THROW(json.get<TranscriptionSegment>(), DecodingError) << key << " " << value;
    }
    auto missing = parse(minimalSegment);
    missing.erase("noSpeechProb");
    EXPECT_THROW(missing.get<TranscriptionSegment>(), DecodingError);
    EXPECT_THROW(parse("[]").get<TranscriptionSegment>(), DecodingError);
}

// The order of keys in a JSON object carries no meaning, so it must affect neither equality nor
// the hash.
TEST(TranscriptionSegment, TokenMapsInAnyKeyOrderAreEqualWithEqualHashes) {
    auto a = parse(minimalSegment);
    auto b = a;
    a["tokenLogProbs"] = parse(R"([{"1": -0.5, "50364": -0.25}])");
    b["tokenLogProbs"] = parse(R"([{"50364": -0.25, "1": -0.5}])");
    const auto first = a.get<TranscriptionSegment>();
    const auto second = b.get<TranscriptionSegment>();
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(first), std::hash<TranscriptionSegment>{}(second));
}

TEST(TranscriptionSegment, FloatsCompareNumerically) {
    auto a = sampleSegment();
    auto b = a;
    // Zero and negative zero compare equal although their bits differ, so the hash has to treat
    // them alike.
    a.temperature = 0.0f;
    b.temperature = -0.0f;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(a), std::hash<TranscriptionSegment>{}(b));
    a.noSpeechProb = std::nanf("");
    // A NaN is unequal to itself, so a segment that contains one is not even equal to itself.
    EXPECT_NE(a, a);
    // The conversion to Json already throws, with no dump needed; the cast only discards the
    // unused value.
    EXPECT_THROW(static_cast<void>(Json(a)), EncodingError);
    WordTiming word{"a", {1}, 0, std::numeric_limits<float>::infinity(), 1};
    EXPECT_THROW(static_cast<void>(Json(word)), EncodingError);
}
