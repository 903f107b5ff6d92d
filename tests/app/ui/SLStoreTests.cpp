#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/ui/SLStore.h"
#include "tests/support/TemporaryFolder.h"

using namespace Sayloft;

namespace {

// What the first setting that cannot be saved says, before why.
const std::string unsaved =
    "Sayloft TRACE: The settings could not be saved; Sayloft keeps them until it quits and writes "
    "them with the next setting it saves, once the file can be written again: ";

// The settings file as the user, or a damaged program, may leave it; each test starts empty.
class SLStoreTest : public ::testing::Test {
protected:
    void SetUp() override { writeFile(""); }

    static QString path() {
        return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) +
               "/sayloft/sayloft.conf";
    }
    static void writeFile(const std::string& text) {
        QDir().mkpath(QFileInfo(path()).path());
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), qint64(text.size()));
    }
    static QStringList keys() { return QSettings(path(), QSettings::IniFormat).allKeys(); }
};

TEST_F(SLStoreTest, ReadsEachKeyByItsRule) {
    struct Case {
        std::string file;
        bool onboarded;
        CaptureMode mode;
        WhisperModel::Case model;
        bool saving;
    };
    const Case cases[] = {
        // First launch: live, base, saving off, onboarding due.
        {"", false, CaptureMode::live, WhisperModel::base, false},
        {"[General]\nhasCompletedOnboarding=true\nlastCaptureMode=record\ndefaultModel=tiny\n"
         "saveTranscriptsToFile=true\n",
         true, CaptureMode::record, WhisperModel::tiny, true},
        {"[General]\nlastCaptureMode=transcribeFile\ndefaultModel=large\n", false,
         CaptureMode::transcribeFile, WhisperModel::large, false},
        // A text that names no model reads as small, one that names no mode as live.
        {"[General]\ndefaultModel=Medium\nlastCaptureMode=Live\n", false, CaptureMode::live,
         WhisperModel::small, false},
        {"[General]\ndefaultModel=\nlastCaptureMode=\n", false, CaptureMode::live,
         WhisperModel::small, false},
        // Values of the wrong type read as absent, or by the key's rule.
        {"[General]\nhasCompletedOnboarding=yes\nsaveTranscriptsToFile=1\nlastCaptureMode=3\n"
         "defaultModel=7\n",
         false, CaptureMode::live, WhisperModel::small, false},
        {"[General]\nhasCompletedOnboarding=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n"
         "lastCaptureMode=record, live\ndefaultModel=tiny, base\n",
         false, CaptureMode::live, WhisperModel::base, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(c.file);
        const SLStore store;
        EXPECT_EQ(store.hasCompletedOnboarding(), c.onboarded);
        EXPECT_EQ(store.lastCaptureMode(), c.mode);
        EXPECT_EQ(store.defaultModel(), c.model);
        EXPECT_EQ(store.saveTranscriptsToFile(), c.saving);
    }
}

TEST_F(SLStoreTest, WritesRawValuesThatTheNextLaunchReads) {
    {
        SLStore store;
        store.setHasCompletedOnboarding(true);
        store.setLastCaptureMode(CaptureMode::transcribeFile);
        store.setDefaultModel(WhisperModel::medium);
        store.setSaveTranscriptsToFile(true);
    }
    const QSettings file(path(), QSettings::IniFormat);
    EXPECT_EQ(file.value("defaultModel").toString(), "medium");
    EXPECT_EQ(file.value("lastCaptureMode").toString(), "transcribeFile");
    const SLStore next;
    EXPECT_TRUE(next.hasCompletedOnboarding());
    EXPECT_EQ(next.lastCaptureMode(), CaptureMode::transcribeFile);
    EXPECT_EQ(next.defaultModel(), WhisperModel::medium);
    EXPECT_TRUE(next.saveTranscriptsToFile());
}

// A relaunch starts the new instance before the one it replaces quits and keeps a transcript:
// the new one still tells of it, once.
TEST_F(SLStoreTest, ATranscriptKeptByAnInstanceThatQuitLaterIsTakenOnce) {
    SLStore store;
    EXPECT_FALSE(store.hasCompletedOnboarding());
    writeFile("[General]\ntranscriptSavedAtQuit=/home/u/Documents/Sayloft/Transcript.txt\n");
    EXPECT_EQ(store.takeTranscriptSavedAtQuit(QuitTranscript::clipboard),
              std::filesystem::path("/home/u/Documents/Sayloft/Transcript.txt"));
    EXPECT_FALSE(store.takeTranscriptSavedAtQuit(QuitTranscript::clipboard));
    EXPECT_FALSE(SLStore().takeTranscriptSavedAtQuit(QuitTranscript::clipboard));
}

// Every read takes the file as it is then, however alike the files read one after another: of
// one size, and read within the same instant.
TEST_F(SLStoreTest, EveryReadTakesTheFileAsItIsThen) {
    SLStore store;
    for (int read = 0; read < 50; ++read) {
        const bool tiny = read % 2 == 0;
        writeFile(tiny ? "[General]\ndefaultModel=tiny\n" : "[General]\ndefaultModel=base\n");
        EXPECT_FALSE(store.takeTranscriptSavedAtQuit(QuitTranscript::clipboard));
        ASSERT_EQ(store.defaultModel(), tiny ? WhisperModel::tiny : WhisperModel::base) << read;
    }
}

TEST_F(SLStoreTest, EveryVersionTextHasADismissalKeyOfItsOwn) {
    writeFile("[General]\nhasCompletedOnboarding=true\n");
    const QString versions[] = {"1.2", "1/2", "1\\2", "1%2F2", "a/b\\c/", "ünï 1.0"};
    SLStore store;
    for (const auto& version : versions) {
        SCOPED_TRACE(version.toStdString());
        EXPECT_FALSE(store.isUpdateDismissed(version));
        store.setUpdateDismissed(version);
        EXPECT_TRUE(store.isUpdateDismissed(version));
    }
    EXPECT_EQ(SLStore::updateDismissedKey("1.2"), "update_dismissed_1.2");
    EXPECT_EQ(SLStore::updateDismissedKey("1/2\\3%"), "update_dismissed_1%2F2%5C3%25");
    const SLStore next;
    for (const auto& version : versions)
        EXPECT_TRUE(next.isUpdateDismissed(version)) << version.toStdString();
    EXPECT_FALSE(next.isUpdateDismissed("1"));
    EXPECT_FALSE(next.isUpdateDismissed("a"));
    QStringList expected{"hasCompletedOnboarding"};
    for (const auto& version : versions)
        expected << SLStore::updateDismissedKey(version);
    QStringList actual = keys();
    actual.sort();
    expected.sort();
    EXPECT_EQ(actual, expected) << "no nested key, nothing else touched";
    EXPECT_TRUE(next.hasCompletedOnboarding());
}

TEST_F(SLStoreTest, ReadingRegistersNothing) {
    const SLStore store;
    EXPECT_FALSE(store.hasCompletedOnboarding());
    EXPECT_EQ(store.lastCaptureMode(), CaptureMode::live);
    EXPECT_EQ(store.defaultModel(), WhisperModel::base);
    EXPECT_FALSE(store.saveTranscriptsToFile());
    EXPECT_FALSE(store.isUpdateDismissed("1.0"));
    EXPECT_TRUE(keys().isEmpty());
}

// Readers are told of every write of a running session, the same one or none included; the store
// holds a session until it lets go of it.
TEST_F(SLStoreTest, EveryWriteOfASessionTellsItsReaders) {
    SLStore store;
    EXPECT_EQ(store.activeSession(), nullptr);
    EXPECT_EQ(store.activeFileTranscription(), nullptr);
    int liveWrites = 0, fileWrites = 0;
    QObject::connect(&store, &SLStore::activeSessionChanged, [&] { ++liveWrites; });
    QObject::connect(&store, &SLStore::activeFileTranscriptionChanged, [&] { ++fileWrites; });

    auto file =
        std::make_shared<FileTranscriptionSession>("/audio/a.wav", WhisperModel::base, false);
    const std::weak_ptr<FileTranscriptionSession> held = file;
    store.setActiveFileTranscription(file);
    store.setActiveFileTranscription(file);
    file.reset();
    EXPECT_EQ(store.activeFileTranscription(), held.lock());
    EXPECT_FALSE(held.expired());
    store.setActiveFileTranscription(nullptr);
    store.setActiveFileTranscription(nullptr);
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(fileWrites, 4);
    EXPECT_EQ(liveWrites, 0);

    const auto live =
        std::make_shared<LiveTranscriptionSession>(LiveCaptureConfig{}, RecordingMode::recordOnly);
    store.setActiveSession(live);
    store.setActiveSession(live);
    EXPECT_EQ(store.activeSession(), live);
    store.setActiveSession(nullptr);
    EXPECT_EQ(store.activeSession(), nullptr);
    EXPECT_EQ(liveWrites, 3);
    EXPECT_EQ(fileWrites, 4);
}

// Settings that cannot be saved are not lost in silence: the store keeps them for the launch and
// its first failed write says why, on standard error and so in the trace log; later ones add
// nothing. As it says, the next setting saved once the file can be written again writes them all.
TEST_F(SLStoreTest, SettingsThatCannotBeSavedAreReportedOnce) {
    const std::filesystem::path file = path().toStdString();
    const std::filesystem::path folder = file.parent_path();
    struct Case {
        const char* what;
        std::function<void()> block;
        std::string why;
    };
    const Case cases[] = {
        {"the file is a folder",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         },
         file.string() + " is a folder"},
        {"the folder is a file",
         [&] {
             std::filesystem::remove_all(folder);
             std::ofstream(folder).put('x');
         },
         folder.string() + " is not a folder"},
    };
    const std::string report = "Sayloft TRACE: The settings could not be saved";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.block();
        SLStore store;
        testing::internal::CaptureStderr();
        store.setSaveTranscriptsToFile(true);
        store.setDefaultModel(WhisperModel::tiny);
        store.setHasCompletedOnboarding(true);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(unsaved + c.why), std::string::npos) << said;
        EXPECT_EQ(said.find(report), said.rfind(report)) << "said once: " << said;
        EXPECT_TRUE(store.saveTranscriptsToFile());
        EXPECT_EQ(store.defaultModel(), WhisperModel::tiny);

        std::filesystem::remove_all(folder);
        writeFile("");
        store.setLastCaptureMode(CaptureMode::record);
        const SLStore next;
        EXPECT_TRUE(next.saveTranscriptsToFile());
        EXPECT_EQ(next.defaultModel(), WhisperModel::tiny);
        EXPECT_TRUE(next.hasCompletedOnboarding());
        EXPECT_EQ(next.lastCaptureMode(), CaptureMode::record);
    }
}

