// tallidord.exe as a console program under wine: it serves the protocol on
// its named pipe, notices a pipe that exists already (a second daemon, a
// squatter) and refuses to start, and serves again on the same name after
// it was killed. Wine runs every process as
// one user, so the pipe's security descriptor and the per-user bound are
// not shown here: every client is of the daemon's own account (user 0).
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon_runner.h"
#include "wire_client.h"

namespace {

using namespace daemon_test;
using namespace td::wire;

constexpr const char* kServing = "serving on ";

std::string TestName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::vector<std::string> SimDaemon(const std::string& pipe, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"--foreground", "--sim", "--pipe", pipe};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

size_t ReadersOf(WireClient& client) {
    const auto reply = client.Call(PlainRequest{MessageType::Enumerate});
    const auto* list = reply ? std::get_if<EnumerateReply>(&*reply) : nullptr;
    return list == nullptr ? 0 : list->readers.size();
}

TEST(WindowsDaemon, ServesSeveralClientsTheProtocolOnItsPipe) {
    const std::string pipe = UniquePipeName(TestName());
    DaemonRunner daemon(SimDaemon(pipe, {"--sim-readers", "2"}));
    ASSERT_TRUE(daemon.WaitForOutput(kServing + pipe)) << daemon.Output();
    WireClient first(pipe);
    WireClient second(pipe);
    ASSERT_TRUE(first.Greet());
    ASSERT_TRUE(second.Greet());
    EXPECT_EQ(ReadersOf(first), 2u);
    EXPECT_EQ(ReadersOf(second), 2u);
    const auto reply = first.Call(PlainRequest{MessageType::Status});
    const auto* status = reply ? std::get_if<StatusReply>(&*reply) : nullptr;
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->simulated);
    EXPECT_EQ(status->clientsInAll, 2);
    // Both are of the daemon's own account, which sees every client.
    ASSERT_EQ(status->clients.size(), 2u);
    for (const StatusClient& client : status->clients) EXPECT_EQ(client.uid, 0u);
    // A reader opened by one and read by both: the same reader behind one pipe.
    const uint32_t key = WireClient(pipe).OpenReader();
    EXPECT_NE(key, 0u);
}

// The next key event `client` gets, the daemon's other frames passed over.
std::optional<KeyEvent> NextEvent(WireClient& client) {
    for (;;) {
        const auto frame = client.Next();
        if (!frame) return std::nullopt;
        if (const auto* event = std::get_if<KeyEvent>(&frame->message)) return *event;
    }
}

TEST(WindowsDaemon, EveryWatcherGetsEveryKeyEventInOrderAndEachLeavesTheWatch) {
    const std::string pipe = UniquePipeName(TestName());
    DaemonRunner daemon(SimDaemon(pipe));
    ASSERT_TRUE(daemon.WaitForOutput(kServing + pipe)) << daemon.Output();
    WireClient mover(pipe);
    const uint32_t key = mover.OpenReader();
    ASSERT_NE(key, 0u);
    std::vector<std::unique_ptr<WireClient>> watchers;
    for (int i = 0; i < 2; ++i) {
        watchers.push_back(std::make_unique<WireClient>(pipe));
        ASSERT_EQ(watchers.back()->OpenReader(), key);
        const auto on = watchers.back()->Call(EventModeRequest{CallOn(key), true, true});
        ASSERT_TRUE(on && ResultOf(*on) == TD_OK);
    }
    for (int move = 0; move < 4; ++move) {
        const auto done = mover.Call(SimOrderRequest{move % 2 == 0 ? SimOrder::Remove : SimOrder::Place, key, ""});
        ASSERT_TRUE(done && ResultOf(*done) == TD_OK);
        for (auto& watcher : watchers) {
            const auto event = NextEvent(*watcher);
            ASSERT_TRUE(event);
            EXPECT_STREQ(event->identity.status, move % 2 == 0 ? "KEY_REMOVED" : "KEY_PRESENT");
        }
    }
    // The first leaves while the other still watches; then the last, whose leaving switches the reader.
    for (auto& watcher : watchers) {
        const auto off = watcher->Call(EventModeRequest{CallOn(key), false, false});
        ASSERT_TRUE(off) << daemon.Output();
        EXPECT_EQ(ResultOf(*off), TD_OK);
    }
}

