// The autostart entry in the test's own XDG configuration folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sys/Autostart.h"

namespace fs = std::filesystem;
using Platform::Autostart;
using Platform::AutostartError;

namespace {

// Checks the autostart entry first as an Exec string and then as a file on disk, through enabling,
// disabling and failures. The tests that touch the disk share one autostart folder under
// XDG_CONFIG_HOME, so each clears it before relying on what it holds.
std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Autostart, TheExecValueQuotesThePathAndEscapesWhatTheFormatReserves) {
    struct Case {
        std::string path, exec;
    };
    // The expected values show two layers of escaping: quoting turns a double quote into \", then
    // the entry's string format doubles that backslash, giving \\". A backslash thus ends as four,
    // and a percent sign is doubled because a single one starts a field code.
    const Case cases[] = {
        {"/usr/bin/sayloft", R"("/usr/bin/sayloft")"},
        {"/opt/Say loft/sayloft", R"("/opt/Say loft/sayloft")"},
        {R"(/a"b`c$d\e/sayloft)", R"("/a\\"b\\`c\\$d\\\\e/sayloft")"},
        {"/100%/sayloft", R"("/100%%/sayloft")"},
        {"/ü/sayloft", R"("/ü/sayloft")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Autostart::execValue(c.path), c.exec) << c.path;
    // Relative paths and paths with control characters are refused rather than escaped.
    for (const char* bad : {"sayloft", "bin/sayloft", "/a\nb/sayloft", "/a\tb"})
        EXPECT_THROW(Autostart::execValue(bad), AutostartError) << bad;
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    // The variable must be set before this runs, since a path cannot be built from a null pointer.
    const fs::path config = std::getenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Autostart::folder(), config / "autostart");
    const Autostart item("sayloft", "Sayloft", "/opt/sayloft/bin/sayloft");
    EXPECT_EQ(item.entryPath(), config / "autostart" / "sayloft.desktop");
    fs::remove_all(config / "autostart");

    EXPECT_FALSE(item.isEnabled());
    item.disable(); // nothing there is no error
    item.enable();
    EXPECT_TRUE(item.isEnabled());
    EXPECT_EQ(read(item.entryPath()), "[Desktop Entry]\nType=Application\nName=Sayloft\n"
                                      "Exec=\"/opt/sayloft/bin/sayloft\"\nTerminal=false\n"
                                      "X-GNOME-Autostart-enabled=true\n");
    item.enable(); // again: the same entry, and nothing left beside it
    EXPECT_EQ(std::distance(fs::directory_iterator(config / "autostart"), {}), 1);
    item.disable();
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(fs::exists(item.entryPath()));

    // Whatever is at the entry's path counts as enabled: a damaged entry is removed by a toggle.
    std::ofstream(item.entryPath()) << "\x01garbage";
    EXPECT_TRUE(item.isEnabled());
    item.disable();
    EXPECT_FALSE(item.isEnabled());
}

TEST(Autostart, AnEntryThatCannotBeWrittenOrRemovedThrows) {
    const fs::path folder = Autostart::folder();
    const Autostart item("sayloft", "Sayloft", "/opt/sayloft/bin/sayloft");
    fs::remove_all(folder);
    fs::create_directories(folder.parent_path());
    // With a regular file in its place the folder can be neither created nor entered, which makes
    // enable fail even for root.
    std::ofstream(folder) << "a file where the folder belongs";
    EXPECT_THROW(item.enable(), AutostartError);
    EXPECT_FALSE(item.isEnabled());

    fs::remove(folder);
    // A directory that is not empty can be neither unlinked nor replaced by a file, so both calls
    // must fail.
    fs::create_directories(item.entryPath() / "inside");
    EXPECT_THROW(item.disable(), AutostartError);
    EXPECT_THROW(item.enable(), AutostartError);
    // The one entry counted is that directory; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1); // no partial file left
    fs::remove_all(folder);
}

} // namespace
