// The transcript and recording files in "<Documents>/Sayloft", written for real in the test
// program's own HOME.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "SessionTestSupport.h"
#include "app/capture/RecordingFile.h"
#include "app/capture/WAVEncoding.h"
#include "app/sessions/AudioSaver.h"
#include "app/sessions/TranscriptSaver.h"
#include "platform/sys/FileDescriptor.h"
#include "tests/app/capture/CaptureTestSupport.h"
#include "tests/support/TemporaryFolder.h"

using namespace Sayloft;
using CaptureTest::TraceLines;
using SessionTest::matchesWhole;
namespace fs = std::filesystem;
using TestSupport::contents;
using TestSupport::entries;

namespace {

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

// ---- The recovery of what a past run left in the folder of recordings in progress

// The header the recorder writes for that many samples at the rate.
std::string ourHeader(std::size_t samples, double rate = 16000) {
    const auto header = makeWAVHeader(samples, rate, 1);
    return {header.begin(), header.end()};
}

// The bytes with the little-endian field of `width` bytes at `at` set to the value.
std::string withField(std::string bytes, std::size_t at, std::uint32_t value, int width = 4) {
    for (int i = 0; i < width; ++i)
        bytes[at + std::size_t(i)] = char(value >> 8 * i);
    return bytes;
}

// A recording cut mid-sample after `samples` samples, whose header tells none of them.
std::string cutRecording(std::size_t samples) {
    return ourHeader(0) + std::string(samples * 2 + 1, 'r');
}

// A folder of recordings in progress and a ~/Music of the test's own, empty; no Documents.
class Recovery : public Savers {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        fs::remove_all(folder());
        fs::remove_all(music());
    }
    // Back to the start, for the next case.
    static void reset() {
        fs::remove_all(documents());
        fs::remove_all(folder());
        fs::remove_all(music());
        fs::create_directories(folder());
        fs::create_directories(music());
    }

    static fs::path folder() { return RecordingFile::inProgressFolder(); }
    static fs::path aside() { return folder() / "unrecoverable"; }
    static fs::path music() { return fs::path(std::getenv("HOME")) / "Music"; }
    // Writes the bytes to the file and gives its path.
    static fs::path write(const fs::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
};

// A leftover whose header tells a rate no recording has, or that cannot be set aside, never
// stops the recovery of the others.
TEST_F(Recovery, OneLeftoverThatFailsNeverStopsTheOthers) {
    const std::string absurd = withField(cutRecording(100), 24, 1u << 31);
    const std::string highest = withField(withField(cutRecording(100), 24, ~0u), 28, ~1u);
    for (const bool asideBlocked : {false, true}) {
        SCOPED_TRACE(asideBlocked ? "unrecoverable is a file" : "unrecoverable is free");
        reset();
        if (asideBlocked)
            write(aside(), "in the way");
        write(folder() / "a.wav", absurd);
        write(folder() / "b.wav", cutRecording(8000));
        write(folder() / "c.wav", highest);
        const auto recovery = AudioSaver::recoverLeftovers();
        ASSERT_EQ(recovery.recovered.size(), 1u);
        EXPECT_EQ(contents(recovery.recovered[0]), ourHeader(8000) + std::string(16000, 'r'));
        const fs::path kept = asideBlocked ? folder() : aside();
        EXPECT_EQ(recovery.unrecoverable.size(), asideBlocked ? 0u : 2u);
        EXPECT_EQ(contents(kept / "a.wav"), absurd);
        EXPECT_EQ(contents(kept / "c.wav"), highest);
    }
}

// A pipe among the leftovers, or a link to one elsewhere, is never opened: the recovery goes on
// and leaves both as they are.
TEST_F(Recovery, APipeAmongTheLeftoversHoldsNothingUp) {
    const fs::path pipe = folder() / "pipe.wav";
    const fs::path elsewhere = music() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
    fs::create_symlink(elsewhere, folder() / "link.wav");
    write(folder() / "b.wav", cutRecording(100));
    auto recovering = std::async(std::launch::async, &AudioSaver::recoverLeftovers);
    // A recovery that waits for a writer gets one that comes and goes, so that the test fails
    // rather than hangs.
    if (recovering.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        ADD_FAILURE() << "the recovery waits on a pipe";
        while (recovering.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout)
            for (const auto& fifo : {pipe, elsewhere})
                if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                    ::close(fd);
    }
    const auto recovery = recovering.get();
    EXPECT_EQ(recovery.recovered.size(), 1u);
    EXPECT_TRUE(recovery.unrecoverable.empty());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
    EXPECT_EQ(fs::read_symlink(folder() / "link.wav"), elsewhere);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(elsewhere)));
}