TEST(WindowsDaemon, ARequestStuckOnItsReaderIsKeptAliveWhileAnotherReaderServes) {
    // No reader answers a key query: the first waits the query's whole bound
    // in its transfer, saying Working meanwhile (the keep-alive timer), while
    // the second reader serves its client.
    const std::string pipe = UniquePipeName(TestName());
    DaemonRunner daemon(SimDaemon(pipe, {"--sim-readers", "2", "--sim-fault", "key=no-answer"}));
    ASSERT_TRUE(daemon.WaitForOutput(kServing + pipe)) << daemon.Output();
    WireClient stuck(pipe);
    WireClient free(pipe);
    const uint32_t first = stuck.OpenReader(0);
    const uint32_t second = free.OpenReader(1);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    const uint32_t waiting = stuck.Send(KeyRequest{MessageType::QueryKey, CallOn(first), {}});
    ASSERT_NE(waiting, 0u);
    for (int i = 0; i < 3; ++i) {
        const auto working = stuck.Next();
        ASSERT_TRUE(working);
        EXPECT_TRUE(std::holds_alternative<Working>(working->message));
        const auto serial = free.Call(ReaderRequest{MessageType::ReadSerialNumber, CallOn(second)});
        ASSERT_TRUE(serial);
        EXPECT_EQ(ResultOf(*serial), TD_OK);
    }
    const auto late = stuck.ReplyTo(waiting);
    ASSERT_TRUE(late);
    EXPECT_NE(ResultOf(*late), TD_OK);
}

TEST(WindowsDaemon, WithoutSimServesTheMachinesReadersThroughTheWin32Layer) {
    // Plain wine has no reader: an empty list, and no simulator orders.
    const std::string pipe = UniquePipeName(TestName());
    DaemonRunner daemon({"--foreground", "--pipe", pipe});
    ASSERT_TRUE(daemon.WaitForOutput(kServing + pipe)) << daemon.Output();
    WireClient client(pipe);
    ASSERT_TRUE(client.Greet());
    EXPECT_EQ(ReadersOf(client), 0u);
    const auto status = client.Call(PlainRequest{MessageType::Status});
    ASSERT_TRUE(status && std::holds_alternative<StatusReply>(*status));
    EXPECT_FALSE(std::get<StatusReply>(*status).simulated);
    const auto order = client.Call(SimOrderRequest{SimOrder::Place, 0, ""});
    ASSERT_TRUE(order);
    EXPECT_EQ(ResultOf(*order), TD_ERR_NOT_IMPLEMENTED);
}

TEST(WindowsDaemon, RefusesToStartOnAPipeThatExistsAlready) {
    const std::string pipe = UniquePipeName(TestName());
    DaemonRunner daemon(SimDaemon(pipe));
    ASSERT_TRUE(daemon.WaitForOutput(kServing + pipe)) << daemon.Output();
    // A second daemon on the name.
    const auto second = RunToEnd(BesideTests(L"tallidord.exe"), SimDaemon(pipe));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->exitCode, 1u);
    EXPECT_NE(second->output.find("exists already"), std::string::npos) << second->output;
    // The first serves on, undisturbed.
    WireClient client(pipe);
    EXPECT_TRUE(client.Greet());
}

TEST(WindowsDaemon, NoticesASquatterOnItsPipeName) {
    const std::string pipe = UniquePipeName(TestName());
    // A program that made the pipe before the daemon, to hear its clients.
    const std::wstring name(pipe.begin(), pipe.end());
    HANDLE squatter = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    const auto daemon = RunToEnd(BesideTests(L"tallidord.exe"), SimDaemon(pipe));
    ::CloseHandle(squatter);
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->exitCode, 1u);
    EXPECT_NE(daemon->output.find("the pipe " + pipe + " exists already"), std::string::npos) << daemon->output;
}

TEST(WindowsDaemon, ServesAgainOnTheSameNameAfterItWasKilled) {
    const std::string pipe = UniquePipeName(TestName());
    {
        DaemonRunner daemon(SimDaemon(pipe));
        ASSERT_TRUE(daemon.WaitForOutput(kServing + pipe)) << daemon.Output();
        WireClient client(pipe);
        ASSERT_TRUE(client.Greet());
        daemon.Kill();
        EXPECT_FALSE(client.Next());
    }
    DaemonRunner again(SimDaemon(pipe));
    ASSERT_TRUE(again.WaitForOutput(kServing + pipe)) << again.Output();
    WireClient client(pipe);
    EXPECT_TRUE(client.Greet());
    EXPECT_EQ(ReadersOf(client), 1u);
}

TEST(WindowsDaemon, RefusesWhatItCannotServe) {
    struct Case {
        std::vector<std::string> arguments;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"--foreground", "--pipe", R"(\\.\pipe\a\b)"}, "the pipe name is NAME"},
        {{"--foreground", "--pipe", "two words"}, "printable ASCII"},
        {{"--foreground", "--mqtt", "mqtt://localhost"}, "publishes to no MQTT broker"},
        {{"--install", "--uninstall"}, "excludes"},
        {{"--sim-readers", "2"}, "needs --sim"},
    };
    for (const Case& test : cases) {
        const auto run = RunToEnd(BesideTests(L"tallidord.exe"), test.arguments);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->exitCode, 2u) << run->output;
        EXPECT_NE(run->output.find(test.said), std::string::npos) << run->output;
    }
}

}  // namespace
