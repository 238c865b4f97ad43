// Who gets in, through the daemon's process: clients of other uids and groups
// (child processes that drop to them) are admitted or refused before any of
// their bytes is read, and the bounds on clients hold without disturbing the
// others.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "client_limits.h"
#include "daemon_process.h"
#include "wire_client.h"

namespace {

using daemon_test::ClosedByPeer;
using daemon_test::ConnectAs;
using daemon_test::DaemonProcess;
using daemon_test::StillOpen;
using daemon_test::TempFolder;

// The table below repeats this number as text, "60101", for --allow-user; the two must change
// together.
constexpr uid_t kStranger = 60101;
constexpr gid_t kStrangersGroup = 60101;

// Looked up by name, since the number can differ between systems; 46 is used where the group does
// not exist.
gid_t Plugdev() {
    const group* plugdev = ::getgrnam("plugdev");
    return plugdev != nullptr ? plugdev->gr_gid : 46;
}

// A daemon whose socket file lets anyone connect, so that the daemon's own
// check is the one the test meets.
struct OpenDaemon {
    // Members are initialised in the order they are declared: the folder, then the path inside it,
    // then the daemon started on that path. The chmod needs the socket file, so it comes after the
    // daemon's start.
    explicit OpenDaemon(std::vector<std::string> extra = {})
        : path(folder.path + "/d.sock"), daemon(Start(path, std::move(extra))) {
        ::chmod(path.c_str(), 0666);
    }
    static DaemonProcess Start(const std::string& path, std::vector<std::string> extra) {
        std::vector<std::string> arguments{"--socket", path};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return DaemonProcess({.arguments = arguments});
    }
    // Destroyed in reverse order, so the daemon goes before the folder that holds its socket.
    TempFolder folder;
    std::string path;
    DaemonProcess daemon;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper and the test would run on.
#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root (run as root in CI)"

TEST(DaemonAdmission, AdmitsOrRefusesEachKindOfClientAsItConnects) {
    REQUIRE_ROOT();
    struct Case {
        const char* who;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        std::vector<std::string> options;
        bool admitted;
    };
    const Case cases[] = {
        {"root", 0, 0, {}, {}, true},
        {"a member by its primary group", kStranger, Plugdev(), {}, {}, true},
        {"a member by a supplementary group", kStranger, kStrangersGroup, {Plugdev()}, {}, true},
        {"a non-member", kStranger, kStrangersGroup, {kStrangersGroup + 1}, {}, false},
        {"a non-member named by --allow-user", kStranger, kStrangersGroup, {}, {"--allow-user", "60101"}, true},
        {"a member of plugdev when the access group is another", kStranger, Plugdev(), {}, {"--group", "root"}, false},
    };
    for (const Case& c : cases) {
        // A new daemon for each case, as the options differ; its output also starts empty, so no
        // line of an earlier case can match.
        OpenDaemon open(c.options);
        const std::vector<int> client = ConnectAs(open.path, c.uid, c.gid, c.groups, 1);
        ASSERT_EQ(client.size(), 1u) << c.who;
        if (c.admitted) {
            // The line is awaited before the connection is looked at: a connection the daemon has
            // not yet decided on would also look open.
            EXPECT_TRUE(open.daemon.WaitForOutput("admitted: uid " + std::to_string(c.uid))) << c.who;
            EXPECT_TRUE(StillOpen(client[0])) << c.who;
        } else {
            EXPECT_TRUE(ClosedByPeer(client[0])) << c.who;
            EXPECT_TRUE(open.daemon.WaitForOutput("refused a client of uid " + std::to_string(c.uid))) << c.who;
        }
        ::close(client[0]);
        EXPECT_EQ(open.daemon.Stop(SIGTERM), 0) << c.who;
        // Checked once the daemon has stopped and can write no more, so an "admitted" line cannot
        // turn up late for a refused client.
        EXPECT_EQ(open.daemon.Output().find("admitted: uid " + std::to_string(c.uid)) != std::string::npos, c.admitted)
            << c.who;
    }
}

TEST(DaemonAdmission, ARefusedClientIsClosedWithoutItsBytesBeingRead) {
    REQUIRE_ROOT();
    OpenDaemon open;
    // The daemon may close the connection before the bytes are sent. MSG_NOSIGNAL keeps that from
    // ending the test with SIGPIPE, and the result of the send does not matter.
    const std::vector<int> client = ConnectAs(open.path, kStranger, kStrangersGroup, {}, 1);
    ASSERT_EQ(client.size(), 1u);
    ::send(client[0], "\x1b]0;owned\x07", 10, MSG_NOSIGNAL);
    EXPECT_TRUE(ClosedByPeer(client[0]));
    ::close(client[0]);
    EXPECT_EQ(open.daemon.Stop(SIGTERM), 0);
    EXPECT_EQ(open.daemon.Output().find("owned"), std::string::npos) << "a client's bytes reached a line";
}

TEST(DaemonLimits, TheThirtyThirdClientOfAUserIsRefusedAndTheOthersGoOn) {
    TempFolder folder;
    const std::string path = folder.path + "/d.sock";
    DaemonProcess daemon({.arguments = {"--socket", path}});
    std::vector<int> clients;
    for (size_t i = 0; i < tallidord::kMaxClientsPerUid; ++i) clients.push_back(daemon_test::Connect(path));
    // All places must be taken before the next client connects, so that it is surely the one over
    // the bound.
    ASSERT_TRUE(daemon.WaitForOutputCount("admitted", tallidord::kMaxClientsPerUid));
    const int over = daemon_test::Connect(path);
    EXPECT_TRUE(ClosedByPeer(over));
    EXPECT_TRUE(daemon.WaitForOutput("the most clients per user already"));
    for (const int client : clients) EXPECT_TRUE(StillOpen(client));

    // One goes: its place is free for the next.
    ::close(clients.back());
    clients.pop_back();
    // Waits until the daemon has noticed the closed connection; a client connecting earlier could
    // still be counted as one too many.
    ASSERT_TRUE(daemon.WaitForOutput("closed: it disconnected"));
    clients.push_back(daemon_test::Connect(path));
    // Lines are counted over the daemon's whole run, so the replacement makes one more than the
    // bound although no more clients than before are connected.
    EXPECT_TRUE(daemon.WaitForOutputCount("admitted", tallidord::kMaxClientsPerUid + 1));
    EXPECT_TRUE(StillOpen(clients.back()));
    for (const int client : clients) ::close(client);
    ::close(over);
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

TEST(DaemonLimits, TheClientOverTheDaemonsBoundIsRefusedWhateverItsUser) {
    REQUIRE_ROOT();
    OpenDaemon open;
    std::vector<int> clients;
    // With 256 clients in all and 32 per user this makes 8 users, uids 60101 to 60108, each filled
    // exactly to its own bound.
    const size_t users = tallidord::kMaxClients / tallidord::kMaxClientsPerUid;
    for (size_t user = 0; user < users; ++user) {
        const auto some =
            ConnectAs(open.path, kStranger + static_cast<uid_t>(user), Plugdev(), {}, tallidord::kMaxClientsPerUid);
        clients.insert(clients.end(), some.begin(), some.end());
    }
    // Also fails if the daemon's bound stops being a multiple of the user's, as the division above
    // would then leave places free.
    ASSERT_EQ(clients.size(), tallidord::kMaxClients);
    ASSERT_TRUE(open.daemon.WaitForOutputCount("admitted", tallidord::kMaxClients));
    // Since this user has no other client, only the daemon's bound can be the reason for the
    // refusal.
    const int over = daemon_test::Connect(open.path);  // root, with no client yet
    EXPECT_TRUE(ClosedByPeer(over));
    EXPECT_TRUE(open.daemon.WaitForOutput("the daemon serves its most clients already"));
    for (const int client : clients) EXPECT_TRUE(StillOpen(client));
    for (const int client : clients) ::close(client);
    ::close(over);
    EXPECT_EQ(open.daemon.Stop(SIGTERM), 0);
}

// The protocol takes every byte as it comes (a frame's reader holds at most
// one frame), so a flood is refused as soon as it is not a frame.
TEST(DaemonLimits, AClientThatFloodsItsInputIsDroppedAndTheOthersGoOn) {
    TempFolder folder;
    const std::string path = folder.path + "/d.sock";
    DaemonProcess daemon({.arguments = {"--socket", path}});
    // The quiet client sends nothing and serves as the control: it must still be connected after
    // the other is dropped.
    const int quiet = daemon_test::Connect(path);
    const int flooding = daemon_test::Connect(path);
    ASSERT_TRUE(daemon.WaitForOutputCount("admitted", 2));
    const std::vector<char> bytes(tallidord::kInputBufferBytes, 'x');
    // The whole buffer has to go out, or the test would not have sent the amount it means to.
    ASSERT_EQ(::send(flooding, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(ClosedByPeer(flooding));
    EXPECT_TRUE(daemon.WaitForOutput("it sent bytes that are not a frame"));
    EXPECT_TRUE(StillOpen(quiet));
    ::close(quiet);
    ::close(flooding);
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

TEST(DaemonAdmission, StatusShowsAUserOnlyTheirOwnClientsAndRootEveryClient) {
    REQUIRE_ROOT();
    OpenDaemon open;
    using td::wire::MessageType;
    using td::wire::PlainRequest;
    using td::wire::StatusReply;
    daemon_test::WireClient root(open.path);
    // Held by pointer, so each client stays where it is while the vector grows; the cases below
    // keep references to them.
    std::vector<std::unique_ptr<daemon_test::WireClient>> strangers;
    for (const uid_t uid : {kStranger, kStranger + 1}) {
        strangers.push_back(
            std::make_unique<daemon_test::WireClient>(ConnectAs(open.path, uid, Plugdev(), {}, 1).at(0)));
        // Greeted before status is asked for, as are the others, so all three clients are
        // connected when the first request is made.
        ASSERT_TRUE(strangers.back()->Greet());
    }
    ASSERT_TRUE(root.Greet());
    struct Case {
        daemon_test::WireClient& asker;
        std::vector<uint32_t> uidsShown;
    };
    // The expected uids are in ascending order, because the reply's are sorted before they are
    // compared.
    const Case cases[] = {{root, {0, kStranger, kStranger + 1}}, {*strangers[0], {kStranger}}};
    for (const Case& one : cases) {
        const auto status = one.asker.Call(PlainRequest{MessageType::Status});
        ASSERT_TRUE(status);
        const auto& reply = std::get<StatusReply>(*status);
        // The total is the same for everyone: a stranger learns that there are 3 clients but sees
        // only the entry of its own uid.
        EXPECT_EQ(reply.clientsInAll, 3u) << "every client is counted";
        std::vector<uint32_t> shown;
        for (const auto& client : reply.clients) shown.push_back(client.uid);
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, one.uidsShown);
    }
}

}  // namespace

TEST(DaemonLimits, ConnectionsOverItsDescriptorLimitAreClosedAndAClientIsServedOnceOnesAreFree) {
    // Fewer descriptors than connections: those the daemon cannot hold must
    // be closed (not left waiting, the listening socket ready for ever).
    TempFolder folder;
    const std::string path = folder.path + "/d.sock";
    DaemonProcess daemon({.arguments = {"--socket", path}, .openFilesLimit = 32});
    // At 30 the bound of 32 per user cannot be what refuses a client. The daemon's 32 descriptors
    // must also cover its own files and the listening socket, so some connections do not fit.
    constexpr size_t kConnections = 30;  // under the per-user bound, over what 32 descriptors hold
    std::vector<std::unique_ptr<daemon_test::WireClient>> clients;
    // All are opened before the first greeting and kept open, so that they compete for descriptors
    // at the same time.
    for (size_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<daemon_test::WireClient>(path));
    std::vector<std::unique_ptr<daemon_test::WireClient>> admitted;
    size_t refused = 0;
    for (auto& client : clients) {
        if (client->Greet()) {
            // Moving the pointer keeps the connection open, so an admitted client goes on holding
            // its descriptor while the rest are tried.
            admitted.push_back(std::move(client));
        } else {
            ASSERT_TRUE(ClosedByPeer(client->fd())) << "a connection over the limit is left waiting";
            ++refused;
        }
    }
    ASSERT_FALSE(admitted.empty());
    ASSERT_GT(refused, 0u) << "every connection fitted: the limit is not reached";
    EXPECT_TRUE(daemon.WaitForOutput("no descriptor left")) << daemon.Output();
    const auto list = admitted.front()->Call(td::wire::PlainRequest{td::wire::MessageType::Enumerate});
    ASSERT_TRUE(list) << "an admitted client is not served";

    // Taken before resize(1), which destroys all admitted clients but the first and so closes
    // their connections.
    const size_t gone = admitted.size() - 1;
    admitted.resize(1);
    // The daemon must have seen these connections end, and so have their descriptors back, before
    // the late client tries.
    ASSERT_TRUE(daemon.WaitForOutputCount("disconnected", gone));
    daemon_test::WireClient late(path);
    ASSERT_TRUE(late.Greet()) << daemon.Output();
    EXPECT_TRUE(late.Call(td::wire::PlainRequest{td::wire::MessageType::Enumerate}));
}