// A leftover that leads to a file elsewhere (a symbolic or hard link), a folder of leftovers that
// is a link, and a file of another user are left where they are, and the file they lead to keeps
// every byte, although it looks like a cut recording.
TEST_F(Recovery, NothingButTheUsersOwnFilesInARealFolderIsTouched) {
    enum class Setup { symbolicLink, hardLink, folderLink, otherUser };
    const std::string song = cutRecording(50);
    const fs::path songFile = music() / "song.wav";
    for (const Setup setup :
         {Setup::symbolicLink, Setup::hardLink, Setup::folderLink, Setup::otherUser}) {
        SCOPED_TRACE(int(setup));
        reset();
        write(songFile, song);
        const fs::path entry = folder() / "song.wav";
        switch (setup) {
        case Setup::symbolicLink:
            fs::create_symlink(songFile, entry);
            break;
        case Setup::hardLink:
            fs::create_hard_link(songFile, entry);
            break;
        case Setup::folderLink:
            fs::remove(folder());
            fs::create_directory_symlink(music(), folder());
            break;
        case Setup::otherUser:
            // Only the superuser can give a file away.
            if (::geteuid() != 0)
                continue;
            write(entry, song);
            ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
            break;
        }
        const auto recovery = AudioSaver::recoverLeftovers();
        EXPECT_TRUE(recovery.recovered.empty());
        EXPECT_TRUE(recovery.unrecoverable.empty());
        EXPECT_EQ(contents(songFile), song);
        EXPECT_EQ(contents(entry), song);
        EXPECT_EQ(fs::is_symlink(entry), setup == Setup::symbolicLink);
        EXPECT_EQ(fs::is_symlink(folder()), setup == Setup::folderLink);
        EXPECT_EQ(entries(music()), std::set<std::string>{"song.wav"});
        EXPECT_FALSE(fs::exists(documents()));
    }
}

// What is left alone stays so at every start: it is traced in one line with a count per reason,
// however many there are.
TEST_F(Recovery, LeftoversLeftAloneAreTracedInOneLine) {
    write(music() / "song.wav", cutRecording(10));
    for (int i = 0; i < 50; ++i)
        fs::create_symlink(music() / "song.wav", folder() / (std::to_string(i) + ".wav"));
    ASSERT_EQ(::mkfifo((folder() / "pipe.wav").c_str(), 0600), 0);
    TraceLines traces;
    const auto recovery = AudioSaver::recoverLeftovers();
    EXPECT_TRUE(recovery.recovered.empty());
    EXPECT_EQ(traces.take(),
              std::vector<std::string>{"leftovers left alone in " + folder().string() +
                                       " — 50 a link, 1 not a regular file"});
}

// A recording starts only in a real folder of the user's: through a linked folder it would land
// where the next start never looks, in a folder that is not the program's.
TEST_F(Recovery, ARecordingIsWrittenOnlyIntoARealFolder) {
    RecordingFile(folder(), 16000).close();
    EXPECT_EQ(entries(folder()).size(), 1u);
    fs::remove_all(folder());
    fs::create_directory_symlink(music(), folder());
    try {
        RecordingFile file(folder(), 16000);
        ADD_FAILURE() << "recorded into " << file.path();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "Recordings are written only to a folder of your own, and " +
                                    folder().string() +
                                    " is a link. Rename or remove it (removing a link leaves "
                                    "what it leads to), and the next recording makes a folder "
                                    "of your own in its place.");
    }
    EXPECT_TRUE(entries(music()).empty());
}