// A file that did not parse (it is replaced by the first write) never makes a write that was
// saved look failed; one that did fail is still told.
TEST_F(SLStoreTest, OnlyWritesThatFailAreReportedAfterAFileThatDidNotParse) {
    std::mt19937 noise(71);
    std::string random(256, '\0');
    for (auto& byte : random)
        byte = static_cast<char>(noise());
    const std::string unparsed[] = {
        random,
        "[General\nhasCompletedOnboarding=true\n",
        std::string("\xff\xfe[\0G\0e\0n\0e\0r\0a\0l\0]\0\n\0", 20),
    };
    const std::string report = "Sayloft TRACE: The settings could not be saved";
    for (const auto& file : unparsed) {
        SCOPED_TRACE(testing::PrintToString(file.substr(0, 24)));
        writeFile(file);
        {
            SLStore store;
            EXPECT_FALSE(store.saveTranscriptsToFile());
            testing::internal::CaptureStderr();
            store.setSaveTranscriptsToFile(true);
            store.setDefaultModel(WhisperModel::tiny);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(said.find(report), std::string::npos) << said;
        }
        const SLStore next;
        EXPECT_TRUE(next.saveTranscriptsToFile());
        EXPECT_EQ(next.defaultModel(), WhisperModel::tiny);
    }

    const std::filesystem::path folder = std::filesystem::path(path().toStdString()).parent_path();
    writeFile(random);
    SLStore store;
    EXPECT_FALSE(store.hasCompletedOnboarding());
    std::filesystem::remove_all(folder);
    std::ofstream(folder).put('x');
    testing::internal::CaptureStderr();
    store.setHasCompletedOnboarding(true);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(unsaved + folder.string() + " is not a folder"), std::string::npos) << said;
    std::filesystem::remove(folder);
}

