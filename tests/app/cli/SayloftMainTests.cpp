// The built sayloft program as its users run it: as a child process with its own temporary
// HOME, a hub endpoint that refuses every connection, and its output compared line by line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/cli/SayloftMain.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPaths.h"
#include "tools/lib/SpeakingWhisperModel.h"

namespace fs = std::filesystem;
using AppTest::lines;
using AppTest::ProgramRun;

namespace {

// Made canonical because the tests compare printed paths as text. These constants are set in the
// order written, and builtModel needs the two before it.
const fs::path program = fs::canonical(TestPaths::sayloftProgram);
const fs::path bundlePath =
    fs::path("Sayloft_Sayloft.bundle") / "sonalet-coreml" / "openai_whisper-small";
// Two parents up from <prefix>/bin/sayloft is <prefix>, so the model is expected in
// <prefix>/share/sayloft.
const fs::path builtModel = program.parent_path().parent_path() / "share" / "sayloft" / bundlePath;
const fs::path speechFile = fs::path(TestPaths::fixturesFolder) / "audio" / "speech-16k-mono.wav";

const std::string missingModel =
    "FAIL failed(\"Bundled transcription model is missing from the app. Please reinstall "
    "Sayloft.\")";

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero, so the kernel picks a free one, and getsockname writes it back into
    // the address. The socket never listens and is closed before the number is used.
    bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    close(sock);
    return ntohs(address.sin_port);
}

// Gives each test a temporary folder and an environment that points the home and XDG folders into
// it. Tests start the program through the run overloads and may change the environment between
// runs; layout builds separate copies of the program whose model can be altered without touching
// the build's.
class SayloftCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "home");
        environment = {
            {"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "home" / "data").string()},
            {"XDG_CONFIG_HOME", (root / "home" / "config").string()},
            {"XDG_CACHE_HOME", (root / "home" / "cache").string()},
            {"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(closedPort())},
        };
        // Handed on only when set, as getenv gives null otherwise and a string cannot be made from
        // that.
        if (const char* kernels = std::getenv("SAYLOFT_ML_KERNELS"))
            environment["SAYLOFT_ML_KERNELS"] = kernels;
    }

    // The arguments include argument 0, which lets a test put a flag or the path of a copy there.
    ProgramRun run(const fs::path& executable, std::vector<std::string> arguments) {
        return AppTest::runProgram(executable, std::move(arguments), environment);
    }

    // Runs the built program with its own path put in front as argument 0, so callers list just
    // what follows it.
    ProgramRun run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program.string());
        return run(program, std::move(arguments));
    }

    // A copy of the program at <layout>/bin/sayloft with a model (the build's stand-in unless
    // named) copied below each of `bundleParents` (relative to <layout>); gives the program's
    // path.
    fs::path layout(const fs::path& folder, const std::vector<fs::path>& bundleParents,
                    const fs::path& model = TestPaths::standInModel) {
        fs::create_directories(folder / "bin");
        const fs::path copy = folder / "bin" / "sayloft";
        std::error_code linkError;
        // A hard link saves a copy, and unlike a symbolic link it does not resolve back to the
        // build's program, beside which another model lies. Where linking fails, as across file
        // systems, the file is copied.
        fs::create_hard_link(program, copy, linkError);
        if (linkError)
            fs::copy_file(program, copy);
        for (const auto& parent : bundleParents) {
            fs::create_directories(folder / parent / bundlePath);
            // The target folder exists by now, so the model's contents land directly in it rather
            // than in a subfolder. They are real copies, which tests may cut or delete.
            fs::copy(model, folder / parent / bundlePath, fs::copy_options::recursive);
        }
        return copy;
    }

    // Declared before root, which is worked out from it.
    const TestSupport::TemporaryFolder temporary;
    // Canonical, so that paths built from it match what the program prints even if the temporary
    // folder is reached through a link.
    const fs::path root = fs::canonical(temporary.path());
    std::map<std::string, std::string> environment;
};