// A folder of recordings in progress of the user's that its group or everyone may write to, as an
// earlier build made it under a umask like 002, is made private before anything in it is read,
// and so is the folder of unrecoverable leftovers in it: recovery and recording go on there. One
// of another user's stays refused, as it is.
TEST_F(Recovery, AFolderOthersCanWriteToIsMadePrivate) {
    const std::string cut = cutRecording(100);
    const auto mode = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    };
    for (const mode_t shared : {0775, 0770, 0703, 0777}) {
        SCOPED_TRACE(shared);
        reset();
        write(folder() / "a.wav", cut);
        write(folder() / "empty.wav", "");
        fs::create_directory(aside());
        ASSERT_EQ(::chmod(aside().c_str(), shared), 0);
        ASSERT_EQ(::chmod(folder().c_str(), shared), 0);
        TraceLines traces;
        const auto recovery = AudioSaver::recoverLeftovers();
        EXPECT_EQ(recovery.recovered.size(), 1u);
        EXPECT_EQ(recovery.unrecoverable.size(), 1u);
        EXPECT_EQ(recovery.folderRefused, "");
        EXPECT_EQ(mode(folder()), 0700u);
        EXPECT_EQ(mode(aside()), 0700u);
        const auto lines = traces.take();
        char was[16];
        std::snprintf(was, sizeof was, "%04o", shared);
        for (const fs::path& made : {folder(), aside()})
            EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                 "recordings folder — " + made.string() +
                                     " could be written to by others (" + was +
                                     "); made private (0700)"),
                      1)
                << made;

        ASSERT_EQ(::chmod(folder().c_str(), shared), 0);
        RecordingFile(folder(), 16000).close();
        EXPECT_EQ(mode(folder()), 0700u);
        EXPECT_EQ(entries(folder()).size(), 2u) << "unrecoverable and the new recording";
    }
    // Only the superuser can give a folder away.
    if (::geteuid() != 0)
        return;
    reset();
    write(folder() / "a.wav", cut);
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder().c_str(), 0775), 0);
    EXPECT_EQ(AudioSaver::recoverLeftovers().folderRefused, "another user's");
    try {
        RecordingFile file(folder(), 16000);
        ADD_FAILURE() << "recorded into " << file.path();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "Recordings are written only to a folder of your own, and " +
                                    folder().string() + " is another user's. " +
                                    RecordingFile::refusedFolderAdvice);
    }
    EXPECT_EQ(mode(folder()), 0775u);
    EXPECT_EQ(entries(folder()), std::set<std::string>{"a.wav"});
    EXPECT_EQ(contents(folder() / "a.wav"), cut);
}