// A pipe as the settings file, or a link to one, is never opened: the store reads nothing from
// it and says that what the user sets cannot be saved. A link to a regular file (settings kept
// among the user's dotfiles) is read and written through.
TEST_F(SLStoreTest, OnlyARegularFileIsTakenForTheSettings) {
    const std::filesystem::path file = path().toStdString();
    const std::filesystem::path elsewhere = file.parent_path().parent_path() / "dotfiles";
    std::filesystem::create_directories(elsewhere);
    const std::string report = unsaved + file.string() + " is not a regular file";
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to a pipe" : "a pipe");
        std::filesystem::remove(file);
        const std::filesystem::path pipe = linked ? elsewhere / "pipe" : file;
        std::filesystem::remove(pipe);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        if (linked)
            std::filesystem::create_symlink(pipe, file);
        // Whoever opens the pipe to read is let go at once, and found out.
        std::atomic<bool> done = false, opened = false;
        std::thread writer([&] {
            while (!done) {
                const int end = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (end >= 0) {
                    opened = true;
                    ::close(end);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        {
            SLStore store;
            EXPECT_FALSE(store.hasCompletedOnboarding());
            EXPECT_EQ(store.defaultModel(), WhisperModel::base);
            testing::internal::CaptureStderr();
            store.setHasCompletedOnboarding(true);
            store.setDefaultModel(WhisperModel::tiny);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_NE(said.find(report), std::string::npos) << said;
            EXPECT_TRUE(store.hasCompletedOnboarding()) << "kept for the launch";
        }
        done = true;
        writer.join();
        EXPECT_FALSE(opened) << "the pipe was opened";
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
    }

    std::filesystem::remove(file);
    std::ofstream(elsewhere / "sayloft.conf") << "[General]\nsaveTranscriptsToFile=true\n";
    std::filesystem::create_symlink(elsewhere / "sayloft.conf", file);
    {
        SLStore store;
        EXPECT_TRUE(store.saveTranscriptsToFile());
        testing::internal::CaptureStderr();
        store.setDefaultModel(WhisperModel::tiny);
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("could not be saved"),
                  std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    const QSettings target(QString::fromStdString((elsewhere / "sayloft.conf").string()),
                           QSettings::IniFormat);
    EXPECT_EQ(target.value("defaultModel").toString(), "tiny");
    EXPECT_EQ(target.value("saveTranscriptsToFile").toString(), "true");
    std::filesystem::remove(file);
}

// A settings file beyond 1 MiB, or a link to one, is never read: the defaults are kept for the
// launch, the file is left as it is, and the store says why what the user sets is not saved.
TEST_F(SLStoreTest, ASettingsFileTooLargeToReadIsLeftAlone) {
    const std::filesystem::path file = path().toStdString();
    const std::filesystem::path elsewhere = file.parent_path().parent_path() / "dotfiles";
    std::filesystem::create_directories(elsewhere);
    const std::string settings = "[General]\nhasCompletedOnboarding=true\n";
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to a large file" : "a large file");
        std::filesystem::remove(file);
        const std::filesystem::path large = linked ? elsewhere / "large.conf" : file;
        std::ofstream(large) << settings << std::string((1 << 20) + 1 - settings.size(), '\n');
        if (linked)
            std::filesystem::create_symlink(large, file);
        {
            SLStore store;
            EXPECT_FALSE(store.hasCompletedOnboarding());
            testing::internal::CaptureStderr();
            store.setDefaultModel(WhisperModel::tiny);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_NE(said.find(unsaved + file.string() + " is larger than 1 MiB"),
                      std::string::npos)
                << said;
            EXPECT_EQ(store.defaultModel(), WhisperModel::tiny) << "kept for the launch";
        }
        EXPECT_EQ(std::filesystem::file_size(large), std::uintmax_t{(1 << 20) + 1});
        EXPECT_EQ(std::filesystem::is_symlink(file), linked);
        std::filesystem::remove(large);
    }
    std::filesystem::remove(file);
}

// What takes the settings file's place while the store lives is read again only as the start
// reads it, at every panel's look for a transcript kept at a quit and at every write: a pipe is
// never opened (so never waited on), a file beyond 1 MiB, or a link to one, never read. The
// settings read last hold, and the first write says why it is not saved.
TEST_F(SLStoreTest, WhatTakesTheSettingsFilesPlaceIsReadAgainOnlyAsTheStartReadsIt) {
    const std::filesystem::path file = path().toStdString();
    const std::filesystem::path elsewhere = file.parent_path().parent_path() / "dotfiles";
    std::filesystem::create_directories(elsewhere);
    const std::string transcript =
        "[General]\ntranscriptSavedAtQuit=/home/u/Documents/Sayloft/Transcript.txt\n";
    writeFile("[General]\nhasCompletedOnboarding=true\n");
    SLStore store;
    ASSERT_TRUE(store.hasCompletedOnboarding());

    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // Whoever opens the pipe to read is let go at once, and found out.
    std::atomic<bool> done = false, opened = false;
    std::thread writer([&] {
        while (!done) {
            const int end = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (end >= 0) {
                opened = true;
                ::close(end);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_FALSE(store.takeTranscriptSavedAtQuit(QuitTranscript::clipboard));
    EXPECT_TRUE(store.hasCompletedOnboarding()) << "the settings read last hold";
    testing::internal::CaptureStderr();
    store.setDefaultModel(WhisperModel::tiny);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(unsaved + file.string() + " is not a regular file"), std::string::npos)
        << said;
    EXPECT_EQ(store.defaultModel(), WhisperModel::tiny) << "kept for the launch";
    done = true;
    writer.join();
    EXPECT_FALSE(opened) << "the pipe was opened";

    // Sparse: were it read, a read would have the whole of it in memory.
    constexpr std::uintmax_t large = std::uintmax_t{64} << 20;
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to a large file" : "a large file");
        std::filesystem::remove(file);
        const std::filesystem::path target = linked ? elsewhere / "large.conf" : file;
        std::ofstream(target) << transcript;
        std::filesystem::resize_file(target, large);
        if (linked)
            std::filesystem::create_symlink(target, file);
        EXPECT_FALSE(store.takeTranscriptSavedAtQuit(QuitTranscript::clipboard)) << "read";
        store.setSaveTranscriptsToFile(true);
        EXPECT_TRUE(store.hasCompletedOnboarding());
        EXPECT_EQ(std::filesystem::file_size(target), large) << "left as it is";
        std::filesystem::remove(target);
    }

    // A regular file in its place again is read again, and what was kept is written there.
    std::filesystem::remove(file);
    writeFile(transcript);
    EXPECT_EQ(store.takeTranscriptSavedAtQuit(QuitTranscript::clipboard),
              std::filesystem::path("/home/u/Documents/Sayloft/Transcript.txt"));
    const SLStore next;
    EXPECT_EQ(next.defaultModel(), WhisperModel::tiny);
    EXPECT_TRUE(next.saveTranscriptsToFile());
    EXPECT_FALSE(next.hasCompletedOnboarding()) << "as the file read last says";
}

// A file refused at the start, which leaves the settings at their defaults so that the setup
// shows again, is told once, with why, on standard error and so in the trace log; a regular file,
// or none, is not.
TEST_F(SLStoreTest, ASettingsFileRefusedAtTheStartIsTold) {
    const std::filesystem::path file = path().toStdString();
    const std::filesystem::path elsewhere = file.parent_path().parent_path() / "dotfiles";
    std::filesystem::create_directories(elsewhere);
    const std::string onboarded = "[General]\nhasCompletedOnboarding=true\n";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string why; // empty: nothing is told
    };
    std::vector<Case> cases = {
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         file.string() + " is not a regular file"},
        {"a regular file", [&] { writeFile(onboarded); }, ""},
        {"nothing", [] {}, ""},
    };
    // Only the superuser can give a file away.
    if (::geteuid() == 0)
        cases.push_back({"a link to another user's file",
                         [&] {
                             const auto theirs = elsewhere / "theirs.conf";
                             std::ofstream(theirs) << onboarded;
                             ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
                             std::filesystem::create_symlink(theirs, file);
                         },
                         file.string() + " is another user's"});
    const std::string told = "Sayloft TRACE: The settings file was refused";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file);
        c.make();
        testing::internal::CaptureStderr();
        SLStore store;
        EXPECT_FALSE(store.takeTranscriptSavedAtQuit(QuitTranscript::clipboard)) << "a later read";
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(store.hasCompletedOnboarding(), c.why.empty() && std::filesystem::exists(file));
        if (c.why.empty()) {
            EXPECT_EQ(said.find(told), std::string::npos) << said;
            continue;
        }
        EXPECT_NE(said.find(told + ", so Sayloft starts with its defaults: " + c.why),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find(told), said.rfind(told)) << "said once: " << said;
    }
    std::filesystem::remove(file);
}

// TMPDIR names another temporary folder for as long as the object lives.
class TemporaryFolderSwap {
public:
    explicit TemporaryFolderSwap(const std::filesystem::path& folder) {
        if (const char* const kept = std::getenv("TMPDIR"))
            kept_ = kept;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderSwap() {
        if (kept_)
            ::setenv("TMPDIR", kept_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    TemporaryFolderSwap(const TemporaryFolderSwap&) = delete;
    TemporaryFolderSwap& operator=(const TemporaryFolderSwap&) = delete;

private:
    std::optional<std::string> kept_;
};

// Reading and writing the settings needs no temporary folder, which another local user can fill:
// with one that cannot be written, or none, what was saved is read and what is set is saved, and
// nothing is left beside the settings file.
TEST_F(SLStoreTest, TheSettingsNeedNoTemporaryFolder) {
    const TestSupport::TemporaryFolder temporary;
    const std::filesystem::path readOnly = temporary.path() / "read-only";
    std::filesystem::create_directory(readOnly);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0500), 0);
    struct Case {
        const char* what;
        std::filesystem::path folder;
    };
    const Case cases[] = {
        // The superuser may write there all the same.
        {"a folder of the user's that the user may not write to", readOnly},
        {"a folder not even the superuser writes to", "/proc"},
        {"a file", temporary.write("file", "x")},
        {"nothing", temporary.path() / "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile("[General]\nhasCompletedOnboarding=true\nlastCaptureMode=record\n");
        const TemporaryFolderSwap swap(c.folder);
        {
            SLStore store;
            EXPECT_TRUE(store.hasCompletedOnboarding());
            EXPECT_EQ(store.lastCaptureMode(), CaptureMode::record);
            testing::internal::CaptureStderr();
            store.setDefaultModel(WhisperModel::tiny);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(said.find("could not be saved"), std::string::npos) << said;
        }
        const SLStore next;
        EXPECT_EQ(next.defaultModel(), WhisperModel::tiny);
        EXPECT_TRUE(next.hasCompletedOnboarding());
        EXPECT_EQ(TestSupport::entries(QFileInfo(path()).path().toStdString()),
                  std::set<std::string>{"sayloft.conf"});
    }
}

// A write keeps the permissions of the settings file it replaces: a private one, or the private
// file a link there leads to, stays private.
TEST_F(SLStoreTest, APrivateSettingsFileStaysPrivate) {
    const std::filesystem::path file = path().toStdString();
    const std::filesystem::path elsewhere = file.parent_path().parent_path() / "dotfiles";
    std::filesystem::create_directories(elsewhere);
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to a private file" : "a private file");
        std::filesystem::remove(file);
        const std::filesystem::path target = linked ? elsewhere / "sayloft.conf" : file;
        std::ofstream(target) << "[General]\n";
        if (linked)
            std::filesystem::create_symlink(target, file);
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        SLStore().setHasCompletedOnboarding(true);
        struct stat status {};
        ASSERT_EQ(::lstat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_TRUE(SLStore().hasCompletedOnboarding());
    }
    std::filesystem::remove(file);
}

TEST(SLStore, TheProcessHasOneStore) {
    EXPECT_EQ(&SLStore::shared(), &SLStore::shared());
}

} // namespace
