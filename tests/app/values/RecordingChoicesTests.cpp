/*
 * Checks the values that describe a recording: the models and their names, the audio sources, the
 * capture configuration and the transcription error, and then the process's memory figure. The
 * value tests compare against tables or literals, so a changed name, fallback or escape shows up
 * as a failed row. The tests share no state. Only the memory test depends on the process it runs
 * in, as it compares two readings taken around an allocation.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "app/values/RecordingChoices.h"
#include "app/values/WhisperError.h"
#include "platform/sys/System.h"

using namespace Sayloft;

namespace {

TEST(RecordingChoices, ModelChoicesByRawValueAndDisplayName) {
    struct Case {
        WhisperModel model;
        const char* rawValue;
        const char* displayName;
    };
    const Case cases[] = {
        {WhisperModel::tiny, "tiny", "Tiny \u2014 fastest"},
        {WhisperModel::base, "base", "Base \u2014 fast"},
        {WhisperModel::small, "small", "Small \u2014 multilingual (bundled)"},
        {WhisperModel::medium, "medium", "Medium"},
        {WhisperModel::large, "large", "Large \u2014 best"},
    };
    // The sizes must agree before the loop indexes both lists with one counter; the order of
    // allCases is checked as well.
    ASSERT_EQ(WhisperModel::allCases.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(WhisperModel::allCases[i], cases[i].model);
        EXPECT_EQ(WhisperModel::allCases[i].rawValue(), cases[i].rawValue);
        EXPECT_EQ(WhisperModel::allCases[i].displayName(), cases[i].displayName);
        EXPECT_EQ(WhisperModel::fromRawValue(cases[i].rawValue), cases[i].model);
    }
}

TEST(RecordingChoices, RememberedModelIsReadExactlyAndFallsBackToSmall) {
    struct Case {
        const char* settingsValue;
        WhisperModel expected;
        bool isRawValue;
    };
    // The match is exact in case and spaces, and a display name is no raw value: "Medium" and
    // "medium " both give small.
    const Case cases[] = {
        {"medium", WhisperModel::medium, true},
        {"tiny", WhisperModel::tiny, true},
        {"large", WhisperModel::large, true},
        {"Medium", WhisperModel::small, false},
        {"", WhisperModel::small, false},
        {"medium ", WhisperModel::small, false},
        {"huge", WhisperModel::small, false},
        {"Small \u2014 multilingual (bundled)", WhisperModel::small, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WhisperModel::from(c.settingsValue), c.expected) << '"' << c.settingsValue << '"';
        // from() hides whether it fell back, since small is also a real choice; fromRawValue()
        // tells the two apart by returning nothing.
        EXPECT_EQ(WhisperModel::fromRawValue(c.settingsValue).has_value(), c.isRawValue)
            << '"' << c.settingsValue << '"';
    }
}

TEST(RecordingChoices, CaptureConfigIsCopiedByValue) {
    LiveCaptureConfig panel{AppAudioSource{"org.example.Player", "Player", true},
                            WhisperModel::base, true};
    // The copy is taken before each field of the original changes, so a member shared between the
    // two would show in the checks below.
    const LiveCaptureConfig session = panel;
    std::get<AppAudioSource>(panel.source).name = "Changed";
    panel.model = WhisperModel::large;
    panel.saveToFile = false;

    EXPECT_EQ(std::get<AppAudioSource>(session.source).name, "Player");
    EXPECT_EQ(session.model, WhisperModel::base);
    EXPECT_TRUE(session.saveToFile);
    EXPECT_NE(panel, session);

    panel.source = Microphone{};
    EXPECT_TRUE(std::holds_alternative<Microphone>(panel.source));
    EXPECT_TRUE(std::holds_alternative<AppAudioSource>(session.source));
}

TEST(RecordingChoices, AllAudioEntryAndHashing) {
    const AppAudioSource all = AppAudioSource::allApps();
    EXPECT_EQ(all, (AppAudioSource{"system", "All Apps", false}));
    // Four entries make three: the first two are equal, while the third differs from them in its
    // flag alone and still counts as another source.
    const std::unordered_set<AppAudioSource> sources = {
        all, AppAudioSource::allApps(), {"system", "All Apps", true}, {"org.example.A", "A"}};
    EXPECT_EQ(sources.size(), 3u);
    // Both microphones fall together, which leaves one microphone and one app source.
    const std::unordered_set<LiveAudioSource> live = {Microphone{}, all, Microphone{}};
    EXPECT_EQ(live.size(), 2u);
    EXPECT_EQ(description(RecordingMode::live), "live");
    EXPECT_EQ(description(RecordingMode::recordOnly), "recordOnly");
}

TEST(RecordingChoices, WhisperErrorDescriptions) {
    struct Case {
        std::string message;
        std::string what;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"Transcription engine not loaded.",
         "Whisper transcription failed: Transcription engine not loaded.",
         "failed(\"Transcription engine not loaded.\")"},
        {"", "Whisper transcription failed: ", "failed(\"\")"},
        {"say \"hi\"\nit's C:\\x\t\x01",
         "Whisper transcription failed: say \"hi\"\nit's C:\\x\t\x01",
         "failed(\"say \\\"hi\\\"\\nit\\'s C:\\\\x\\t\\u{1}\")"},
        {"Modèle absent — 失败", "Whisper transcription failed: Modèle absent — 失败",
         "failed(\"Modèle absent — 失败\")"},
    };
    for (const auto& c : cases) {
        const WhisperError error = WhisperError::failed(c.message);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_STREQ(error.what(), c.what.c_str());
        EXPECT_EQ(error.description(), c.description);
    }
}

TEST(MemoryFigure, FollowsTheResidentMemoryInMiB) {
    const double before = Platform::residentMemoryMiB();
    ASSERT_GT(before, 0);
    // The block is 64 MiB, and a write every 4096 bytes touches its pages so that they count as
    // resident. The bound of 48 leaves 16 MiB for memory that the process gives back between the
    // readings.
    std::vector<char> block(64 << 20);
    for (std::size_t i = 0; i < block.size(); i += 4096)
        block[i] = static_cast<char>(i);
    const double after = Platform::residentMemoryMiB();
    EXPECT_GT(after - before, 48) << before << " MiB, then " << after << " MiB";
}

} // namespace