// Another process swaps the leftover's entry with a partner's, as fast as it can, all through
// the recovery: whatever the partner is (a link to a file of the user's, a second link to one, a
// pipe) and wherever Documents lies, only the recording that was checked reaches Documents, as a
// regular file readable by the user alone when copied, and the recording is never lost.
TEST_F(Recovery, OnlyTheCheckedRecordingMovesWhileEntriesAreSwapped) {
    enum class Partner { symbolicLink, hardLink, pipe };
    const fs::path song = music() / "song.wav";
    const std::string songBytes = cutRecording(50);
    const std::string samples(200, 'r');
    // Documents on another file system, where one is at hand.
    const fs::path elsewhere = "/dev/shm";
    struct stat here {
    }, there{};
    const bool otherFileSystem =
        ::stat(folder().c_str(), &here) == 0 && ::stat(elsewhere.c_str(), &there) == 0 &&
        here.st_dev != there.st_dev && ::access(elsewhere.c_str(), W_OK) == 0;
    TestSupport::TemporaryFolder away;
    for (const bool copied : {false, true}) {
        if (copied && !otherFileSystem)
            continue;
        for (const Partner partner : {Partner::symbolicLink, Partner::hardLink, Partner::pipe}) {
            for (int round = 0; round < 30; ++round) {
                SCOPED_TRACE(std::to_string(copied) + " " + std::to_string(int(partner)) + " " +
                             std::to_string(round));
                reset();
                std::string shared;
                if (copied) {
                    shared = (elsewhere / ("sayloft-test-" + std::to_string(::getpid()))).string();
                    fs::remove_all(shared);
                    fs::create_directory(shared);
                    fs::create_directory_symlink(shared, documents());
                }
                write(song, songBytes);
                const fs::path leftover = write(folder() / "a.wav", cutRecording(100));
                const fs::path other = folder() / "partner";
                if (partner == Partner::symbolicLink)
                    fs::create_symlink(song, other);
                else if (partner == Partner::hardLink)
                    fs::create_hard_link(song, other);
                else
                    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
                std::jthread swapper([&](std::stop_token stop) {
                    while (!stop.stop_requested())
                        ::renameat2(AT_FDCWD, leftover.c_str(), AT_FDCWD, other.c_str(),
                                    RENAME_EXCHANGE);
                });
                auto recovering = std::async(std::launch::async, &AudioSaver::recoverLeftovers);
                // A recovery that waits for a writer gets one that comes and goes, so that the
                // test fails rather than hangs.
                if (recovering.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
                    ADD_FAILURE() << "the recovery waits on a pipe";
                    while (recovering.wait_for(std::chrono::milliseconds(100)) ==
                           std::future_status::timeout)
                        for (const auto& entry : fs::directory_iterator(folder()))
                            if (const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK);
                                fd >= 0)
                                ::close(fd);
                }
                const auto recovery = recovering.get();
                swapper.request_stop();
                swapper.join();

                EXPECT_EQ(contents(song), songBytes);
                EXPECT_EQ(entries(music()), std::set<std::string>{"song.wav"});
                std::size_t kept = 0, pipes = 0;
                for (const auto& file : recovery.recovered) {
                    struct stat status {};
                    ASSERT_EQ(::lstat(file.c_str(), &status), 0) << file;
                    EXPECT_TRUE(S_ISREG(status.st_mode)) << file;
                    EXPECT_EQ(status.st_nlink, 1u) << file;
                    if (copied) {
                        EXPECT_EQ(status.st_mode & 0077, 0u) << file;
                    }
                    EXPECT_EQ(contents(file), ourHeader(100) + samples) << file;
                    ++kept;
                }
                const fs::path saved = TranscriptSaver::defaultDirectory();
                EXPECT_EQ(fs::exists(saved) ? entries(saved).size() : 0u,
                          recovery.recovered.size());
                for (const auto& entry : fs::directory_iterator(folder())) {
                    const auto status = fs::symlink_status(entry.path());
                    pipes += fs::is_fifo(status);
                    // Repaired or not, the recording's samples follow its header.
                    if (fs::is_regular_file(status) &&
                        contents(entry.path()).substr(44, 200) == samples)
                        ++kept;
                }
                EXPECT_EQ(kept, 1u) << "the recording is kept once";
                EXPECT_EQ(pipes, partner == Partner::pipe ? 1u : 0u);
                if (copied) {
                    fs::remove(documents());
                    fs::remove_all(shared);
                }
            }
        }
    }
}

// A WAV of another format, or a file that is no WAV, keeps every byte: only the recorder's own
// 16-bit mono files have their sizes repaired. Those others are set aside.
TEST_F(Recovery, OnlyTheRecordersOwnFormatIsRepaired) {
    const std::string ours = cutRecording(1000);
    const auto format = [&](int channels, std::uint32_t rate, int bits, int kind = 1) {
        const int align = channels * bits / 8;
        std::string bytes = withField(ours, 20, std::uint32_t(kind), 2);
        bytes = withField(bytes, 22, std::uint32_t(channels), 2);
        bytes = withField(bytes, 24, rate);
        bytes = withField(bytes, 28, rate * std::uint32_t(align));
        bytes = withField(bytes, 32, std::uint32_t(align), 2);
        return withField(bytes, 34, std::uint32_t(bits), 2);
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"24-bit stereo", format(2, 44100, 24)},
        {"16-bit stereo", format(2, 48000, 16)},
        {"8-bit mono", format(1, 16000, 8)},
        {"floating point", format(1, 16000, 32, 3)},
        {"extensible", format(1, 16000, 16, 0xFFFE)},
        {"a byte rate of another rate", withField(ours, 28, 44100 * 2)},
        {"a longer format chunk", withField(ours, 16, 18)},
        {"a RIFF of another kind", std::string(ours).replace(8, 4, "AVI ")},
        {"no RIFF", std::string(1000, 'x')},
    };
    for (const auto& [what, bytes] : cases)
        write(folder() / (what + ".wav"), bytes);
    const auto recovery = AudioSaver::recoverLeftovers();
    EXPECT_TRUE(recovery.recovered.empty());
    EXPECT_EQ(recovery.unrecoverable.size(), cases.size());
    for (const auto& [what, bytes] : cases)
        EXPECT_EQ(contents(aside() / (what + ".wav")), bytes) << what;
}

