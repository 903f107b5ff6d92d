// The transcript and recording files in "<Documents>/Sayloft", written for real in the test
// program's own HOME.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SessionTestSupport.h"
#include "app/sessions/AudioSaver.h"
#include "app/sessions/TranscriptSaver.h"
#include "tests/support/TemporaryFolder.h"

using namespace Sayloft;
using SessionTest::matchesWhole;
namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string stampPattern() {
    return R"(\d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d)";
}

// Each test starts without a Documents folder.
class Savers : public ::testing::Test {
protected:
    void SetUp() override { fs::remove_all(documents()); }

    static fs::path documents() { return TranscriptSaver::defaultDirectory().parent_path(); }
};

TEST_F(Savers, TheFolderIsSayloftInTheUsersDocuments) {
    EXPECT_EQ(TranscriptSaver::defaultDirectory(),
              fs::path(std::getenv("HOME")) / "Documents" / "Sayloft");
}

TEST_F(Savers, AutoSaveMakesTheFolderAndKeepsTheTextByteForByte) {
    const QString text = QStringLiteral("naïve café — 日本語 😀\nzweite Zeile\n");
    const auto saved = TranscriptSaver::autoSave(text);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->parent_path(), TranscriptSaver::defaultDirectory());
    EXPECT_TRUE(
        matchesWhole(saved->filename().string(), "Transcript " + stampPattern() + R"(\.txt)"))
        << *saved;
    const QByteArray utf8 = text.toUtf8();
    EXPECT_EQ(contents(*saved), std::string(utf8.constData(), size_t(utf8.size())));
    EXPECT_EQ(entries(saved->parent_path()), std::set{saved->filename().string()});
}

TEST_F(Savers, ARecordingHoldsTheBytesAsGiven) {
    const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0xFF, 0x80, 0, 7};
    const auto saved = AudioSaver::save(wav);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->parent_path(), TranscriptSaver::defaultDirectory());
    EXPECT_TRUE(
        matchesWhole(saved->filename().string(), "Recording " + stampPattern() + R"(\.wav)"))
        << *saved;
    EXPECT_EQ(contents(*saved), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(entries(saved->parent_path()).size(), 1u);
}

// The names a save may take are taken for every second of the next half minute beforehand: the
// save picks the first free number and leaves the other files alone.
TEST_F(Savers, ANewFileNeverReplacesOne) {
    struct Case {
        std::string kind, extension;
        std::vector<std::string> taken; // suffixes before the extension; "/" marks a folder
        std::string expected;
    };
    const Case cases[] = {
        {"Transcript", "txt", {""}, " (2)"},
        {"Transcript", "txt", {"", " (2)"}, " (3)"},
        {"Transcript", "txt", {" (2)"}, ""},
        {"Transcript", "txt", {"/"}, " (2)"},
        {"Recording", "wav", {"", " (2)", " (3)"}, " (4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " taken " + std::to_string(c.taken.size()));
        fs::remove_all(documents());
        fs::create_directories(TranscriptSaver::defaultDirectory());
        const QDateTime now = QDateTime::currentDateTime();
        std::vector<fs::path> earlier;
        for (int second = 0; second <= 30; ++second) {
            const QString stamp = QLocale::system().toString(
                now.addSecs(second), QStringLiteral("yyyy-MM-dd 'at' HH.mm.ss"));
            for (const auto& suffix : c.taken) {
                const bool folder = suffix == "/";
                const fs::path path = TranscriptSaver::defaultDirectory() /
                                      (c.kind + " " + stamp.toStdString() + (folder ? "" : suffix) +
                                       "." + c.extension);
                if (folder)
                    fs::create_directory(path);
                else
                    std::ofstream(path) << "earlier";
                earlier.push_back(path);
            }
        }
        const auto saved =
            c.kind == "Transcript"
                ? TranscriptSaver::autoSave("later")
                : AudioSaver::save(std::vector<std::uint8_t>{'l', 'a', 't', 'e', 'r'});
        ASSERT_TRUE(saved);
        EXPECT_TRUE(matchesWhole(
            saved->filename().string(),
            c.kind + " " + stampPattern() +
                QRegularExpression::escape(QString::fromStdString(c.expected)).toStdString() +
                R"(\.)" + c.extension))
            << *saved;
        EXPECT_EQ(contents(*saved), "later");
        for (const auto& path : earlier)
            EXPECT_TRUE(fs::is_directory(path) || contents(path) == "earlier") << path;
    }
}

TEST_F(Savers, SavesInQuickSuccessionKeepEveryText) {
    std::set<fs::path> paths;
    for (int i = 0; i < 6; ++i) {
        const QString text = QString::number(i);
        const auto saved =
            i % 2 ? AudioSaver::save({std::uint8_t('0' + i)}) : TranscriptSaver::autoSave(text);
        ASSERT_TRUE(saved);
        EXPECT_TRUE(paths.insert(*saved).second) << *saved;
        EXPECT_EQ(contents(*saved), text.toStdString());
    }
}

TEST_F(Savers, DocumentsBlockedByAFileGivesNoPath) {
    std::ofstream(documents()) << "not a folder";
    EXPECT_FALSE(TranscriptSaver::autoSave("text"));
    EXPECT_FALSE(AudioSaver::save({1, 2, 3}));
    const auto chosen = TranscriptSaver::defaultDirectory() / "Transcript.txt";
    EXPECT_FALSE(TranscriptSaver::saveAs(
        "text", {}, [&](const QString&, const fs::path&) { return std::optional{chosen}; }));
    EXPECT_EQ(contents(documents()), "not a folder");
}

// A write cut short (here by the process's file size limit) leaves neither a partial file nor
// its temporary file behind.
TEST_F(Savers, AFailedWriteLeavesNoPartialFile) {
    fs::create_directories(TranscriptSaver::defaultDirectory());
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto recording = AudioSaver::save(std::vector<std::uint8_t>(100000, 0x55));
    const auto transcript = TranscriptSaver::autoSave(QString(10000, QChar('x')));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(recording);
    EXPECT_FALSE(transcript);
    EXPECT_TRUE(entries(TranscriptSaver::defaultDirectory()).empty());
}

// A recording kept from another file system (/dev/shm here) arrives whole under a new name and
// leaves its old place; one kept from the same goes there in one rename.
TEST_F(Savers, AKeptRecordingMovesAcrossFileSystemsWhole) {
    const std::string bytes(300000, 'r');
    std::vector<fs::path> sources = {fs::path(std::getenv("HOME")) / "a.wav"};
    struct stat shm {
    }, home{};
    if (::stat("/dev/shm", &shm) == 0 && ::stat(std::getenv("HOME"), &home) == 0 &&
        shm.st_dev != home.st_dev)
        sources.push_back(fs::path("/dev/shm") / ("sayloft-test-" + std::to_string(::getpid())));
    for (const auto& source : sources) {
        SCOPED_TRACE(source);
        std::ofstream(source, std::ios::binary) << bytes;
        const fs::path kept = AudioSaver::keep(source);
        EXPECT_EQ(kept.parent_path(), TranscriptSaver::defaultDirectory());
        EXPECT_FALSE(fs::exists(source));
        std::ifstream in(kept, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
        EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), {}),
                  static_cast<std::ptrdiff_t>(&source - sources.data() + 1))
            << "no temporary file stays";
    }
}

