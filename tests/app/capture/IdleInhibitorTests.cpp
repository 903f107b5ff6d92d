// The standard idle inhibitor against a session bus of the test's own with a stand-in for the
// desktop's screen saver (tests/app/capture/fake_screensaver.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/capture/IdleInhibitor.h"
#include "tests/app/capture/ScreenSaverTestSupport.h"

using namespace Sayloft;
using namespace ScreenSaverTest;

// Found through DBUS_SESSION_BUS_ADDRESS, or without it as the user's bus in XDG_RUNTIME_DIR.
TEST(IdleInhibitor, TheScreenSaverIsInhibitedUntilTheTokenEnds) {
    for (const bool userBus : {false, true}) {
        SCOPED_TRACE(userBus ? "the user's bus" : "the address");
        FakeScreenSaver screenSaver;
        const TemporaryFolder runtime;
        std::filesystem::create_symlink(screenSaver.socket(), runtime.file("bus"));
        const EnvironmentValue runtimeFolder("XDG_RUNTIME_DIR", runtime.path().string());
        std::optional<EnvironmentValue> noAddress;
        if (userBus)
            noAddress.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        auto token = IdleInhibitor::standard()->inhibit("Recording system audio");
        EXPECT_EQ(screenSaver.calls(),
                  std::vector<std::string>{"Inhibit 1001 Sayloft|Recording system audio"});
        token.reset();
        EXPECT_EQ(screenSaver.calls(),
                  (std::vector<std::string>{"Inhibit 1001 Sayloft|Recording system audio",
                                            "UnInhibit 1001"}));
    }
}

// Tokens taken on several threads at once and ended on others each end their own inhibition.
TEST(IdleInhibitor, TokensTakenAndEndedOnAnyThreadEndTheirOwn) {
    FakeScreenSaver screenSaver;
    constexpr int threads = 4, perThread = 5;
    std::mutex mutex;
    std::vector<std::unique_ptr<IdleInhibition>> tokens;
    {
        std::vector<std::jthread> takers;
        for (int t = 0; t < threads; ++t)
            takers.emplace_back([&] {
                for (int i = 0; i < perThread; ++i) {
                    auto token = IdleInhibitor::standard()->inhibit("Recording system audio");
                    std::lock_guard lock(mutex);
                    tokens.push_back(std::move(token));
                }
            });
    }
    {
        std::vector<std::jthread> enders;
        for (int t = 0; t < threads; ++t)
            enders.emplace_back([&] {
                for (;;) {
                    std::unique_ptr<IdleInhibition> token;
                    {
                        std::lock_guard lock(mutex);
                        if (tokens.empty())
                            return;
                        token = std::move(tokens.back());
                        tokens.pop_back();
                    }
                }
            });
    }
    std::map<std::string, int> inhibited, ended;
    for (const auto& call : screenSaver.calls()) {
        const auto space = call.find(' '), bar = call.find(' ', space + 1);
        if (call.starts_with("Inhibit "))
            ++inhibited[call.substr(space + 1, bar - space - 1)];
        else
            ++ended[call.substr(space + 1)];
    }
    EXPECT_EQ(inhibited.size(), std::size_t{threads * perThread});
    EXPECT_EQ(ended, inhibited) << "each cookie ends once";
}

// No bus at the address, no address and no bus of the user's, an address that makes no sense,
// and a bus without the service: the token holds nothing and nothing is said.
TEST(IdleInhibitor, WithoutTheServiceNothingHappensAndNothingIsSaid) {
    const TemporaryFolder runtime;
    const struct {
        const char* name;
        std::optional<std::string> address;
        bool bus;
    } cases[] = {
        {"nothing at the address", "unix:path=" + runtime.file("none"), false},
        {"no address and no user bus", std::nullopt, false},
        {"a nonsense address", "nonsense", false},
        {"a bus without the service", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EnvironmentValue runtimeFolder("XDG_RUNTIME_DIR", runtime.path().string());
        const EnvironmentValue address("DBUS_SESSION_BUS_ADDRESS", c.address);
        std::optional<FakeScreenSaver> bus;
        if (c.bus)
            bus.emplace(false);
        testing::internal::CaptureStderr();
        auto token = IdleInhibitor::standard()->inhibit("Recording system audio");
        EXPECT_NE(token, nullptr);
        token.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}
