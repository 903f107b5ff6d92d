// Whole-file writes through hidden temporary files, and the removal of those that a killed
// process left, in a folder of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/sys/FileDescriptor.h"
#include "platform/sys/FileWrites.h"
#include "tests/support/TemporaryFolder.h"

namespace fs = std::filesystem;
using TestSupport::contents;
using TestSupport::entries;

namespace {

bool isWAV(const std::string& target) {
    return target.ends_with(".wav");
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
    const auto hidden = [&](const std::string& target) {
        return "." + target + "." + uuid + ".tmp";
    };
    const auto write = [](const fs::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    };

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
    const auto removed = Platform::removeUnfinishedFiles(opened.get(), isWAV);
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

} // namespace