// Expected output: each line exactly, but a line ending in '*' only up to it, followed by
// anything but a line break.
void expectOutput(const ProgramRun& run, const std::vector<std::string>& expected, int status,
                  const std::string& what) {
    SCOPED_TRACE(what + "\nstdout:\n" + run.out + "stderr:\n" + run.err);
    EXPECT_EQ(run.status, status);
    // Checked on the raw text, as the comparison below sees split lines.
    EXPECT_TRUE(run.out.empty() || run.out.back() == '\n');
    const auto actual = lines(run.out);
    // Guards the indexing below. A failure leaves this helper but not the calling test, which goes
    // on to its next run.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& line = expected[i];
        // "FAIL *" accepts any line that begins with "FAIL ", even with nothing after it.
        if (line.ends_with('*'))
            EXPECT_TRUE(actual[i].starts_with(line.substr(0, line.size() - 1))) << actual[i];
        else
            EXPECT_EQ(actual[i], line);
    }
}

// Both model names, small and base, are expected to lead to the same folder.
std::vector<std::string> checked(const fs::path& folder) {
    return {"OK   small -> " + folder.string(), "OK   base -> " + folder.string()};
}

// The lines of a run whose model loads. The last one may be a transcript or a failure with the
// audio; left empty, as for a self-test without a file, it adds no line. Runs whose model fails to
// load stop after "phase: warming" and are spelled out in their tests.
std::vector<std::string> selfTested(const fs::path& folder, const std::string& last = "") {
    std::vector<std::string> result = {"modelFolder: " + folder.string(), "phase: loadingModel",
                                       "phase: warming", "phase: ready",
                                       "OK   model loaded offline"};
    if (!last.empty())
        result.push_back(last);
    return result;
}

// The line a self-test on the build's stand-in model ends with, after its transcript.
std::string standInNote(const fs::path& folder) {
    return "NOTE the model in " + folder.string() +
           " is the build's stand-in with random weights, so its transcripts are empty: for real "
           "ones, install a real model there as \"A real model\" in README.md shows.";
}

// A self-test's output with a transcript from the model folder, which the build lays out as the
// stand-in with its marker unless a real model took its place.
std::vector<std::string> transcribed(const fs::path& folder) {
    auto result = selfTested(folder, "TRANSCRIPT: *");
    // Looks at the disk when called. For the table of modes that is while the test program starts,
    // before any test runs.
    if (fs::exists(folder / "SAYLOFT-STAND-IN.txt"))
        result.push_back(standInNote(folder));
    return result;
}

// Each mode as the program runs it, by the arguments after argument 0: one test per row, as each
// runs the program and most load the model.
struct ModeCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> output;
    int status;

    // GoogleTest finds this by its argument type and prints the arguments on a failure, where it
    // would otherwise dump the struct's bytes.
    friend void PrintTo(const ModeCase& c, std::ostream* out) {
        *out << testing::PrintToString(c.arguments);
    }
};

// The bundle check wins wherever its flag stands, even right after --selftest. Otherwise the
// argument after the first --selftest is the audio file, whatever it looks like: "--verbose" there
// is a file that cannot be read, with status 2, while an empty path counts as no file.
const ModeCase modeCases[] = {
    {"CheckBundle", {"--check-bundle"}, checked(builtModel), 0},
    {"CheckBundleAfterASelfTest",
     {"--selftest", speechFile.string(), "--check-bundle"},
     checked(builtModel),
     0},
    {"CheckBundleBeforeASelfTest", {"--check-bundle", "--selftest"}, checked(builtModel), 0},
    {"CheckBundleInPlaceOfTheFile", {"--selftest", "--check-bundle"}, checked(builtModel), 0},
    {"SelfTest", {"--selftest"}, selfTested(builtModel), 0},
    {"SelfTestOfAFile", {"--selftest", speechFile.string()}, transcribed(builtModel), 0},
    {"SelfTestAmongOtherArguments",
     {"extra", "--selftest", speechFile.string(), "--selftest"},
     transcribed(builtModel),
     0},
    {"SelfTestOfAnEmptyPath", {"--selftest", ""}, selfTested(builtModel), 0},
    {"SelfTestOfAFileNamedAsTheFlag",
     {"--selftest", "--selftest", speechFile.string()},
     selfTested(builtModel, "FAIL *"),
     2},
    {"SelfTestOfAFileNamedAsAnotherFlag",
     {"--selftest", "--verbose"},
     selfTested(builtModel, "FAIL *"),
     2},
};

// Takes the fixture's folder and environment along with one row of the table, so each row runs in
// a home of its own.
class Modes : public SayloftCommandLine, public testing::WithParamInterface<ModeCase> {};