TEST_F(Savers, SaveAsWritesWhereTheUserChooses) {
    const TestSupport::TemporaryFolder elsewhere;
    fs::create_directory(elsewhere.path() / "a folder");
    std::ofstream(elsewhere.path() / "existing.txt") << "old text that is longer";
    enum class Answer { cancel, newFile, existingFile, folder, missingFolder };
    struct Case {
        std::optional<QString> suggested;
        QString offered;
        Answer answer;
        bool written;
    };
    const Case cases[] = {
        {{}, "Transcript.txt", Answer::newFile, true},
        {"Meeting notes.txt", "Meeting notes.txt", Answer::existingFile, true},
        {{}, "Transcript.txt", Answer::cancel, false},
        {{}, "Transcript.txt", Answer::folder, false},
        {{}, "Transcript.txt", Answer::missingFolder, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.answer));
        fs::remove_all(documents());
        std::optional<fs::path> chosen;
        switch (c.answer) {
        case Answer::cancel:
            break;
        case Answer::newFile:
            chosen = elsewhere.path() / "Notizen über die Rede.txt";
            break;
        case Answer::existingFile:
            chosen = elsewhere.path() / "existing.txt";
            break;
        case Answer::folder:
            chosen = elsewhere.path() / "a folder";
            break;
        case Answer::missingFolder:
            chosen = elsewhere.path() / "missing" / "Transcript.txt";
            break;
        }
        QString offered;
        fs::path startFolder;
        const auto saved = TranscriptSaver::saveAs(
            "Grüße", c.suggested, [&](const QString& name, const fs::path& folder) {
                offered = name;
                startFolder = folder;
                EXPECT_TRUE(fs::is_directory(folder));
                return chosen;
            });
        EXPECT_EQ(offered, c.offered);
        EXPECT_EQ(startFolder, TranscriptSaver::defaultDirectory());
        EXPECT_EQ(saved.has_value(), c.written);
        if (c.written) {
            EXPECT_EQ(saved, chosen);
            EXPECT_EQ(contents(*saved), "Grüße");
        }
        EXPECT_TRUE(entries(TranscriptSaver::defaultDirectory()).empty());
    }
    EXPECT_TRUE(fs::is_directory(elsewhere.path() / "a folder"));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "missing"));
    EXPECT_EQ(entries(elsewhere.path()),
              (std::set<std::string>{"a folder", "existing.txt", "Notizen über die Rede.txt"}));
}

} // namespace