// Leftovers that hold no recording are set aside once, beside those of earlier starts, and told
// once; the next start has nothing to do and says nothing. Other names are no leftovers.
TEST_F(Recovery, LeftoversThatHoldNoRecordingAreSetAsideOnce) {
    const std::string cut = ourHeader(0).substr(0, 20);
    write(folder() / "empty.wav", "");
    write(folder() / "cut.wav", cut);
    fs::create_directory(folder() / "folder.wav");
    write(folder() / "folder.wav" / "inside", "kept");
    fs::create_symlink(music() / "gone.wav", folder() / "dangling.wav");
    write(folder() / "notes.txt", ourHeader(0));
    fs::create_directory(aside());
    write(aside() / "empty.wav", "from an earlier start");

    const auto first = AudioSaver::recoverLeftovers();
    EXPECT_TRUE(first.recovered.empty());
    std::set<std::string> told;
    for (const auto& file : first.unrecoverable) {
        EXPECT_EQ(file.parent_path(), aside());
        told.insert(file.filename().string());
    }
    EXPECT_EQ(told,
              (std::set<std::string>{"empty (2).wav", "cut.wav", "folder.wav", "dangling.wav"}));
    EXPECT_EQ(entries(folder()), (std::set<std::string>{"unrecoverable", "notes.txt"}));
    EXPECT_EQ(contents(aside() / "empty.wav"), "from an earlier start");
    EXPECT_EQ(contents(aside() / "empty (2).wav"), "");
    EXPECT_EQ(contents(aside() / "cut.wav"), cut);
    EXPECT_EQ(contents(aside() / "folder.wav" / "inside"), "kept");
    EXPECT_EQ(fs::read_symlink(aside() / "dangling.wav"), music() / "gone.wav");
    EXPECT_EQ(contents(folder() / "notes.txt"), ourHeader(0));

    TraceLines traces;
    const auto second = AudioSaver::recoverLeftovers();
    EXPECT_TRUE(second.recovered.empty());
    EXPECT_TRUE(second.unrecoverable.empty());
    EXPECT_EQ(traces.take(), std::vector<std::string>{});
}