TEST_P(Modes, ChosenByArgument) {
    const auto& c = GetParam();
    expectOutput(run(c.arguments), c.output, c.status, testing::PrintToString(c.arguments));
    // The command-line modes keep no trace log.
    EXPECT_FALSE(fs::exists(root / "home" / "data" / "sayloft"));
}

// Names each test after its row, so that a single mode can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(SayloftCommandLine, Modes, testing::ValuesIn(modeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Which mode runs, without running it: the application (which the program's smoke test starts
// for real) whenever no flag matches exactly.
TEST(SayloftModes, TheApplicationRunsWhenNoFlagMatchesExactly) {
    using Mode = Sayloft::SayloftMain::Mode;
    // The audio path is expected to be empty unless the mode is a self-test with an argument after
    // its flag.
    struct Case {
        std::vector<std::string> arguments; // argument 0 included
        Mode mode;
        std::string audioPath;
    };
    // Flags must match to the letter: another case, a trailing blank, "=x" or a single dash all
    // leave the application as the mode. Argument 0 is scanned like the rest, and with two
    // --selftest flags the second becomes the first one's audio path, so "b.wav" is ignored.
    const Case cases[] = {
        {{"sayloft"}, Mode::application, ""},
        {{"sayloft", "--Check-Bundle", "--SELFTEST", "--selftest=x", "--check-bundle ", "-selftest",
          "selftest"},
         Mode::application,
         ""},
        {{"sayloft --check-bundle"}, Mode::application, ""},
        {{"--check-bundle"}, Mode::checkBundle, ""},
        {{"sayloft", "--selftest", "--check-bundle"}, Mode::checkBundle, ""},
        {{"--selftest", "a.wav"}, Mode::selfTest, "a.wav"},
        {{"sayloft", "x", "--selftest", "--selftest", "b.wav"}, Mode::selfTest, "--selftest"},
        {{"sayloft", "--selftest"}, Mode::selfTest, ""},
    };
    for (const auto& c : cases) {
        const auto choice = Sayloft::SayloftMain::choose(c.arguments);
        EXPECT_EQ(choice.mode, c.mode) << testing::PrintToString(c.arguments);
        EXPECT_EQ(choice.audioPath, c.audioPath) << testing::PrintToString(c.arguments);
    }
    int ran = 0;
    // The callback stands in for the application. It counts its call and gives 7, which main must
    // return unchanged as the exit status.
    EXPECT_EQ(Sayloft::SayloftMain::main({"sayloft", "--x"}, [&] { return ++ran, 7; }), 7);
    EXPECT_EQ(ran, 1);
}

TEST_F(SayloftCommandLine, ArgumentZeroTakesPartInTheScan) {
    // The flag takes the place of the program's path here, so the model has to be found without
    // any help from argument 0.
    expectOutput(run(program, {"--check-bundle"}), checked(builtModel), 0, "--check-bundle");
    expectOutput(run(program, {"--selftest"}), selfTested(builtModel), 0, "--selftest");
    expectOutput(run(program, {"--selftest", speechFile.string()}), transcribed(builtModel), 0,
                 "--selftest <sample>");
}

