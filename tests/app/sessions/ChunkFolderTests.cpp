// The chunk folders in a runtime folder of the test's own, among the links, files and folders a
// hostile file system may hold there.
#include "app/sessions/ChunkFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TemporaryFolder.h"

using namespace Sayloft;
namespace fs = std::filesystem;

namespace {

const std::string chunkName = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0.wav";
// Above any process id the kernel gives, so no process runs under it.
constexpr int endedProcess = 4194305;

// Every file under the folder with its bytes, links as "-> <target>", folders as "/".
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
        const std::string name = it->path().lexically_relative(folder).string();
        if (it->is_symlink())
            found[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            found[name] = "/";
        else
            found[name] = (std::stringstream() << std::ifstream(it->path()).rdbuf()).str();
    }
    return found;
}

bool isPrivateFolderOfTheUsers(const fs::path& folder) {
    struct stat status {};
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 0777) == 0700;
}

// A runtime folder (XDG_RUNTIME_DIR) of the test's own, and a folder of the user's beside it that
// links may point to.
class ChunkFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            oldRuntime_ = old;
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override {
        if (oldRuntime_)
            ::setenv("XDG_RUNTIME_DIR", oldRuntime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

    // A folder named `name` in `parent` holding one chunk file.
    static fs::path chunkFolder(const fs::path& parent, const std::string& name) {
        fs::create_directories(parent / name);
        std::ofstream(parent / name / chunkName) << "RIFF";
        return parent / name;
    }

    const TestSupport::TemporaryFolder temporary;
    const fs::path runtime = temporary.path() / "runtime";
    const fs::path chunks = runtime / "sayloft" / "chunks";
    const fs::path victim = temporary.path() / "victim";

private:
    std::optional<std::string> oldRuntime_;
};

// Only a real folder named by an ended process's id in decimal, holding chunk files alone, goes;
// links in it or to it are never followed.
TEST_F(ChunkFolderTest, OnlyFoldersOfEndedProcessesHoldingChunksAloneAreRemoved) {
    const std::string ended = std::to_string(endedProcess);
    fs::create_directories(victim);
    std::ofstream(victim / "notes.txt") << "the user's";
    chunkFolder(victim, "kept");

    chunkFolder(chunks, ended);
    const fs::path mine = ChunkFolder::make();
    EXPECT_EQ(mine, chunks / std::to_string(::getpid()));
    std::ofstream(mine / chunkName) << "RIFF";
    chunkFolder(chunks, std::to_string(::getppid())); // running
    for (const std::string name : {" 4194306", "+4194306", "04194306", "4194306x", "-4194306",
                                   "99999999999999999999", "notes"})
        chunkFolder(chunks, name);
    std::ofstream(chunkFolder(chunks, "4194307") / "notes.txt") << "not a chunk";
    fs::create_directories(chunkFolder(chunks, "4194308") / "inside");
    fs::create_directories(chunks / "4194309");
    fs::create_symlink(victim / "notes.txt", chunks / "4194309" / chunkName);
    fs::create_directory_symlink(victim / "kept", chunks / "4194310");
    std::ofstream(chunks / "4194311") << "a file";
    const auto before = contents(chunks);
    const auto victimBefore = contents(victim);

    ChunkFolder::removeLeftovers();
    auto expected = before;
    expected.erase(ended);
    expected.erase(ended + "/" + chunkName);
    EXPECT_EQ(contents(chunks), expected);
    EXPECT_EQ(contents(victim), victimBefore);
}

// When "sayloft" or "chunks" is a link, or no folder of the user's, nothing there is cleaned or
// written: the chunks go to a private folder of the process's own beside them.
TEST_F(ChunkFolderTest, UntrustedFoldersOnTheWayAreNeitherCleanedNorWritten) {
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    std::vector<Case> cases = {
        {"sayloft is a link", [&] { fs::create_directory_symlink(victim, runtime / "sayloft"); }},
        {"chunks is a link",
         [&] {
             fs::create_directories(runtime / "sayloft");
             fs::create_directory_symlink(victim, chunks);
         }},
        {"sayloft is a link to a link",
         [&] {
             fs::create_directory_symlink(victim, runtime / "hop");
             fs::create_directory_symlink(runtime / "hop", runtime / "sayloft");
         }},
        {"chunks is a file",
         [&] {
             fs::create_directories(runtime / "sayloft");
             std::ofstream(chunks) << "a file";
         }},
    };
    if (::geteuid() == 0)
        cases.push_back({"chunks is another user's", [&] {
                             fs::create_directories(chunks);
                             ASSERT_EQ(::chown(chunks.c_str(), 65534, 65534), 0);
                         }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(runtime);
        fs::remove_all(victim);
        fs::create_directories(runtime);
        chunkFolder(victim, std::to_string(endedProcess));
        std::ofstream(victim / "notes.txt") << "the user's";
        c.make();
        const auto victimBefore = contents(victim);

        ChunkFolder::removeLeftovers();
        const fs::path folder = ChunkFolder::make();
        EXPECT_EQ(folder.parent_path(), runtime);
        EXPECT_EQ(folder.filename().string().rfind("sayloft-chunks-", 0), 0u) << folder;
        EXPECT_TRUE(isPrivateFolderOfTheUsers(folder)) << folder;
        EXPECT_EQ(ChunkFolder::make(), folder) << "made once";
        EXPECT_EQ(contents(victim), victimBefore);
    }
}

// The private folder a session made when the chunks folder could not be trusted goes at a later
// start once no running session holds it, by the rules of the chunk folders; this process's own
// stays, and so does what holds more than chunks or is no real folder of the user's.
TEST_F(ChunkFolderTest, PrivateFoldersOfEndedSessionsAreRemoved) {
    fs::create_directories(runtime / "sayloft");
    std::ofstream(chunks) << "a file";
    const fs::path mine = ChunkFolder::make();
    std::ofstream(mine / chunkName) << "RIFF";
    chunkFolder(runtime, "sayloft-chunks-Ended1");
    chunkFolder(runtime, "sayloft-chunks-Notes1");
    std::ofstream(runtime / "sayloft-chunks-Notes1" / "notes.txt") << "the user's";
    chunkFolder(victim, "held");
    fs::create_directory_symlink(victim / "held", runtime / "sayloft-chunks-Linked");
    chunkFolder(runtime, "sayloft-chunks-longer-name");

    ChunkFolder::removeLeftovers();
    EXPECT_FALSE(fs::exists(runtime / "sayloft-chunks-Ended1"));
    for (const auto& kept : {mine, runtime / "sayloft-chunks-Notes1",
                             runtime / "sayloft-chunks-longer-name", victim / "held"})
        EXPECT_TRUE(fs::exists(kept / chunkName)) << kept;
    EXPECT_TRUE(fs::is_symlink(runtime / "sayloft-chunks-Linked"));
}

// The folders on the way are made private to the user; a "<pid>" that is not a real folder of
// the user's is no place for chunks.
TEST_F(ChunkFolderTest, MakesPrivateFoldersAndRefusesAnythingElseAsItsOwn) {
    const fs::path mine = ChunkFolder::make();
    for (const auto& folder : {runtime / "sayloft", chunks, mine})
        EXPECT_TRUE(isPrivateFolderOfTheUsers(folder)) << folder;

    fs::remove(mine);
    fs::create_directories(victim);
    fs::create_directory_symlink(victim, mine);
    EXPECT_THROW(ChunkFolder::make(), std::system_error);
    fs::remove(mine);
    std::ofstream(mine) << "a file";
    try {
        ChunkFolder::make();
        ADD_FAILURE() << "a file taken for a folder";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::not_a_directory);
    }
    EXPECT_TRUE(fs::is_empty(victim));
}

} // namespace