// Every recovered recording is named by its last write, whatever its own name (here one that is
// not UTF-8), and a thousand and one of the same second each get a name of their own.
TEST_F(Recovery, EveryRecoveredRecordingIsNamedByItsLastWrite) {
    const QDateTime written(QDate(2026, 3, 4), QTime(5, 6, 7));
    const timespec times[2] = {{written.toSecsSinceEpoch(), 0}, {written.toSecsSinceEpoch(), 0}};
    constexpr int count = 1001;
    for (int i = 0; i < count; ++i) {
        const fs::path file =
            write(folder() / (i == 0 ? "\xff\xfe.wav" : std::to_string(i) + ".wav"),
                  ourHeader(0) + withField("..", 0, std::uint32_t(i), 2));
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    const auto recovery = AudioSaver::recoverLeftovers();
    const std::string stem =
        "Recovered Recording " + QLocale::system()
                                     .toString(written, QStringLiteral("yyyy-MM-dd 'at' HH.mm.ss"))
                                     .toStdString();
    std::set<std::string> expected;
    for (int n = 1; n <= count; ++n)
        expected.insert(stem + (n == 1 ? "" : " (" + std::to_string(n) + ")") + ".wav");
    std::set<std::string> names, samples;
    for (const auto& file : recovery.recovered) {
        names.insert(file.filename().string());
        const std::string bytes = contents(file);
        EXPECT_EQ(bytes.substr(0, 44), ourHeader(1)) << file;
        samples.insert(bytes.substr(44));
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(samples.size(), std::size_t(count)) << "each recording arrives whole";
    EXPECT_TRUE(fs::is_empty(folder()));
}

// Documents on another file system (/dev/shm), when one is at hand: a fresh folder there and
// Documents a link to it, removed when the object goes.
class DocumentsElsewhere {
public:
    static bool possible() {
        struct stat home {
        }, shm{};
        return ::stat(std::getenv("HOME"), &home) == 0 && ::stat("/dev/shm", &shm) == 0 &&
               home.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0;
    }
    DocumentsElsewhere(const fs::path& documents) : documents_(documents) {
        fs::remove_all(shared_);
        fs::create_directory(shared_);
        fs::remove_all(documents_);
        fs::create_directory_symlink(shared_, documents_);
    }
    ~DocumentsElsewhere() {
        fs::remove(documents_);
        fs::remove_all(shared_);
    }

private:
    const fs::path documents_;
    const fs::path shared_ = "/dev/shm/sayloft-test-" + std::to_string(::getpid());
};

timespec at(const QDateTime& time) {
    return {time.toSecsSinceEpoch(), 0};
}

QDateTime modified(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return QDateTime::fromSecsSinceEpoch(status.st_mtim.tv_sec);
}

std::string recoveredName(const QDateTime& time) {
    return "Recovered Recording " +
           QLocale::system()
               .toString(time, QStringLiteral("yyyy-MM-dd 'at' HH.mm.ss"))
               .toStdString() +
           ".wav";
}

// A recording that a start could not move (Documents/Sayloft blocked) keeps its own time through
// that start's repair, and the next start names it by that time, whether a crash cut it short or
// a quit kept it (marked some time after its last write), and wherever Documents lies; the
// recovered file keeps the time as well.
TEST_F(Recovery, ARecordingThatCouldNotBeMovedIsLaterNamedByItsOwnTime) {
    const QDateTime written(QDate(2026, 12, 15), QTime(9, 30));
    const timespec times[2] = {at(written), at(written)};
    for (const bool elsewhere : {false, true}) {
        if (elsewhere && !DocumentsElsewhere::possible())
            continue;
        for (const bool kept : {false, true}) {
            SCOPED_TRACE(std::string(elsewhere ? "another file system" : "one file system") +
                         (kept ? ", kept at a quit" : ", cut short"));
            reset();
            std::optional<DocumentsElsewhere> shared;
            if (elsewhere)
                shared.emplace(documents());
            fs::path leftover = write(folder() / "a.wav", cutRecording(100));
            ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), times, 0), 0);
            if (kept)
                leftover = RecordingFile::markKept(leftover);

            fs::create_directories(documents());
            write(TranscriptSaver::defaultDirectory(), "in the way");
            const auto first = AudioSaver::recoverLeftovers();
            EXPECT_TRUE(first.recovered.empty());
            EXPECT_TRUE(first.kept.empty());
            ASSERT_EQ(first.stayed.size(), 1u);
            EXPECT_EQ(first.stayed[0].path, leftover);
            EXPECT_EQ(first.stayed[0].reason, "Not a directory");
            EXPECT_EQ(first.stayed[0].kept, kept);
            EXPECT_EQ(contents(leftover), ourHeader(100) + std::string(200, 'r')) << "repaired";
            EXPECT_EQ(modified(leftover), written);

            fs::remove(TranscriptSaver::defaultDirectory());
            const auto second = AudioSaver::recoverLeftovers();
            const auto& told = kept ? second.kept : second.recovered;
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].filename().string(), recoveredName(written));
            EXPECT_EQ(contents(told[0]), ourHeader(100) + std::string(200, 'r'));
            EXPECT_EQ(modified(told[0]), written);
            EXPECT_TRUE(second.stayed.empty());
        }
    }
}

// Across file systems, a recording that cannot be copied (here past the process's file size
// limit) stays with the system's reason for it alone, in the user's words rather than the name of
// a hidden copy; the others are recovered.
TEST_F(Recovery, EachRecordingThatStaysHasItsOwnReason) {
    if (!DocumentsElsewhere::possible())
        GTEST_SKIP() << "no other file system at hand";
    const DocumentsElsewhere shared(documents());
    const fs::path big = write(folder() / "big.wav", cutRecording(1 << 20));
    write(folder() / "small.wav", cutRecording(100));
    fs::create_directories(TranscriptSaver::defaultDirectory());
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto recovery = AudioSaver::recoverLeftovers();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    ASSERT_EQ(recovery.stayed.size(), 1u);
    EXPECT_EQ(recovery.stayed[0].path, big);
    EXPECT_EQ(recovery.stayed[0].reason, "File too large");
    EXPECT_FALSE(recovery.stayed[0].kept);
    EXPECT_EQ(recovery.recovered.size(), 1u);
    EXPECT_EQ(entries(TranscriptSaver::defaultDirectory()).size(), 1u) << "no copy stays";
}

