// The system-audio recorder's own: the applications it lists and follows, its idle inhibition,
// and the coordinator over it. What it shares with the microphone recorder, its buffer, is tested
// over both in CaptureBufferTests.cpp. SystemAudioOnServer.* play into the tests' private
// PulseAudio daemon (tests/sound-server) with paplay and capture it; the others need no server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include <filesystem>

#include "app/capture/AppAudioFollower.h"
#include "app/capture/AudioError.h"
#include "app/capture/SystemAudioCoordinator.h"
#include "app/capture/SystemAudioError.h"
#include "app/capture/SystemAudioRecorder.h"
#include "app/values/WhisperError.h"
#include "platform/sys/System.h"
#include "tests/app/capture/CaptureTestSupport.h"
#include "tests/app/capture/ScreenSaverTestSupport.h"
#include "tests/support/TestPaths.h"

using namespace Sayloft;
using namespace CaptureTest;

namespace {

// Counts the inhibitions held, as the session's service would.
struct CountingInhibitor : IdleInhibitor {
    std::atomic<int> held = 0;
    std::atomic<int> taken = 0;

    struct Token : IdleInhibition {
        explicit Token(CountingInhibitor& owner) : owner(owner) { ++owner.held; }
        ~Token() override { --owner.held; }
        CountingInhibitor& owner;
    };
    std::unique_ptr<IdleInhibition> inhibit(const std::string&) override {
        ++taken;
        return std::make_unique<Token>(*this);
    }
};

Platform::PlaybackStream stream(std::string name, std::string binary, std::string id = "") {
    Platform::PlaybackStream stream;
    stream.applicationName = std::move(name);
    stream.processBinary = std::move(binary);
    stream.applicationId = std::move(id);
    return stream;
}

// A paplay client playing the file on the default sink, ended with it.
class Player {
public:
    Player(const std::string& clientName, const std::string& file) {
        pid_ = fork();
        if (pid_ == 0) {
            execlp("paplay", "paplay", ("--client-name=" + clientName).c_str(), file.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Player() { quit(); }
    // Ends it at once, and waits until it is gone.
    void quit() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// The power of one frequency in 48000 Hz samples (Goertzel).
double power(const std::vector<float>& samples, double frequency) {
    const double w = 2 * std::numbers::pi * frequency / SystemAudioRecorder::sampleRate;
    double s1 = 0, s2 = 0;
    for (const float x : samples) {
        const double s = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

SystemAudioRecorder::Options inhibitingWith(std::shared_ptr<IdleInhibitor> inhibitor) {
    SystemAudioRecorder::Options options;
    options.inhibitor = std::move(inhibitor);
    return options;
}

double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (const float x : samples)
        sum += double{x} * x;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

std::vector<float> tail(Heard& heard, std::size_t count) {
    std::lock_guard lock(heard.mutex);
    const std::size_t from = heard.samples.size() > count ? heard.samples.size() - count : 0;
    return {heard.samples.begin() + static_cast<std::ptrdiff_t>(from), heard.samples.end()};
}

// The amplitude of one frequency over the whole of the samples: a tone of it throughout gives its
// own amplitude, a few milliseconds of another tone only a trace of it.
double amplitude(const std::vector<float>& samples, double frequency) {
    return samples.empty()
               ? 0
               : 2 * std::sqrt(power(samples, frequency)) / static_cast<double>(samples.size());
}

// The share of the samples' energy at one frequency: about 1 for a pure tone of it, 0 when
// silent.
double share(const std::vector<float>& samples, double frequency) {
    double energy = 0;
    for (const float x : samples)
        energy += double{x} * x;
    if (energy == 0)
        return 0;
    return power(samples, frequency) / (energy * static_cast<double>(samples.size()) / 2);
}

// The test's tone player (helper/TonePlayer.cpp, or another player given), a client of the
// server under the name given, told what to play through its input; each command returns once
// the server has it.
class TonePlayer {
public:
    explicit TonePlayer(const std::string& clientName,
                        const char* program = TestPaths::tonePlayer) {
        int in[2], out[2];
        // Other children never hold its input open: its end is the end of the input.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(program, program, clientName.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = fdopen(in[1], "w");
        output_ = fdopen(out[0], "r");
        EXPECT_TRUE(answered()) << "the tone player did not connect";
    }
    ~TonePlayer() { quit(); }

    // "play <stream> <hertz>" or "stop <stream>"; the simple player's "play <hertz>" or "stop".
    void tell(const std::string& command) {
        std::fprintf(input_, "%s\n", command.c_str());
        std::fflush(input_);
        EXPECT_TRUE(answered()) << command;
    }
    pid_t pid() const { return pid_; }
    // Ends it, and waits until it is gone.
    void quit() {
        if (pid_ <= 0)
            return;
        std::fclose(input_);
        waitpid(pid_, nullptr, 0);
        std::fclose(output_);
        pid_ = -1;
    }
    static std::string binary() { return std::filesystem::path(TestPaths::tonePlayer).filename(); }

private:
    bool answered() {
        char line[16];
        return std::fgets(line, sizeof line, output_) && std::string(line) == "ok\n";
    }

    pid_t pid_ = -1;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
};

// Waits until the last two tenths of a second heard are the tones alone (silence when none):
// two tenths, so that one of the tenths a test counts lies wholly inside.
bool hearsOnly(Heard& heard, std::initializer_list<double> tones) {
    return waitFor([&] {
        const auto last = tail(heard, 9600);
        if (last.size() < 9600)
            return false;
        if (tones.size() == 0)
            return rms(last) == 0;
        return std::all_of(tones.begin(), tones.end(), [&](double hertz) {
            return share(last, hertz) > 0.8 / static_cast<double>(tones.size());
        });
    });
}

// Whether a client of that name is connected to the server.
bool connected(const std::string& clientName) {
    const Platform::SoundServer server("probe");
    const auto clients = server.clients();
    return std::any_of(clients.begin(), clients.end(),
                       [&](const auto& client) { return client.applicationName == clientName; });
}

} // namespace

// One entry per application, after the all-apps entry, in the order people sort names ("arc"
// before "Zoom"); ids from the binary, else the client's id, else the name, never repeated and
// never "system"; the nameless client left out, broken and huge texts kept safely.
TEST(SystemAudio, ListsEachPlayingAppOnceByNameWithUniqueIds) {
    const std::string huge(100000, 'z');
    const auto apps = SystemAudioRecorder::appsFrom({
        stream("Zoom", "zoom"),
        stream("arc", "", "company.arc"),
        stream("", "ghost"),
        stream("Zoom", "zoom"),
        stream("Sys", "system"),
        stream("beta", ""),
        stream("Zulu", "zoom"),
        stream("\xff\xfe"
               "Bad",
               "bad\xc3"),
        stream(huge, ""),
    });
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"system", "All Apps"}, {"company.arc", "arc"}, {"beta", "beta"},
        {"system (2)", "Sys"},  {"zoom", "Zoom"},       {"zoom (2)", "Zulu"},
    };
    ASSERT_EQ(apps.size(), expected.size() + 2);
    EXPECT_FALSE(apps[0].isSpecificApp);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(apps[i].id, expected[i].first) << i;
        EXPECT_EQ(apps[i].name, expected[i].second) << i;
        EXPECT_EQ(apps[i].isSpecificApp, i > 0) << i;
    }
    const auto find = [&](const std::string& name) {
        return std::find_if(apps.begin(), apps.end(), [&](auto& a) { return a.name == name; });
    };
    ASSERT_NE(find("\uFFFD\uFFFD"
                   "Bad"),
              apps.end())
        << "invalid UTF-8 is repaired";
    EXPECT_EQ(find("\uFFFD\uFFFD"
                   "Bad")
                  ->id,
              "bad\uFFFD");
    ASSERT_NE(find(huge), apps.end());
    EXPECT_EQ(find(huge)->id, huge);
}

// A stream or client belongs to the listed application by name and identity, the identity with
// or without the suffix the listing gave it; nothing else does.
TEST(SystemAudio, StreamsBelongToTheListedAppByNameAndIdentity) {
    struct Case {
        AppAudioSource source;
        std::string name, binary, id;
        bool belongs;
    };
    const std::vector<Case> cases = {
        {{"zoom", "Zoom", true}, "Zoom", "zoom", "", true},
        {{"zoom (2)", "Zulu", true}, "Zulu", "zoom", "", true},
        {{"company.arc", "arc", true}, "arc", "", "company.arc", true},
        {{"beta", "beta", true}, "beta", "", "", true},
        {{"bad\uFFFD", "\uFFFDBad", true},
         "\xff"
         "Bad",
         "bad\xc3",
         "",
         true},
        {{"zoom", "Zoom", true}, "Zulu", "zoom", "", false},
        {{"zoom", "Zoom", true}, "Zoom", "zoomer", "", false},
        {{"zoom (x)", "Zoom", true}, "Zoom", "zoom", "", false},
        {{"zoom ()", "Zoom", true}, "Zoom", "zoom", "", false},
        {{"zoom (2) (3)", "Zoom", true}, "Zoom", "zoom", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppAudioFollower::belongs(c.source, c.name, c.binary, c.id), c.belongs)
            << c.source.id << " / " << c.name << " / " << c.binary;
}

// No server: the start and the list say that no sound server answers (the words of that are
// checked with the recorders' shared cases), and the failed start holds no inhibition.
TEST(SystemAudio, WithoutAServerStartAndListSayNoSoundServerAnswers) {
    ServerAddress at("unix:/nonexistent");
    auto inhibitor = std::make_shared<CountingInhibitor>();
    SystemAudioRecorder recorder(inhibitingWith(inhibitor));
    try {
        recorder.start(std::nullopt, true);
        ADD_FAILURE() << "started without a server";
    } catch (const SystemAudioError& error) {
        EXPECT_EQ(error, SystemAudioError::permissionDenied());
    }
    EXPECT_EQ(inhibitor->held, 0) << "the failed start kept its inhibition";
    EXPECT_THROW(SystemAudioRecorder::listApps(), SystemAudioError);
}

// With the desktop's screen saver on the session bus, a start that fails ends the inhibition it
// took.
TEST(SystemAudio, AFailedStartEndsItsInhibition) {
    ServerAddress at("unix:/nonexistent");
    ScreenSaverTest::FakeScreenSaver screenSaver;
    SystemAudioRecorder recorder;
    EXPECT_THROW(recorder.start(std::nullopt, true), SystemAudioError);
    EXPECT_EQ(screenSaver.calls(),
              (std::vector<std::string>{"Inhibit 1001 Sayloft|Recording system audio",
                                        "UnInhibit 1001"}));
}

namespace {

using SystemAudioOnServer = OnSoundServer;

} // namespace

// Speech played by another program is heard through the all-apps entry, at 48000 Hz.
TEST_F(SystemAudioOnServer, AllAppsHearsSpeechAnotherProgramPlays) {
    const std::string speech = files.file("speech.wav");
    ASSERT_TRUE(run("espeak-ng -w '" + speech + "' 'The quick brown fox jumps over the lazy dog'"));
    auto inhibitor = std::make_shared<CountingInhibitor>();
    Heard heard;
    SystemAudioRecorder recorder(inhibitingWith(inhibitor));
    recorder.setSampleSink(heard.sink());
    recorder.start(AppAudioSource::allApps(), true);
    EXPECT_EQ(inhibitor->held, 1);
    ASSERT_TRUE(run("paplay '" + speech + "'"));
    const auto recording = recorder.stop();
    EXPECT_EQ(inhibitor->held, 0);
    std::lock_guard lock(heard.mutex);
    EXPECT_GT(rms(heard.samples), 0.008);
    EXPECT_EQ(samplesIn(recording.wavData), heard.samples.size());
}

// Two players: capturing PlayerA hears its 440 Hz and not PlayerB's 1000 Hz; when PlayerA quits
// mid-capture that is noticed and all audio is heard from then on. An app that is gone, no
// source and the all-apps entry hear everything.
TEST_F(SystemAudioOnServer, OneAppIsCapturedAloneAndAGoneAppMeansAllAudio) {
    traceIntoTemporaryFolder();
    const std::string a = files.file("a.wav"), b = files.file("b.wav");
    ASSERT_TRUE(run("sox -n -r 48000 -c 1 -b 16 '" + a + "' synth 60 sine 440 gain -6"));
    ASSERT_TRUE(run("sox -n -r 48000 -c 1 -b 16 '" + b + "' synth 60 sine 1000 gain -6"));
    Player playerB("PlayerB", b);
    Player playerA("PlayerA", a);
    std::vector<AppAudioSource> apps;
    const auto named = [&](const std::string& name) {
        return std::find_if(apps.begin(), apps.end(), [&](auto& app) { return app.name == name; });
    };
    ASSERT_TRUE(waitFor([&] {
        apps = SystemAudioRecorder::listApps();
        return named("PlayerA") != apps.end() && named("PlayerB") != apps.end();
    }));
    EXPECT_LT(named("PlayerA"), named("PlayerB"));
    EXPECT_NE(named("PlayerA")->id, named("PlayerB")->id);

    Heard heard;
    Notices notices;
    SystemAudioRecorder recorder;
    recorder.setSampleSink(heard.sink());
    recorder.setNoticeSink(notices.sink(heard));
    recorder.start(*named("PlayerA"), true);
    ASSERT_TRUE(waitFor([&] { return share(tail(heard, 4800), 440) > 0.9; }));
    const auto heardA = tail(heard, 24000);
    EXPECT_GT(power(heardA, 440), 100 * power(heardA, 1000));
    playerA.quit();
    ASSERT_TRUE(waitFor([&] { return notices.at(CaptureNotice::appGone).has_value(); }));
    ASSERT_TRUE(waitFor([&] { return share(tail(heard, 4800), 1000) > 0.9; }));
    EXPECT_TRUE(recorder.isCapturing());
    const auto recording = recorder.stop();
    EXPECT_EQ(samplesIn(recording.wavData), heard.count());
    EXPECT_EQ(notices.size(), 1u);

    const std::optional<AppAudioSource> everything[] = {std::nullopt, AppAudioSource::allApps(),
                                                        AppAudioSource{"gone", "Gone", true}};
    for (const auto& source : everything) {
        SCOPED_TRACE(source ? source->id : "no source");
        SystemAudioRecorder all;
        Heard allHeard;
        all.setSampleSink(allHeard.sink());
        all.start(source, false);
        ASSERT_TRUE(waitFor([&] { return allHeard.count() >= 48000; }));
        const auto heardAll = tail(allHeard, 24000);
        EXPECT_GT(power(heardAll, 1000), 100 * power(heardAll, 440));
        EXPECT_EQ(all.stop().wavData.size(), 44u);
    }
}

// The chosen application is followed, not its first stream: silent at the start (it runs but
// plays nothing), then a tone, silence, a tone again on a new stream and two streams at once,
// all of it in order and nothing of the other program playing all along; once its process is
// gone that is noticed and everything is heard.
TEST_F(SystemAudioOnServer, AnAppIsFollowedAcrossItsStreamsUntilItIsGone) {
    traceIntoTemporaryFolder();
    const std::string other = files.file("other.wav");
    ASSERT_TRUE(run("sox -n -r 48000 -c 1 -b 16 '" + other + "' synth 120 sine 1000 gain -6"));
    TonePlayer app("Follow");
    Player others("Others", other);
    ASSERT_TRUE(waitFor([&] {
        const auto apps = SystemAudioRecorder::listApps();
        return std::any_of(apps.begin(), apps.end(), [](auto& a) { return a.name == "Others"; });
    }));

    Heard heard;
    Notices notices;
    SystemAudioRecorder recorder;
    recorder.setSampleSink(heard.sink());
    recorder.setNoticeSink(notices.sink(heard));
    recorder.start(AppAudioSource{TonePlayer::binary(), "Follow", true}, true);
    const auto hears = [&](std::initializer_list<double> tones) { return hearsOnly(heard, tones); };
    ASSERT_TRUE(waitFor([&] { return heard.count() >= 48000; }));
    EXPECT_EQ(rms(tail(heard, 48000)), 0) << "a silent app is heard as silence";
    app.tell("play 1 440");
    ASSERT_TRUE(hears({440}));
    app.tell("stop 1");
    ASSERT_TRUE(hears({}));
    app.tell("play 1 660");
    ASSERT_TRUE(hears({660})) << "a stream that comes later is heard";
    app.tell("play 2 880");
    ASSERT_TRUE(hears({660, 880})) << "both streams are heard";
    app.tell("stop 1");
    app.tell("stop 2");
    ASSERT_TRUE(hears({}));
    EXPECT_EQ(notices.size(), 0u);
    app.quit();
    ASSERT_TRUE(waitFor([&] { return notices.at(CaptureNotice::appGone).has_value(); }));
    ASSERT_TRUE(hears({1000}));
    const auto recording = recorder.stop();
    EXPECT_EQ(samplesIn(recording.wavData), heard.count());

    // Tenths of a second up to the notice: no 1000 Hz, and the tones came in the order played.
    // The other program plays at an amplitude of 0.5; its share of a tenth is no measure, since
    // a tenth that holds only the last milliseconds of a tone spreads some of it over 1000 Hz.
    const std::size_t gone = *notices.at(CaptureNotice::appGone);
    std::vector<std::string> order;
    std::lock_guard lock(heard.mutex);
    for (std::size_t at = 0; at + 4800 <= gone; at += 4800) {
        const std::vector<float> tenth(heard.samples.begin() + static_cast<std::ptrdiff_t>(at),
                                       heard.samples.begin() +
                                           static_cast<std::ptrdiff_t>(at + 4800));
        EXPECT_LT(amplitude(tenth, 1000), 0.05) << "another program heard at " << at;
        std::string what = rms(tenth) == 0 ? "silence" : "";
        for (const double hertz : {440.0, 660.0, 880.0})
            if (share(tenth, hertz) > 0.3)
                what += std::to_string(static_cast<int>(hertz)) + " ";
        if (!what.empty() && (order.empty() || order.back() != what))
            order.push_back(what);
    }
    // The tenths where one stream ended before the other may come between.
    const std::vector<std::string> played = {"silence", "440 ",     "silence",
                                             "660 ",    "660 880 ", "silence"};
    auto next = order.begin();
    for (const auto& what : played) {
        next = std::find(next, order.end(), what);
        ASSERT_NE(next, order.end()) << what << " missing or out of order";
        ++next;
    }
}

// An application is followed by what its listing shows, whichever of its processes plays,
// through the simple client library, which connects only while it plays: a listed process that
// closed its stream and its connection but runs on is the application, silent, and not all audio;
// all audio is heard only once no process of it runs, while another program plays all along; a
// second process of it that plays is followed again, and both turns are noticed.
TEST_F(SystemAudioOnServer, AnAppIsFollowedAcrossItsProcessesAndIsAllAudioOnlyWhileNoneRuns) {
    traceIntoTemporaryFolder();
    const std::string other = files.file("other.wav");
    ASSERT_TRUE(run("sox -n -r 48000 -c 1 -b 16 '" + other + "' synth 120 sine 1000 gain -6"));
    Player others("Others", other);
    TonePlayer first("Simple", TestPaths::simplePlayer);
    first.tell("play 440");
    std::vector<AppAudioSource> apps;
    const auto named = [&](const std::string& name) {
        return std::find_if(apps.begin(), apps.end(), [&](auto& app) { return app.name == name; });
    };
    ASSERT_TRUE(waitFor([&] {
        apps = SystemAudioRecorder::listApps();
        return named("Simple") != apps.end() && named("Others") != apps.end();
    }));
    const AppAudioSource simple = *named("Simple");
    EXPECT_EQ(simple.processes,
              (std::vector<AppProcess>{{first.pid(), *Platform::processStartTime(first.pid())}}));
    first.tell("stop");
    ASSERT_TRUE(waitFor([] { return !connected("Simple"); }));

    Heard heard;
    Notices notices;
    SystemAudioRecorder recorder;
    recorder.setSampleSink(heard.sink());
    recorder.setNoticeSink(notices.sink(heard));
    recorder.start(simple, true);
    ASSERT_TRUE(waitFor([&] { return heard.count() >= 2 * 48000; }));
    EXPECT_EQ(rms(tail(heard, 2 * 48000)), 0) << "a silent application was taken for gone";
    EXPECT_EQ(notices.size(), 0u);
    first.tell("play 660");
    ASSERT_TRUE(hearsOnly(heard, {660})) << "the application's new connection is not followed";
    first.tell("stop");
    ASSERT_TRUE(hearsOnly(heard, {}));
    first.quit();
    ASSERT_TRUE(waitFor([&] { return notices.at(CaptureNotice::appGone).has_value(); }));
    ASSERT_TRUE(hearsOnly(heard, {1000}));

    TonePlayer second("Simple", TestPaths::simplePlayer);
    second.tell("play 880");
    ASSERT_TRUE(waitFor([&] { return notices.at(CaptureNotice::appBack).has_value(); }));
    ASSERT_TRUE(hearsOnly(heard, {880})) << "the application's second process is not followed";
    second.tell("stop");
    ASSERT_TRUE(hearsOnly(heard, {})) << "its second process runs on: silence, not all audio";
    recorder.stop();
    std::lock_guard lock(notices.mutex);
    ASSERT_EQ(notices.given.size(), 2u);
    EXPECT_EQ(notices.given[0].first, CaptureNotice::appGone);
    EXPECT_EQ(notices.given[1].first, CaptureNotice::appBack);
}

// A listed process is the application only while it has the start it was listed with: a process
// given its id since is another program, and the application is taken for gone.
TEST_F(SystemAudioOnServer, AListedProcessCountsOnlyWithTheStartItWasListedWith) {
    const auto start = Platform::processStartTime(::getpid());
    ASSERT_TRUE(start);
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "the listed start" : "another start");
        Heard heard;
        Notices notices;
        SystemAudioRecorder recorder;
        recorder.setSampleSink(heard.sink());
        recorder.setNoticeSink(notices.sink(heard));
        recorder.start(
            AppAudioSource{"quiet", "Quiet", true, {{::getpid(), same ? *start : *start + 1}}},
            false);
        // A second and more: the follower has looked for the process again by then.
        ASSERT_TRUE(waitFor([&] { return heard.count() >= 2 * 48000; }));
        EXPECT_EQ(notices.at(CaptureNotice::appGone).has_value(), !same);
        recorder.stop();
    }
}

// A start while capturing takes no second inhibition; a recorder dropped while capturing ends
// its inhibition.
TEST_F(SystemAudioOnServer, AStartWhileCapturingTakesNoSecondInhibition) {
    auto inhibitor = std::make_shared<CountingInhibitor>();
    auto recorder = std::make_unique<SystemAudioRecorder>(inhibitingWith(inhibitor));
    recorder->start(std::nullopt, true);
    ASSERT_TRUE(waitFor([&] { return recorder->bufferedSampleCount() > 0; }));
    recorder->start(std::nullopt, false);
    EXPECT_EQ(inhibitor->taken, 1);
    recorder.reset();
    EXPECT_EQ(inhibitor->held, 0);
}

// The desktop's screen saver is inhibited from the start to the stop, and until a recorder
// dropped while capturing is gone.
TEST_F(SystemAudioOnServer, TheScreenSaverIsInhibitedWhileCapturing) {
    ScreenSaverTest::FakeScreenSaver screenSaver;
    const std::string inhibit = "Inhibit 1001 Sayloft|Recording system audio";
    SystemAudioRecorder stopped;
    stopped.start(std::nullopt, true);
    EXPECT_EQ(screenSaver.calls(), std::vector<std::string>{inhibit});
    stopped.stop();
    EXPECT_EQ(screenSaver.calls(), (std::vector<std::string>{inhibit, "UnInhibit 1001"}));

    auto dropped = std::make_unique<SystemAudioRecorder>();
    dropped->start(AppAudioSource::allApps(), false);
    EXPECT_EQ(screenSaver.calls().size(), 3u);
    dropped.reset();
    EXPECT_EQ(screenSaver.calls(),
              (std::vector<std::string>{inhibit, "UnInhibit 1001",
                                        "Inhibit 1002 Sayloft|Recording system audio",
                                        "UnInhibit 1002"}));
}

// Without a server the coordinator's start fails and it holds nothing: a stop, and a second
// one, are refused.
TEST(SystemAudioCoordinator, AFailedStartHoldsNothing) {
    ServerAddress at("unix:/nonexistent");
    auto inhibitor = std::make_shared<CountingInhibitor>();
    SystemAudioCoordinator coordinator(inhibitingWith(inhibitor));
    EXPECT_THROW(coordinator.start(AppAudioSource::allApps(), true), SystemAudioError);
    EXPECT_FALSE(coordinator.isRecording());
    EXPECT_EQ(inhibitor->held, 0);
    for (int i = 0; i < 2; ++i) {
        try {
            coordinator.stop();
            ADD_FAILURE() << "a stop without a recorder";
        } catch (const AudioError& error) {
            EXPECT_EQ(error, AudioError::notRecording());
            EXPECT_STREQ(error.what(), "Not currently recording.");
        }
    }
}

// A second start while one records is refused and the running capture goes on, its sink
// hearing on and its inhibition held; the stop hands out everything and a second stop is
// refused.
TEST_F(SystemAudioOnServer, TheCoordinatorRefusesASecondStartAndTheFirstGoesOn) {
    auto inhibitor = std::make_shared<CountingInhibitor>();
    Heard heard;
    SystemAudioCoordinator coordinator(inhibitingWith(inhibitor));
    coordinator.start(std::nullopt, true);
    coordinator.setSampleSink(heard.sink());
    ASSERT_TRUE(waitFor([&] { return heard.count() >= 4096; }));
    try {
        coordinator.start(AppAudioSource::allApps(), false);
        ADD_FAILURE() << "a second start";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.message(), "A recording is already running.");
    }
    EXPECT_TRUE(coordinator.isRecording());
    EXPECT_EQ(inhibitor->held, 1);
    const std::size_t before = heard.count();
    ASSERT_TRUE(waitFor([&] { return heard.count() > before; })) << "the capture stopped";
    const auto recording = coordinator.stop();
    EXPECT_EQ(inhibitor->held, 0);
    EXPECT_FALSE(coordinator.isRecording());
    EXPECT_GE(samplesIn(recording.wavData), heard.count());
    EXPECT_THROW(coordinator.stop(), AudioError);
}