TEST_F(SayloftCommandLine, TheModelFolderIsLookedUpBesideResourcesBundleAndProgram) {
    const fs::path share = fs::path("share") / "sayloft";
    struct Case {
        std::vector<fs::path> bundleParents;
        fs::path expected; // relative to the layout; empty: not found
    };
    // The rows pin the order of the search: share/sayloft first, then the layout folder itself,
    // then bin. The order in which the copies are made does not matter, as the third row shows,
    // and a bundle directly in share or lib is not found.
    const Case cases[] = {
        {{share, ".", "bin"}, share},
        {{".", "bin"}, "."},
        {{"bin", share}, share},
        {{"bin"}, "bin"},
        {{share}, share},
        {{"share"}, ""},
        {{"lib"}, ""},
        {{}, ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        // A numbered folder for each row keeps one row's models out of the next one's search; the
        // blank in the name is part of the test.
        const fs::path folder = root / ("layout " + std::to_string(index++));
        const auto copy = layout(folder, c.bundleParents);
        const std::string what = "layout of " + testing::PrintToString(c.bundleParents);
        // With no model both modes fail, but with different statuses: 1 for the bundle check and 2
        // for the self-test, which gives up before any phase line.
        if (c.expected.empty()) {
            expectOutput(run(copy, {copy.string(), "--check-bundle"}),
                         {"FAIL small -> not found", "FAIL base -> not found"}, 1, what);
            expectOutput(run(copy, {copy.string(), "--selftest", speechFile.string()}),
                         {"modelFolder: nil", missingModel}, 2, what);
            continue;
        }
        // Takes out the "." of rows that expect the layout folder itself, as the program prints
        // the path without it.
        const fs::path expected = (folder / c.expected).lexically_normal() / bundlePath;
        expectOutput(run(copy, {copy.string(), "--check-bundle"}), checked(expected), 0, what);
    }
}

TEST_F(SayloftCommandLine, AFileInPlaceOfTheModelFolderIsFoundAndFailsToLoad) {
    // A working model lies in the layout folder, but the file goes into share/sayloft, which is
    // searched first. The self-test must fail on the file and not fall back to the good model.
    const auto copy = layout(root / "app", {"."});
    const fs::path file = root / "app" / "share" / "sayloft" / bundlePath;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "not a model\n";
    // The bundle check passes because it asks whether something is at the path, not whether it can
    // be loaded.
    expectOutput(run(copy, {copy.string(), "--check-bundle"}), checked(file), 0, "check");
    expectOutput(
        run(copy, {copy.string(), "--selftest"}),
        {"modelFolder: " + file.string(), "phase: loadingModel", "phase: warming", "FAIL *"}, 2,
        "self-test");
}

// Audio that cannot be transcribed fails in the user's words: what is wrong with the file, never
// an error's type. One test per kind of bad audio, in the order the support lists them, as each
// runs the program and loads the model.
const char* const badAudio[] = {"Folder",     "EmptyFile", "HeaderCut",
                                "SamplesCut", "TextFile",  "MissingFile"};

// The parameter is an index and not a path, since the inputs are made inside the fixture's
// temporary folder, which exists only while a test runs.
class BadAudio : public SayloftCommandLine, public testing::WithParamInterface<std::size_t> {};

TEST_P(BadAudio, FailsWithoutATranscript) {
    const auto inputs = AppTest::unreadableAudio(root, speechFile);
    // Keeps the index below within range and the names in step with the list of inputs.
    ASSERT_EQ(inputs.size(), std::size(badAudio)) << "each kind of bad audio needs its name here";
    const auto& input = inputs[GetParam()];
    const auto result = run({"--selftest", input});
    // The exact words are pinned for the folder and the missing file; the other kinds need just a
    // line that begins with "FAIL ".
    std::string failure = "FAIL *";
    if (input == root.string())
        failure = "FAIL " + input + " is a folder, not an audio file.";
    else if (input == (root / "missing.wav").string())
        failure = "FAIL The audio file " + input + " does not exist.";
    expectOutput(result, selfTested(builtModel, failure), 2, input);
    // A "::" in the output would mean that a qualified C++ type name had slipped into the message.
    EXPECT_EQ(result.out.find("::"), std::string::npos) << result.out;
}

// The range leaves out its end, so the six names give the indexes 0 to 5.
INSTANTIATE_TEST_SUITE_P(SayloftCommandLine, BadAudio,
                         testing::Range<std::size_t>(0, std::size(badAudio)),
                         [](const auto& info) { return std::string(badAudio[info.param]); });

TEST_F(SayloftCommandLine, ABrokenModelFolderFailsToLoad) {
    const auto emptyCopy = layout(root / "empty", {"."});
    const fs::path emptyModel = root / "empty" / bundlePath;
    // Emptied but kept, so that the lookup still finds a folder and the failure comes from
    // loading.
    fs::remove_all(emptyModel);
    fs::create_directories(emptyModel);

    const auto truncatedCopy = layout(root / "truncated", {"."});
    const fs::path truncatedModel = root / "truncated" / bundlePath;
    const auto weights = truncatedModel / "AudioEncoder.mlmodelc" / "weights.safetensors";
    // Half the weights leaves a file that is present but cut short. It is the layout's own copy,
    // so the build's model keeps its full length.
    fs::resize_file(weights, fs::file_size(weights) / 2);

    for (const auto& [copy, model] :
         {std::pair{emptyCopy, emptyModel}, std::pair{truncatedCopy, truncatedModel}}) {
        const std::vector<std::string> failed = {"modelFolder: " + model.string(),
                                                 "phase: loadingModel", "phase: warming", "FAIL *"};
        expectOutput(run(copy, {copy.string(), "--selftest", speechFile.string()}), failed, 2,
                     model.string());
        // The check still reports OK for both folders: it looks for the model folder and does not
        // open what is inside.
        expectOutput(run(copy, {copy.string(), "--check-bundle"}), checked(model), 0,
                     model.string());
    }
}

TEST_F(SayloftCommandLine, AnInstalledCopyFindsItsModel) {
    const fs::path prefix = root / "prefix";
    // Runs cmake through the same helper, which is why its path appears twice, once as the program
    // and once as argument 0. The prefix lies in the temporary folder, so nothing is installed
    // outside it.
    const auto install =
        run(TestPaths::cmakeProgram, {TestPaths::cmakeProgram, "--install", TestPaths::buildFolder,
                                      "--prefix", prefix.string()});
    // Nothing below makes sense without the installed files, so the test stops here and shows
    // cmake's errors.
    ASSERT_EQ(install.status, 0) << install.err;
    const fs::path installed = prefix / "bin" / "sayloft";
    const fs::path model = prefix / "share" / "sayloft" / bundlePath;
    // The sample comes from the installed files too, so the run also proves that the audio was
    // installed where expected.
    const fs::path sample = prefix / "share" / "sayloft" / "samples" / "speech-16k-mono.wav";
    expectOutput(run(installed, {installed.string(), "--selftest", sample.string()}),
                 transcribed(model), 0, "installed");
}

// The stand-in is known by its marker, a regular file: a model folder without one, or with a
// link in its place, is taken for a real model.
TEST_F(SayloftCommandLine, ASelfTestOnTheStandInSaysWhyItsTranscriptIsEmpty) {
    const auto copy = layout(root / "app", {"."});
    const fs::path model = root / "app" / bundlePath;
    const fs::path marker = model / "SAYLOFT-STAND-IN.txt";
    const auto selfTest = [&] {
        return run(copy, {copy.string(), "--selftest", speechFile.string()});
    };
    expectOutput(selfTest(), selfTested(model, "TRANSCRIPT: *"), 0, "no marker");

    std::ofstream(root / "elsewhere.txt") << "a stand-in\n";
    // The link leads to a regular file with a fitting text, so what is tested is that a link
    // itself does not count.
    fs::create_symlink(root / "elsewhere.txt", marker);
    expectOutput(selfTest(), selfTested(model, "TRANSCRIPT: *"), 0, "a link for a marker");

    // Without this the stream below would follow the link and write to elsewhere.txt, leaving the
    // marker a link.
    fs::remove(marker);
    std::ofstream(marker) << "a stand-in\n";
    // No '*' this time: the transcript has to be empty, and the note must follow it as the last
    // line.
    auto expected = selfTested(model, "TRANSCRIPT: ");
    expected.push_back(standInNote(model));
    expectOutput(selfTest(), expected, 0, "the marker");
}

// The speaking model laid out beside a copy of the program: the program's own pipeline gives its
// phrase for speech at any rate and in any format, nothing for digital silence, and no note of
// a stand-in.
TEST_F(SayloftCommandLine, ASpeakingModelSaysItsPhraseForSoundAndNothingForSilence) {
    // Placed in share/sayloft, the first place searched, in a copy of the program so that the
    // build's own model is left alone.
    const auto copy =
        layout(root / "app", {fs::path("share") / "sayloft"}, TestPaths::speakingModel);
    const fs::path model = root / "app" / "share" / "sayloft" / bundlePath;
    const std::string phrase = ModelTools::speakingPhrase;
    // The three speech files differ in rate, channels and format but must give the same phrase.
    // For silence the expected line is "TRANSCRIPT: " with nothing after it.
    const std::pair<const char*, std::string> cases[] = {{"speech-16k-mono.wav", phrase},
                                                         {"speech-48k-mono.wav", phrase},
                                                         {"speech-44k1-stereo.mp3", phrase},
                                                         {"silence-16k-mono.wav", ""}};
    for (const auto& [file, transcript] : cases) {
        const auto audio = fs::path(TestPaths::fixturesFolder) / "audio" / file;
        expectOutput(run(copy, {copy.string(), "--selftest", audio.string()}),
                     selfTested(model, "TRANSCRIPT: " + transcript), 0, file);
    }
}

// Without a display the application cannot start; the command-line modes can.
TEST_F(SayloftCommandLine, TheApplicationWithoutADisplaySaysWhatWorks) {
    // The first round leaves QT_QPA_PLATFORM out of the environment and the second names xcb; the
    // message must be the same, so it cannot be left to Qt's own platform error.
    for (const auto& platform : {std::string(), std::string("xcb")}) {
        if (!platform.empty())
            environment["QT_QPA_PLATFORM"] = platform;
        // An empty list leaves just argument 0, which selects the application.
        const auto result = run({});
        SCOPED_TRACE(result.err);
        EXPECT_EQ(result.status, 1);
        // The message belongs on standard error; standard output has to stay empty.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "Sayloft: the tray application needs a graphical session, and neither DISPLAY "
                  "nor WAYLAND_DISPLAY is set. Without one, these work: sayloft --selftest "
                  "[audio file], sayloft --check-bundle.\n");
    }
}

