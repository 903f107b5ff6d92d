// Random identifiers, made here and in a forked child.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sys/UUID.h"

namespace {

// A child forked after the parent made identifiers makes others than the parent's next ones: a
// hidden file either of them names is never the other's.
TEST(UUID, AForkedChildNeverRepeatsItsParent) {
    std::set<std::string> made;
    for (int i = 0; i < 100; ++i)
        made.insert(Platform::UUID::make().uuidString());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 100; ++i) {
            const std::string id = Platform::UUID::make().uuidString();
            if (::write(out[1], id.data(), id.size()) != ssize_t(id.size()))
                ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string fromChild;
    char piece[4096];
    for (ssize_t got; (got = ::read(out[0], piece, sizeof piece)) > 0;)
        fromChild.append(piece, std::size_t(got));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < 100; ++i)
        made.insert(Platform::UUID::make().uuidString());
    ASSERT_EQ(fromChild.size(), 100u * 36);
    for (std::size_t at = 0; at < fromChild.size(); at += 36)
        made.insert(fromChild.substr(at, 36));
    EXPECT_EQ(made.size(), 300u);
    for (const std::string& id : made)
        EXPECT_TRUE(id[14] == '4' && std::string("89AB").find(id[19]) != std::string::npos) << id;
}

} // namespace