// A start killed while it copied a recording to Documents on another file system, or a stop or a
// quit killed while it kept one there, left a hidden copy there, cut short or whole but not yet
// named; the next start removes it and recovers the recording again from its leftover, which
// stayed, held aside under the copy's UUID, until the copy was done. A copy that a running
// recovery holds, a link or folder of that name, and the user's files of other names stay.
TEST_F(Recovery, AnUnfinishedCopyIsRemovedAndItsRecordingRecoveredAgain) {
    const QDateTime written(QDate(2026, 12, 15), QTime(9, 30));
    const timespec times[2] = {at(written), at(written)};
    const std::string repaired = ourHeader(100) + std::string(200, 'r');
    const auto hidden = [](const std::string& target, const std::string& uuid) {
        return "." + target + "." + uuid + ".tmp";
    };
    const std::string uuid = "5B0F3C2A-8E41-4D6B-A7F9-1C2D3E4F5A6B";
    const std::string other = "9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D";
    struct Case {
        std::string what, leftover, copy, kind = "Recovered Recording";
    };
    const std::vector<Case> cases = {
        {"killed while it copied", "." + uuid + ".a.wav", repaired.substr(0, 100)},
        {"killed before it named the copy", "." + uuid + ".a.wav", repaired},
        {"an earlier build killed while it copied", "a.wav", repaired.substr(0, 100)},
        {"killed while it kept a recording", "." + uuid + ".a.wav", repaired.substr(0, 100),
         "Recording"},
        {"killed before it named the kept copy", "." + uuid + ".b.kept.wav", repaired, "Recording"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        const fs::path saved = TranscriptSaver::defaultDirectory();
        fs::create_directories(saved);
        const fs::path leftover = write(folder() / c.leftover, repaired);
        ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), times, 0), 0);
        const std::string unfinished = hidden(
            c.kind + recoveredName(written).substr(std::strlen("Recovered Recording")), uuid);
        write(saved / unfinished, c.copy);

        const std::string held = hidden("Recovered Recording 2026-01-01 at 00.00.00.wav", uuid);
        const std::string linked = hidden("Recording 2026-01-02 at 00.00.00.wav", other);
        const std::string folderNamed =
            hidden("Recovered Recording 2026-01-03 at 00.00.00.wav", other);
        const std::vector<std::string> stay = {
            held,
            linked,
            folderNamed,
            hidden("Transcript 2026-01-04 at 00.00.00.txt", other),
            hidden("Recovered Recording 2026-01-05 at 00.00.00.wav", "not-a-uuid"),
            "Recovered Recording notes.wav.tmp",
        };
        for (const auto& name : stay)
            if (name != linked && name != folderNamed)
                write(saved / name, "the user's");
        fs::create_symlink(music() / "song.wav", saved / linked);
        write(music() / "song.wav", "a song");
        fs::create_directory(saved / folderNamed);
        const Platform::FileDescriptor holding(
            ::open((saved / held).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(holding.get(), LOCK_EX | LOCK_NB), 0);

        TraceLines traces;
        const auto recovery = AudioSaver::recoverLeftovers();
        const auto lines = traces.take();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "unfinished copy removed — " + (saved / unfinished).string()),
                  1);
        const bool kept = c.leftover.ends_with(".kept.wav");
        ASSERT_EQ((kept ? recovery.kept : recovery.recovered).size(), 1u);
        EXPECT_EQ((kept ? recovery.kept : recovery.recovered)[0], saved / recoveredName(written));
        EXPECT_EQ(recovery.recovered.size() + recovery.kept.size(), 1u);
        EXPECT_EQ(contents(saved / recoveredName(written)), repaired);
        std::set<std::string> expected(stay.begin(), stay.end());
        expected.insert(recoveredName(written));
        EXPECT_EQ(entries(saved), expected);
        for (const auto& name : stay) {
            if (name != linked && name != folderNamed) {
                EXPECT_EQ(contents(saved / name), "the user's") << name;
            }
        }
        EXPECT_EQ(contents(music() / "song.wav"), "a song");
        EXPECT_TRUE(fs::is_empty(folder()));
    }
}