TEST_F(SayloftCommandLine, PathsWithBlanksAndNonASCIIWork) {
    // Blanks, an umlaut and a dash appear in the program's path as well as the model's, and the
    // printed folder must match byte for byte.
    const fs::path folder = root / "Programme für Sayloft — ü";
    const auto copy = layout(folder, {fs::path("share") / "sayloft"});
    const fs::path audio = root / "Aufnahmen 2026" / "Grüße aus Köln.wav";
    fs::create_directories(audio.parent_path());
    fs::copy_file(speechFile, audio);
    const fs::path model = folder / "share" / "sayloft" / bundlePath;
    // What is transcribed does not matter here; status 0 shows that the audio was opened under its
    // own name.
    expectOutput(run(copy, {copy.string(), "--selftest", audio.string()}),
                 selfTested(model, "TRANSCRIPT: *"), 0, audio.string());
}

// The build's rule for the model folder: lay out the stand-in where there is none, refresh a
// stand-in nobody touched, keep anything else.
TEST_F(SayloftCommandLine, ABuildReplacesOnlyAnUntouchedStandIn) {
    const fs::path standIn = root / "stand-in";
    const fs::path model = root / "share" / "model";
    const auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    };
    // A missing file reads as an empty string, so a model that was not laid out fails the
    // comparison instead of throwing.
    const auto read = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Runs the layout script on its own, as a build would, and gives back its output. The -D
    // settings stand before -P because cmake reads them in that order.
    const auto layOut = [&] {
        const auto result =
            run(TestPaths::cmakeProgram,
                {TestPaths::cmakeProgram, "-DSTAND_IN=" + standIn.string(),
                 "-DMODEL_FOLDER=" + model.string(), "-P", TestPaths::layoutScript});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    };
    write(standIn / "Net.mlmodelc" / "weights.safetensors", "first");
    write(standIn / "tokenizer.json", "{}");

    layOut();
    EXPECT_EQ(read(model / "Net.mlmodelc" / "weights.safetensors"), "first");
    EXPECT_NE(read(model / "SAYLOFT-STAND-IN.txt").find("  Net.mlmodelc/weights.safetensors\n"),
              std::string::npos);

    write(standIn / "Net.mlmodelc" / "weights.safetensors", "second");
    layOut();
    // The model still matched its marker, so it counted as untouched and took the new weights.
    EXPECT_EQ(read(model / "Net.mlmodelc" / "weights.safetensors"), "second");

    // A converted model written over the stand-in keeps the marker but not its files.
    write(model / "Net.mlmodelc" / "weights.safetensors", "real");
    write(standIn / "Net.mlmodelc" / "weights.safetensors", "third");
    EXPECT_NE(layOut().find("Keeping the model in " + model.string()), std::string::npos);
    EXPECT_EQ(read(model / "Net.mlmodelc" / "weights.safetensors"), "real");

    fs::remove(model / "SAYLOFT-STAND-IN.txt");
    write(model / "Net.mlmodelc" / "weights.safetensors", "second");
    layOut();
    EXPECT_EQ(read(model / "Net.mlmodelc" / "weights.safetensors"), "second");
    EXPECT_FALSE(fs::exists(model / "SAYLOFT-STAND-IN.txt"));

    fs::remove_all(model);
    layOut();
    EXPECT_EQ(read(model / "Net.mlmodelc" / "weights.safetensors"), "third");
    // No folder of that name may be left beside the model once the script is done.
    EXPECT_FALSE(fs::exists(model.string() + ".new"));
}

} // namespace
