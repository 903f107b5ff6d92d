/*
 * Checks the files that the SRT, VTT and JSON writers produce from a transcription result. Each
 * test builds a small result, writes it into the fixture's temporary folder and reads the bytes
 * back. A write returns either the file's URL or an exception pointer, which writtenURL unpacks
 * for the tests that expect success. The later tests check that a failed write leaves earlier
 * files as they were.
 */
#include "speech/values/ResultWriters.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/TemporaryFolder.h"

namespace fs = std::filesystem;
using Sonalet::Json;
using Sonalet::TranscriptionResult;
using Sonalet::TranscriptionSegment;
using Sonalet::WordTiming;
using Sonalet::WriteJSON;
using Sonalet::WriteResult;
using Sonalet::WriteSRT;
using Sonalet::WriteVTT;

namespace {

class ResultWriters : public testing::Test {
protected:
    // A folder name with blanks, as users' folders have.
    void SetUp() override { fs::create_directories(folder); }

    // Binary mode stops the platform from translating line endings, so the comparisons see the
    // exact bytes written.
    static std::string contents(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Directory iteration has no specified order, hence the sort before names are compared.
    std::vector<std::string> filesInFolder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay declared before folder, which is initialised from its path; members are
    // initialised in order of declaration.
    const TestSupport::TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "result writers";
};

// Leaving words out gives a segment without word timings, which is not the same value as one with
// an empty list. The cue test uses both.
TranscriptionSegment segment(float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
    return {.start = start, .end = end, .text = std::move(text), .words = std::move(words)};
}

TranscriptionResult result(std::vector<TranscriptionSegment> segments) {
    return {"", std::move(segments), "en", {}};
}

// An exception pointer hides its message, so it is rethrown to read what(). A failed write marks
// the test as failed but does not stop it, and the empty string stands in for the URL.
std::string writtenURL(const WriteResult& written) {
    if (const auto* error = std::get_if<std::exception_ptr>(&written)) {
        try {
            std::rethrow_exception(*error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        return "";
    }
    return std::get<std::string>(written);
}

} // namespace

// Hours appear when asked for or when they are not zero: 75.25 seconds gives "01:15.250", or
// "00:01:15,250" with the flag set.
TEST_F(ResultWriters, FormatTimeRoundsToTheNearestMillisecond) {
    const WriteSRT writer(folder.string());
    struct Case {
        float seconds;
        bool hours;
        const char* marker;
        const char* text;
    };
    // Rounding comes before the split into fields, so that it can carry: 59.9996 seconds is
    // 59999.6 milliseconds, rounds to 60000 and reads "01:00.000", not "00:60.000".
    const Case cases[] = {
        {3661.5f, false, ".", "01:01:01.500"},
        {75.25f, false, ".", "01:15.250"},
        {75.25f, true, ",", "00:01:15,250"},
        {2.3f, false, ".", "00:02.300"}, // 2.29999995 in float
        {0.9999f, false, ".", "00:01.000"},
        {0.0004f, true, ",", "00:00:00,000"},
        {59.9996f, false, ".", "01:00.000"},
        {360000.0f, false, ".", "100:00:00.000"},
        {-1.5f, false, ".", "-00:01.500"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(writer.formatTime(c.seconds, c.hours, c.marker), c.text) << c.seconds;
    // NaN and values too large to count in milliseconds throw instead of giving a garbled time.
    EXPECT_THROW(writer.formatTime(std::nanf(""), true, ","), std::range_error);
    EXPECT_THROW(writer.formatTime(std::numeric_limits<float>::max(), true, ","), std::range_error);
}

// A segment with words yields one cue for each word and its own text is not written. An absent or
// empty word list yields one cue for the whole segment.
TEST_F(ResultWriters, SubtitleCuesOfSegmentsAndWords) {
    const auto transcript = result({
        segment(0, 2.5f, " First."),
        segment(2.5f, 4, " Empty words.", std::vector<WordTiming>{}),
        segment(4, 6, " ignored",
                std::vector<WordTiming>{
                    {" a", {1}, 4, 4.5f, 1}, {" b", {2}, 4.5f, 5, 1}, {" c", {3}, 5, 6, 1}}),
        segment(6, 7.1f, " Last."),
    });
    const auto srt = writtenURL(WriteSRT(folder.string()).write(transcript, "talk"));
    // The numbering runs on across segments and words: the third segment takes cues 3 to 5, so the
    // last segment is 6.
    EXPECT_EQ(contents(folder / "talk.srt"), "1\n00:00:00,000 --> 00:00:02,500\n First.\n\n"
                                             "2\n00:00:02,500 --> 00:00:04,000\n Empty words.\n\n"
                                             "3\n00:00:04,000 --> 00:00:04,500\n a\n\n"
                                             "4\n00:00:04,500 --> 00:00:05,000\n b\n\n"
                                             "5\n00:00:05,000 --> 00:00:06,000\n c\n\n"
                                             "6\n00:00:06,000 --> 00:00:07,100\n Last.\n\n");
    const auto vtt = writtenURL(WriteVTT(folder.string()).write(transcript, "talk"));
    EXPECT_EQ(contents(folder / "talk.vtt"), "WEBVTT\n\n"
                                             "00:00.000 --> 00:02.500\n First.\n\n"
                                             "00:02.500 --> 00:04.000\n Empty words.\n\n"
                                             "00:04.000 --> 00:04.500\n a\n\n"
                                             "00:04.500 --> 00:05.000\n b\n\n"
                                             "00:05.000 --> 00:06.000\n c\n\n"
                                             "00:06.000 --> 00:07.100\n Last.\n\n");
    EXPECT_EQ(filesInFolder(), (std::vector<std::string>{"talk.srt", "talk.vtt"}));
}

TEST_F(ResultWriters, EmptyResults) {
    // The URL is not needed here, but going through writtenURL still reports a failed write.
    writtenURL(WriteSRT(folder.string()).write(result({}), "empty"));
    writtenURL(WriteVTT(folder.string()).write(result({}), "empty"));
    EXPECT_EQ(fs::file_size(folder / "empty.srt"), 0u);
    EXPECT_EQ(contents(folder / "empty.vtt"), "WEBVTT\n\n");
}

TEST_F(ResultWriters, ReturnsTheFileURLAndAlwaysAppendsTheExtension) {
    const auto url = writtenURL(WriteSRT(folder.string()).write(result({}), "a talk.srt"));
    EXPECT_TRUE(fs::exists(folder / "a talk.srt.srt"));
    // Only blanks are escaped in the expected URL, which assumes that the temporary path holds no
    // other character needing it.
    std::string expected = "file://";
    for (const char c : (folder / "a talk.srt.srt").string())
        expected += c == ' ' ? std::string("%20") : std::string(1, c);
    EXPECT_EQ(url, expected);
}

TEST_F(ResultWriters, JSONFileHoldsThePrettyPrintedResult) {
    TranscriptionResult transcript(" Hi.", {segment(0, 1.1f, " Hi.")}, "en", {}, 0.1f);
    const auto url = writtenURL(WriteJSON(folder.string()).write(transcript, "talk"));
    EXPECT_TRUE(url.ends_with("/talk.json"));
    const auto text = contents(folder / "talk.json");
    EXPECT_TRUE(text.starts_with("{\n  \"text\": \" Hi.\",\n  \"segments\": [\n")) << text;
    // 1.1f widened to double is about 1.10000002, so this holds only if the number is printed with
    // float precision.
    EXPECT_NE(text.find("\"end\": 1.1,"), std::string::npos);
    EXPECT_EQ(TranscriptionResult::fromJSON(Json::parse(text))->toJSON(), transcript.toJSON());
}

TEST_F(ResultWriters, FailedWritesReportTheErrorAndLeaveNoPartialFile) {
    const auto transcript = result({segment(0, 1, " Hi.")});
    // This folder is never created, so opening a file in it fails for all three writers.
    const auto missing = (folder / "missing").string();
    for (const WriteResult& written :
         {WriteJSON(missing).write(transcript, "x"), WriteSRT(missing).write(transcript, "x"),
          WriteVTT(missing).write(transcript, "x")})
        EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(written));

    // A value that cannot be written keeps the earlier file whole, and leaves nothing beside it.
    writtenURL(WriteJSON(folder.string()).write(transcript, "talk"));
    writtenURL(WriteSRT(folder.string()).write(transcript, "talk"));
    const auto json = contents(folder / "talk.json");
    const auto srt = contents(folder / "talk.srt");
    // JSON has no number for infinity and a subtitle time cannot express it, so both writers fail
    // on the value itself although the folder is fine.
    auto broken = result({segment(0, std::numeric_limits<float>::infinity(), " Hi.")});
    EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(
        WriteJSON(folder.string()).write(broken, "talk")));
    EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(
        WriteSRT(folder.string()).write(broken, "talk")));
    EXPECT_EQ(contents(folder / "talk.json"), json);
    EXPECT_EQ(contents(folder / "talk.srt"), srt);
    // The list must be exact, so that a leftover working file would show up.
    EXPECT_EQ(filesInFolder(), (std::vector<std::string>{"talk.json", "talk.srt"}));
}

// The byte C3 opens a two-byte UTF-8 sequence that never ends. It is written as U+FFFD, the bytes
// EF BF BD, and the write still succeeds.
TEST_F(ResultWriters, TextThatIsNotUTF8IsKeptAsReplacementCharacters) {
    const auto transcript = result({segment(0, 1, "caf\xC3")});
    writtenURL(WriteJSON(folder.string()).write(transcript, "talk"));
    EXPECT_NE(contents(folder / "talk.json").find("caf\xEF\xBF\xBD"), std::string::npos);
}
