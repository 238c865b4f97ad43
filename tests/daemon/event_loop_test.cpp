// The output queue's bound, which no client can reach from outside yet: the
// loop run in the test's process, step by step, with a handler that sends.
#include "event_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client_limits.h"
#include "daemon_process.h"

namespace {

using tallidord::ClientId;
using tallidord::ClientInfo;

struct RecordingHandler final : tallidord::ClientHandler {
    void OnConnected(const ClientInfo& client) override { connected.push_back(client.id); }
    size_t OnBytes(ClientId, std::span<const uint8_t> pending) override { return pending.size(); }
    void OnClosed(ClientId client) override { closed.push_back(client); }
    std::vector<ClientId> connected;
    std::vector<ClientId> closed;
};

TEST(DaemonEventLoop, AClientThatDoesNotReadIsDroppedAtItsQueuesBoundAndAnotherStillGetsItsBytes) {
    daemon_test::TempFolder folder;
    const std::string path = folder.path + "/loop.sock";
    const int listening = daemon_test::ListenAt(path);
    RecordingHandler handler;
    tallidord::EventLoop loop(listening, {::geteuid(), 0, {}}, handler);
    const int stuck = daemon_test::Connect(path);
    const int reading = daemon_test::Connect(path);
    while (handler.connected.size() < 2) ASSERT_TRUE(loop.RunOnce(30000));

    // The kernel's socket buffer takes some; the queue the rest, up to its bound.
    const std::vector<uint8_t> chunk(4096, 0x55);
    size_t sent = 0;
    const size_t most = 64 * 1024 * 1024;  // far beyond any socket buffer and the bound
    while (sent < most && loop.Send(handler.connected[0], chunk)) sent += chunk.size();
    EXPECT_LT(sent, most) << "the queue grew without bound";
    EXPECT_GE(sent, tallidord::kOutputQueueBytes - chunk.size());
    EXPECT_FALSE(loop.Send(handler.connected[0], chunk)) << "a dropped client still takes bytes";

    const uint8_t hello[] = {1, 2, 3};
    EXPECT_TRUE(loop.Send(handler.connected[1], hello));
    uint8_t got[3] = {};
    EXPECT_EQ(::recv(reading, got, sizeof got, 0), 3);
    EXPECT_EQ(got[2], 3);
    EXPECT_TRUE(daemon_test::ClosedByPeer(stuck) || ::recv(stuck, got, 1, MSG_DONTWAIT) > 0);
    loop.RunOnce(0);
    EXPECT_EQ(handler.closed, std::vector<ClientId>{handler.connected[0]});
    EXPECT_EQ(loop.ClientCount(), 1u);
    ::close(stuck);
    ::close(reading);
    ::close(listening);
}

}  // namespace