// What a power cut leaves when it keeps a move's removal of its source but not its copy's name
// (as an earlier build, which synced neither folder, could): a whole recording, hidden in
// Documents/Sayloft and nowhere else. The next start recovers it under the name it was to take,
// or the next free one, whether a recovery or a stop made it; one of another format, or cut
// short, is no recording of this program's and is removed as before.
TEST_F(Recovery, AWholeCopyLeftAloneByAPowerCutIsRecovered) {
    const std::string whole = ourHeader(100) + std::string(200, 'r');
    const std::string uuid = "5B0F3C2A-8E41-4D6B-A7F9-1C2D3E4F5A6B";
    const auto hidden = [&](const std::string& target) {
        return "." + target + "." + uuid + ".tmp";
    };
    const fs::path saved = TranscriptSaver::defaultDirectory();
    fs::create_directories(saved);
    write(saved / "Recording 2026-01-02 at 00.00.00.wav", "the user's");
    write(saved / hidden("Recovered Recording 2026-01-01 at 00.00.00.wav"), whole);
    write(saved / hidden("Recording 2026-01-02 at 00.00.00.wav"), whole + "longer");
    write(saved / hidden("Recording 2026-01-03 at 00.00.00.wav"), whole.substr(0, 143));
    write(saved / hidden("Recording 2026-01-04 at 00.00.00.wav"),
          withField(whole, 20, 3, 2)); // not PCM

    TraceLines traces;
    const auto recovery = AudioSaver::recoverLeftovers();
    const auto lines = traces.take();
    const std::vector<fs::path> expected = {
        saved / "Recovered Recording 2026-01-01 at 00.00.00.wav",
        saved / "Recording 2026-01-02 at 00.00.00 (2).wav",
    };
    EXPECT_EQ(std::set<fs::path>(recovery.recovered.begin(), recovery.recovered.end()),
              std::set<fs::path>(expected.begin(), expected.end()));
    EXPECT_EQ(contents(expected[0]), whole);
    EXPECT_EQ(contents(expected[1]), whole + "longer");
    EXPECT_EQ(contents(saved / "Recording 2026-01-02 at 00.00.00.wav"), "the user's");
    EXPECT_EQ(entries(saved), (std::set<std::string>{"Recording 2026-01-02 at 00.00.00.wav",
                                                     expected[0].filename().string(),
                                                     expected[1].filename().string()}));
    for (const auto& file : expected)
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(), "unfinished copy recovered — " + file.string()),
            1);
}

// A recording whose last write lies past what the clock can hold (here in 2300: a clock or a
// program set it wrong) is named by the time of its recovery; its file keeps the time it had.
TEST_F(Recovery, ARecordingWrittenPastWhatTheClockHoldsIsNamedByItsRecovery) {
    constexpr time_t in2300 = 10'413'792'000;
    const fs::path leftover = write(folder() / "a.wav", cutRecording(100));
    const timespec times[2] = {{in2300, 0}, {in2300, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), times, 0), 0);
    struct stat status {};
    ASSERT_EQ(::stat(leftover.c_str(), &status), 0);
    if (status.st_mtim.tv_sec != in2300)
        GTEST_SKIP() << "the file system holds no time in 2300";
    const QDateTime before = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    const auto recovery = AudioSaver::recoverLeftovers();
    const QDateTime after = QDateTime::currentDateTime();
    ASSERT_EQ(recovery.recovered.size(), 1u);
    const std::string name = recovery.recovered[0].filename().string();
    bool named = false;
    for (QDateTime time = before; time <= after; time = time.addSecs(1))
        named = named || name == recoveredName(time);
    EXPECT_TRUE(named) << name;
    EXPECT_EQ(contents(recovery.recovered[0]), ourHeader(100) + std::string(200, 'r'));
    ASSERT_EQ(::stat(recovery.recovered[0].c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, in2300);
}

} // namespace
