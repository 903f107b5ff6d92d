// The one way in to the user's own folders and files, over every kind of entry a folder of ours
// may hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/sys/FileDescriptor.h"
#include "tests/support/TemporaryFolder.h"

namespace fs = std::filesystem;
using Platform::OwnEntry;
using Refusal = OwnEntry::Refusal;

namespace {

struct Case {
    std::string what;
    std::function<void(const fs::path& entry, const fs::path& elsewhere)> make;
    Refusal asFolder, asFile;
};

// A folder and a file of the user's are opened as what they are and nothing else; a link,
// however good what it leads to, a pipe (never waited on), a folder others may write to, and
// nothing at all are refused, each with its reason.
TEST(OwnEntries, OnlyARealFolderOrFileOfTheUsersOwnOpens) {
    const auto folder = [](mode_t mode) {
        return [mode](const fs::path& entry, const fs::path&) {
            fs::create_directory(entry);
            ASSERT_EQ(::chmod(entry.c_str(), mode), 0);
        };
    };
    const std::vector<Case> cases = {
        {"a folder of the user's alone", folder(0700), Refusal::none, Refusal::notAFile},
        {"a folder others may read", folder(0755), Refusal::none, Refusal::notAFile},
        {"a folder its group may write to", folder(0770), Refusal::writableByOthers,
         Refusal::notAFile},
        {"a folder everyone may write to", folder(01777), Refusal::writableByOthers,
         Refusal::notAFile},
        {"a file", [](const fs::path& entry, const fs::path&) { std::ofstream(entry) << "x"; },
         Refusal::notAFolder, Refusal::none},
        {"a link to a folder",
         [](const fs::path& entry, const fs::path& elsewhere) {
             fs::create_directory(elsewhere);
             fs::create_directory_symlink(elsewhere, entry);
         },
         Refusal::link, Refusal::link},
        {"a link to a file",
         [](const fs::path& entry, const fs::path& elsewhere) {
             std::ofstream(elsewhere) << "x";
             fs::create_symlink(elsewhere, entry);
         },
         Refusal::link, Refusal::link},
        {"a pipe", [](const fs::path& entry, const fs::path&) { ::mkfifo(entry.c_str(), 0600); },
         Refusal::notAFolder, Refusal::notAFile},
        {"nothing", [](const fs::path&, const fs::path&) {}, Refusal::failed, Refusal::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TestSupport::TemporaryFolder temporary;
        const fs::path entry = temporary.path() / "entry";
        c.make(entry, temporary.path() / "elsewhere");
        const OwnEntry asFolder = Platform::openOwnFolder(AT_FDCWD, entry.string());
        EXPECT_EQ(asFolder.refusal, c.asFolder) << asFolder.reason();
        EXPECT_EQ(bool(asFolder), c.asFolder == Refusal::none);
        const Platform::FileDescriptor parent(
            ::open(temporary.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (const int access : {O_RDONLY, O_WRONLY, O_RDWR}) {
            const OwnEntry asFile = Platform::openOwnFile(parent.get(), "entry", access);
            EXPECT_EQ(asFile.refusal, c.asFile) << asFile.reason();
            EXPECT_EQ(bool(asFile), c.asFile == Refusal::none);
        }
        if (c.asFolder == Refusal::failed) {
            EXPECT_EQ(asFolder.error, ENOENT);
        }
    }
}

// A pipe or a device where a file is asked for is refused without being opened: an open would
// let a writer waiting on the pipe go on, or start what the device does.
TEST(OwnEntries, APipeOrDeviceIsNeverOpened) {
    const TestSupport::TemporaryFolder temporary;
    const fs::path entry = temporary.path() / "entry";
    std::vector<std::pair<std::string, std::function<int()>>> cases = {
        {"a pipe", [&] { return ::mkfifo(entry.c_str(), 0600); }},
    };
    // Only the superuser makes a device node: one of its own, which nothing else opens, where the
    // file system lets it be opened.
    if (::geteuid() == 0)
        cases.emplace_back("a device",
                           [&] { return ::mknod(entry.c_str(), S_IFCHR | 0600, ::makedev(1, 3)); });
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        fs::remove(entry);
        ASSERT_EQ(make(), 0);
        if (!Platform::FileDescriptor(::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)))
            continue;
        const Platform::FileDescriptor opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(opens);
        ASSERT_GE(::inotify_add_watch(opens.get(), entry.c_str(), IN_OPEN), 0);
        for (const int access : {O_RDONLY, O_WRONLY, O_RDWR, O_RDWR | O_CREAT})
            EXPECT_EQ(Platform::openOwnFile(AT_FDCWD, entry.string(), access).refusal,
                      Refusal::notAFile);
        char events[4096];
        EXPECT_EQ(::read(opens.get(), events, sizeof events), -1) << "opened";
        // The watch sees an open, as the test's own shows.
        const Platform::FileDescriptor opened(
            ::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(opened);
        EXPECT_GT(::read(opens.get(), events, sizeof events), 0);
    }
}

// Made when absent, a folder is the user's alone; a file made through the door is made with the
// mode asked, and a link where either should be is never followed to make one elsewhere.
TEST(OwnEntries, WhatIsMadeIsMadeInPlaceAndForTheUserAlone) {
    const TestSupport::TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "folder";
    const OwnEntry made = Platform::makeOwnFolder(AT_FDCWD, folder.string());
    ASSERT_TRUE(made) << made.reason();
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    const OwnEntry file =
        Platform::openOwnFile(made.descriptor.get(), "file", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(file) << file.reason();
    EXPECT_EQ(::write(file.descriptor.get(), "x", 1), 1);
    EXPECT_EQ(fs::status(folder / "file").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const fs::path elsewhere = temporary.path() / "elsewhere";
    fs::create_symlink(elsewhere, temporary.path() / "linked");
    EXPECT_EQ(Platform::makeOwnFolder(AT_FDCWD, (temporary.path() / "linked").string()).refusal,
              Refusal::link);
    EXPECT_EQ(
        Platform::openOwnFile(AT_FDCWD, (temporary.path() / "linked").string(), O_WRONLY | O_CREAT)
            .refusal,
        Refusal::link);
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
}

// Asked to, a real folder of the user's that its group or everyone may write to is made private
// through what was opened, and says what it was; one that others cannot write to is left as it
// is, and a link or another user's folder stays refused, untouched.
TEST(OwnEntries, AFolderOthersCanWriteToIsMadePrivateWhenAsked) {
    const auto mode = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    };
    const auto shared = Platform::SharedFolder::makePrivate;
    for (const mode_t before : {0775u, 0770u, 0703u, 01777u, 0755u, 0700u}) {
        SCOPED_TRACE(before);
        const TestSupport::TemporaryFolder temporary;
        const fs::path folder = temporary.path() / "folder";
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), before), 0);
        const bool writable = (before & 0022) != 0;
        const OwnEntry opened = Platform::openOwnFolder(AT_FDCWD, folder.string(), shared);
        ASSERT_TRUE(opened) << opened.reason();
        EXPECT_EQ(opened.madePrivateFrom, writable ? before : 0u);
        EXPECT_EQ(mode(folder), writable ? 0700u : before);

        ASSERT_EQ(::chmod(folder.c_str(), before), 0);
        const OwnEntry made = Platform::makeOwnFolder(AT_FDCWD, folder.string(), shared);
        ASSERT_TRUE(made) << made.reason();
        EXPECT_EQ(mode(folder), writable ? 0700u : before);

        const fs::path link = temporary.path() / "link";
        ASSERT_EQ(::chmod(folder.c_str(), before), 0);
        fs::create_directory_symlink(folder, link);
        EXPECT_EQ(Platform::openOwnFolder(AT_FDCWD, link.string(), shared).refusal, Refusal::link);
        EXPECT_EQ(mode(folder), before);
        // Only the superuser can give a folder away.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chmod(folder.c_str(), before), 0);
            EXPECT_EQ(Platform::openOwnFolder(AT_FDCWD, folder.string(), shared).refusal,
                      Refusal::otherUser);
            EXPECT_EQ(mode(folder), before);
        }
    }
}

} // namespace
