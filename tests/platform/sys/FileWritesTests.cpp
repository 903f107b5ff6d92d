// Whole-file writes through hidden temporary files, and the removal of those that a killed
// process left, in a folder of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/sys/FileDescriptor.h"
#include "platform/sys/FileSystemCalls.h"
#include "platform/sys/FileWrites.h"
#include "tests/support/TemporaryFolder.h"

namespace fs = std::filesystem;
using TestSupport::contents;
using TestSupport::entries;

namespace {

bool isWAV(const std::string& target) {
    return target.ends_with(".wav");
}

// Whether the open file's bytes begin with "whole": the test's stand-in for a file that holds
// all its writer meant it to.
bool startsWhole(int file) {
    char start[5] = {};
    return ::pread(file, start, sizeof start, 0) == sizeof start &&
           std::string(start, sizeof start) == "whole";
}

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

std::string hidden(const std::string& target, const std::string& uuid) {
    return "." + target + "." + uuid + ".tmp";
}

// A fresh folder in /dev/shm, on another file system than the temporary folder when there is
// one at hand, removed with what it holds when the object goes.
class FolderElsewhere {
public:
    explicit FolderElsewhere(const fs::path& from) {
        struct stat here {
        }, shm{};
        possible_ = ::stat(from.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
                    here.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0;
        if (possible_)
            fs::create_directory(path_);
    }
    ~FolderElsewhere() { fs::remove_all(path_); }
    bool possible() const { return possible_; }
    const fs::path& path() const { return path_; }

private:
    bool possible_ = false;
    const fs::path path_ = "/dev/shm/sayloft-test-" + std::to_string(::getpid());
};

// A regular file replaced keeps its permissions exactly, whatever the umask would take away; a
// new file is made 0666 less the umask.
TEST(WholeFileWrites, AReplacedFileKeepsItsPermissions) {
    const TestSupport::TemporaryFolder temporary;
    const auto mode = [](const fs::path& file) {
        struct stat status {};
        EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
        return status.st_mode & 07777;
    };
    const mode_t umask = ::umask(022);
    const fs::path file = temporary.path() / "file";
    for (const mode_t before : {0600u, 0640u, 0664u, 0400u, 0755u}) {
        SCOPED_TRACE(before);
        write(file, "old");
        ASSERT_EQ(::chmod(file.c_str(), before), 0);
        Platform::writeFileAtomically(file, "new");
        EXPECT_EQ(contents(file), "new");
        EXPECT_EQ(mode(file), before);
        fs::remove(file);
    }
    Platform::writeFileAtomically(file, "new");
    EXPECT_EQ(mode(file), 0644u);
    ::umask(umask);
    EXPECT_EQ(entries(temporary.path()), std::set<std::string>{"file"});
}

// Of the hidden files a write leaves when its process is killed, only the regular files of the
// user's with one link that no write holds go, for the targets asked; every other entry stays.
TEST(UnfinishedFiles, OnlyThoseNoWriteHoldsAreRemoved) {
    const TestSupport::TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "folder";
    const fs::path elsewhere = temporary.path() / "elsewhere";
    fs::create_directory(folder);
    fs::create_directory(elsewhere);
    const std::string uuid = "5B0F3C2A-8E41-4D6B-A7F9-1C2D3E4F5A6B";
    const auto hidden = [&](const std::string& target) { return ::hidden(target, uuid); };
    write(folder / hidden("a.wav"), "cut");
    write(folder / hidden("b (2).wav"), "whole");
    const std::vector<std::string> stay = {
        hidden("held.wav"),
        hidden("notes.txt"),
        hidden("linked.wav"),
        hidden("folder.wav"),
        hidden("second.wav"),
        hidden("pipe.wav"),
        "a.wav.tmp",
        ".a.wav.5b0f3c2a-8e41-4d6b-a7f9-1c2d3e4f5a6b.tmp",
        ".a.wav.not-a-uuid.tmp",
        "." + uuid + ".tmp",
    };
    for (const std::string& name : {stay[0], stay[1], stay[6], stay[7], stay[8], stay[9]})
        write(folder / name, "the user's");
    write(elsewhere / "file", "elsewhere");
    fs::create_symlink(elsewhere / "file", folder / hidden("linked.wav"));
    fs::create_directory(folder / hidden("folder.wav"));
    write(folder / hidden("second.wav"), "two links");
    fs::create_hard_link(folder / hidden("second.wav"), elsewhere / "second");
    ASSERT_EQ(::mkfifo((folder / hidden("pipe.wav")).c_str(), 0600), 0);
    std::vector<std::string> expected(stay);
    // Only the superuser can give a file away.
    if (::geteuid() == 0) {
        write(folder / hidden("other user.wav"), "theirs");
        ASSERT_EQ(::chown((folder / hidden("other user.wav")).c_str(), 65534, 65534), 0);
        expected.push_back(hidden("other user.wav"));
    }
    const Platform::FileDescriptor holding(
        ::open((folder / hidden("held.wav")).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holding.get(), LOCK_EX | LOCK_NB), 0);

    const Platform::FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    const auto removed = Platform::removeUnfinishedFiles(opened.get(), isWAV).removed;
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
              (std::set<std::string>{hidden("a.wav"), hidden("b (2).wav")}));
    EXPECT_EQ(entries(folder), std::set<std::string>(expected.begin(), expected.end()));
    EXPECT_EQ(contents(folder / hidden("held.wav")), "the user's");
    EXPECT_EQ(contents(elsewhere / "file"), "elsewhere");
    EXPECT_EQ(contents(elsewhere / "second"), "two links");
}

// A write under way is never taken for one a killed process left, however the removal races
// with it: each arrives whole under its name (a hidden file taken in the instant between its
// making and its lock is made again), and no hidden file stays.
TEST(UnfinishedFiles, AWriteUnderWayIsNeverRemoved) {
    const TestSupport::TemporaryFolder temporary;
    const fs::path folder = temporary.path();
    const Platform::FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    const std::string bytes(1 << 18, 'w');
    std::atomic<bool> writing = true;
    std::jthread remover([&] {
        while (writing)
            Platform::removeUnfinishedFiles(opened.get(), isWAV);
    });
    int written = 0;
    for (; written < 300; ++written) {
        const auto name = [written](int attempt) {
            return std::to_string(written) + " (" + std::to_string(attempt) + ").wav";
        };
        try {
            if (contents(Platform::writeNewFile(folder, name, bytes)) != bytes) {
                ADD_FAILURE() << "write " << written << " is not whole";
                break;
            }
        } catch (const std::system_error& error) {
            ADD_FAILURE() << "write " << written << ": " << error.what();
            break;
        }
    }
    writing = false;
    remover.join();
    EXPECT_EQ(entries(folder).size(), std::size_t(written)) << "no hidden file stays";
}

// A hidden file that holds all its writer meant it to may be the only copy of it (a power cut
// kept a move's removal of its source and lost the copy's name): it is published under the name
// it was to take, or the next free one, unless the folder it was moved from still holds its
// source aside under its UUID. One cut short is removed: its source was never removed.
TEST(UnfinishedFiles, AWholeFileThatMayBeTheOnlyCopyIsPublished) {
    const TestSupport::TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "folder";
    const fs::path sources = temporary.path() / "sources";
    fs::create_directory(folder);
    fs::create_directory(sources);
    const std::string held = "5B0F3C2A-8E41-4D6B-A7F9-1C2D3E4F5A6B";
    const std::string gone = "9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D";
    write(sources / ("." + held + ".source.wav"), "whole, and its source");
    write(sources / ("." + held + "-not.wav"), "another name");
    write(folder / "taken.wav", "the user's");
    struct Case {
        std::string target, uuid, bytes, published; // published: "" when removed
    };
    const std::vector<Case> cases = {
        {"alone.wav", gone, "whole and alone", "alone.wav"},
        {"taken.wav", gone, "whole, its name taken", "taken (2).wav"},
        {"held.wav", held, "whole, and its source", ""},
        {"cut.wav", gone, "cut short", ""},
    };
    for (const auto& c : cases)
        write(folder / hidden(c.target, c.uuid), c.bytes);

    const Platform::FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    const Platform::FileDescriptor from(::open(sources.c_str(), O_RDONLY | O_DIRECTORY));
    const auto taken =
        Platform::removeUnfinishedFiles(opened.get(), isWAV, startsWhole, from.get());
    std::set<std::string> published, removed, expected = {"taken.wav"};
    for (const auto& c : cases) {
        if (c.published.empty()) {
            removed.insert(hidden(c.target, c.uuid));
            continue;
        }
        published.insert(c.published);
        expected.insert(c.published);
        EXPECT_EQ(contents(folder / c.published), c.bytes);
    }
    EXPECT_EQ(std::set<std::string>(taken.published.begin(), taken.published.end()), published);
    EXPECT_EQ(std::set<std::string>(taken.removed.begin(), taken.removed.end()), removed);
    EXPECT_EQ(entries(folder), expected);
    EXPECT_EQ(contents(folder / "taken.wav"), "the user's");
    EXPECT_EQ(entries(sources).size(), 2u);
}

// A move from another file system killed during its copy (here by the limit on the size of the
// files it writes, which ends the process as a kill does) leaves its source whole, held aside
// under its copy's UUID; the next start removes the copy, however whole it looks, and the source
// can be moved again.
TEST(UnfinishedFiles, AMoveKilledDuringItsCopyKeepsItsSource) {
    const TestSupport::TemporaryFolder temporary;
    const FolderElsewhere elsewhere(temporary.path());
    if (!elsewhere.possible())
        GTEST_SKIP() << "no other file system at hand";
    const fs::path source = elsewhere.path() / "a.wav";
    std::string bytes = "whole";
    bytes.resize(4 << 20, 'r');
    write(source, bytes);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit size{1 << 20, 1 << 20}, core{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &size);
        ::setrlimit(RLIMIT_CORE, &core);
        std::signal(SIGXFSZ, SIG_DFL);
        try {
            Platform::moveToNewFile(source, temporary.path(), [](int) { return "b.wav"; });
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;

    const auto copies = entries(temporary.path());
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = *copies.begin();
    ASSERT_TRUE(copy.starts_with(".b.wav.") && copy.ends_with(".tmp")) << copy;
    EXPECT_EQ(fs::file_size(temporary.path() / copy), std::uintmax_t(1) << 20);
    const std::string uuid = copy.substr(copy.size() - 4 - 36, 36);
    const std::string held = "." + uuid + ".a.wav";
    EXPECT_EQ(entries(elsewhere.path()), std::set<std::string>{held});
    EXPECT_EQ(contents(elsewhere.path() / held), bytes);

    const Platform::FileDescriptor opened(::open(temporary.path().c_str(), O_RDONLY | O_DIRECTORY));
    const Platform::FileDescriptor from(::open(elsewhere.path().c_str(), O_RDONLY | O_DIRECTORY));
    const auto taken =
        Platform::removeUnfinishedFiles(opened.get(), isWAV, startsWhole, from.get());
    EXPECT_EQ(taken.removed, std::vector<std::string>{copy});
    EXPECT_TRUE(taken.published.empty());
    const fs::path moved = Platform::moveToNewFile(elsewhere.path() / held, temporary.path(),
                                                   [](int) { return "b.wav"; });
    EXPECT_EQ(contents(moved), bytes);
    EXPECT_EQ(entries(temporary.path()), std::set<std::string>{"b.wav"});
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// The calls made through the file system's table while it lives, told as "rename from/a.wav to
// to/b.wav", "sync to", "sync the copy" or "remove from/(hidden)": the folders by the names given,
// a hidden entry as "(hidden)". A rename from one of the folders to the other fails as one between
// two file systems does.
class CallsTold {
public:
    explicit CallsTold(const std::map<std::string, fs::path>& folders) {
        for (const auto& [name, folder] : folders)
            names_[identity(folder)] = name;
        auto& calls = Platform::fileSystemCalls();
        calls.fsync = [this](int fd) {
            struct stat status {};
            ::fstat(fd, &status);
            told_.push_back(S_ISDIR(status.st_mode) ? "sync " + names_[identity(status)]
                                                    : "sync file " + std::to_string(status.st_ino));
            return ::fsync(fd);
        };
        calls.renameat = [this](int folder, const char* name, int to, const char* newName) {
            return renames(folder, name, to, newName) ? ::renameat(folder, name, to, newName) : -1;
        };
        calls.renameat2 = [this](int folder, const char* name, int to, const char* newName,
                                 unsigned flags) {
            return renames(folder, name, to, newName)
                       ? ::renameat2(folder, name, to, newName, flags)
                       : -1;
        };
        calls.unlinkat = [this](int folder, const char* name, int flags) {
            told_.push_back("remove " + entry(folder, name));
            return ::unlinkat(folder, name, flags);
        };
    }
    ~CallsTold() { Platform::fileSystemCalls() = saved_; }
    CallsTold(const CallsTold&) = delete;
    CallsTold& operator=(const CallsTold&) = delete;

    // The calls so far, a sync of the file `copy` told as "sync the copy".
    std::vector<std::string> told(const fs::path& copy) const {
        std::vector<std::string> told = told_;
        std::replace(told.begin(), told.end(), "sync file " + std::to_string(identity(copy).second),
                     std::string("sync the copy"));
        return told;
    }

private:
    using Identity = std::pair<dev_t, ino_t>;
    static Identity identity(const struct stat& status) { return {status.st_dev, status.st_ino}; }
    static Identity identity(const fs::path& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return identity(status);
    }

    // "from/a.wav" for the entry `name` of the open folder, or of its own folder (AT_FDCWD).
    std::string entry(int folder, const std::string& name) {
        struct stat status {};
        if (folder == AT_FDCWD)
            ::stat(fs::path(name).parent_path().c_str(), &status);
        else
            ::fstat(folder, &status);
        const std::string base = fs::path(name).filename().string();
        return names_[identity(status)] + "/" + (base.starts_with('.') ? "(hidden)" : base);
    }
    // Tells the rename; false, with EXDEV, when it goes from one folder to another.
    bool renames(int folder, const char* name, int to, const char* newName) {
        const std::string from = entry(folder, name), into = entry(to, newName);
        told_.push_back("rename " + from + " to " + into);
        if (from.substr(0, from.find('/')) == into.substr(0, into.find('/')))
            return true;
        errno = EXDEV;
        return false;
    }

    const Platform::FileSystemCalls saved_ = Platform::fileSystemCalls();
    std::map<Identity, std::string> names_;
    std::vector<std::string> told_;
};

// A move from another file system removes its source only once the copy is on the disk under its
// name: the copy is synced, takes its name and has its folder synced, and only then does the
// source go (held aside meanwhile when it was checked) and its folder get synced.
TEST(FileWrites, AMoveAcrossFileSystemsRemovesItsSourceOnceItsCopyIsOnTheDisk) {
    struct Case {
        std::string what;
        std::function<fs::path(const fs::path& source, const fs::path& folder)> move;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"a checked entry",
         [](const fs::path& source, const fs::path& folder) {
             return Platform::moveToNewFile(source, folder, [](int) { return "b.wav"; });
         },
         {"rename from/a.wav to to/b.wav", "rename from/a.wav to from/(hidden)", "sync the copy",
          "rename to/(hidden) to to/b.wav", "sync to", "remove from/(hidden)", "sync from"}},
        {"a file by its path",
         [](const fs::path& source, const fs::path& folder) {
             Platform::moveFile(source, folder / "b.wav");
             return folder / "b.wav";
         },
         {"rename from/a.wav to to/b.wav", "sync the copy", "rename to/(hidden) to to/b.wav",
          "sync to", "remove from/a.wav", "sync from"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TestSupport::TemporaryFolder temporary;
        const fs::path from = temporary.path() / "from", to = temporary.path() / "to";
        fs::create_directory(from);
        fs::create_directory(to);
        write(from / "a.wav", "whole");
        const CallsTold calls({{"from", from}, {"to", to}});
        const fs::path moved = c.move(from / "a.wav", to);
        EXPECT_EQ(calls.told(moved), c.calls);
        EXPECT_EQ(contents(moved), "whole");
        EXPECT_TRUE(fs::is_empty(from));
    }
}

} // namespace
