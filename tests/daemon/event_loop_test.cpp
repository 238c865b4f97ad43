// The output queue's bound, which no client can reach from outside yet, and
// the sends of other threads beside the loop's: the loop run in the test's
// process, step by step, with a handler that sends.
#include "event_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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

TEST(DaemonEventLoop, AnotherThreadsSendGoesAtOnceOrStandsBackBehindQueuedBytesAndNothingIsLostOrReordered) {
    daemon_test::TempFolder folder;
    const std::string path = folder.path + "/loop.sock";
    const int listening = daemon_test::ListenAt(path);
    RecordingHandler handler;
    tallidord::EventLoop loop(listening, {::geteuid(), 0, {}}, handler);
    const int peer = daemon_test::Connect(path);
    while (handler.connected.empty()) ASSERT_TRUE(loop.RunOnce(30000));
    const ClientId id = handler.connected[0];

    // A worker's chunks, each of its own byte; one declined goes through the
    // loop's Send before the worker sends the next, as the daemon's do.
    constexpr size_t kChunks = 160;
    constexpr size_t kChunkBytes = 4096;
    std::mutex mutex;
    std::condition_variable handed;
    std::optional<std::vector<uint8_t>> declined;
    size_t declines = 0;
    std::thread worker([&] {
        for (size_t i = 0; i < kChunks; ++i) {
            const std::vector<uint8_t> chunk(kChunkBytes, static_cast<uint8_t>(i));
            if (loop.SendAtOnce(id, chunk)) continue;
            std::unique_lock lock(mutex);
            ++declines;
            declined = chunk;
            handed.wait(lock, [&] { return !declined; });
        }
    });
    // The peer reads slowly, so that the socket fills and sends stop half way.
    std::vector<uint8_t> received;
    while (received.size() < kChunks * kChunkBytes) {
        ASSERT_TRUE(loop.RunOnce(10));
        {
            std::lock_guard lock(mutex);
            if (declined) {
                ASSERT_TRUE(loop.Send(id, *declined));
                declined.reset();
                handed.notify_one();
            }
        }
        uint8_t buffer[8192];
        const ssize_t got = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) received.insert(received.end(), buffer, buffer + got);
    }
    worker.join();
    EXPECT_GT(declines, 0u) << "the socket never filled: nothing was queued";
    for (size_t i = 0; i < kChunks; ++i) {
        ASSERT_EQ(received[i * kChunkBytes], static_cast<uint8_t>(i)) << "chunk " << i;
        ASSERT_EQ(received[(i + 1) * kChunkBytes - 1], static_cast<uint8_t>(i)) << "chunk " << i;
    }
    EXPECT_EQ(loop.Queued(id), 0u);

    loop.Close(id, "the test ends it");
    const uint8_t late[] = {1};
    EXPECT_FALSE(loop.SendAtOnce(id, late)) << "a closed client takes bytes";
    ::close(peer);
    ::close(listening);
}

}  // namespace
