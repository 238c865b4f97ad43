// What the protocol's part of the daemon needs of a transport, whichever it
// is (the Unix socket's epoll loop, the named pipe's completion port): the
// clients as they come and go, a channel back to them, and the loop's own
// wake-ups. A loop checks a client when it connects, before any of its bytes
// is read, and holds it with a bounded input buffer and a bounded output
// queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace tallidord {

using ClientId = uint64_t;  // never used twice in one run

struct ClientInfo {
    ClientId id;
    uint32_t pid;
    // The client's user: its uid on Linux; on Windows the daemon's number for
    // the account of its token, 0 for the daemon's own account. A client of
    // user 0 sees every client in Status, as root does.
    uint32_t uid;
};

// The channel back to the clients, offered to the handler.
class ClientChannel {
  public:
    virtual ~ClientChannel() = default;
    // Queues `bytes` for the client; false when it is not (or no longer)
    // connected. A client whose output queue would overflow is dropped.
    virtual bool Send(ClientId client, std::span<const uint8_t> bytes) = 0;
    // From any thread (a reader's worker, whose reply then needs no trip
    // through the loop's thread): sends `bytes` at once when the client is
    // connected and nothing queued for it waits to go first; true once they
    // are the channel's. False with nothing sent otherwise: the caller then
    // hands them to Send on the loop's thread, and keeps its own later
    // frames for the client behind them. A channel may always decline.
    virtual bool SendAtOnce(ClientId /*client*/, std::span<const uint8_t> /*bytes*/) { return false; }
    // Bytes queued for the client and not sent yet (0 for one not connected).
    virtual size_t Queued(ClientId client) const = 0;
    // Drops the client once what is queued for it has gone out (a refusal's
    // last word); it reads nothing more meanwhile.
    virtual void CloseWhenSent(ClientId client, const char* reason) = 0;
    // Drops the client, its queued output with it; `reason`, a fixed text of
    // the daemon's, goes in the diagnostic line.
    virtual void Close(ClientId client, const char* reason) = 0;
};

// What the clients' bytes mean: the protocol's part. Called on the loop's
// thread; it may call the channel, for any client, from inside.
class ClientHandler {
  public:
    virtual ~ClientHandler() = default;
    virtual void OnConnected(const ClientInfo& client) = 0;
    // The bytes received and not taken yet, oldest first; returns how many
    // of them it takes (a whole message or none). While the buffer is full
    // and nothing is taken the client is dropped.
    virtual size_t OnBytes(ClientId client, std::span<const uint8_t> pending) = 0;
    // After the client went or was dropped; its id is not used again.
    virtual void OnClosed(ClientId client) = 0;
};

// What a loop can wait on besides its clients: a descriptor (an eventfd, a
// timerfd) on Linux, a handle (an event, a waitable timer) on Windows.
#ifdef _WIN32
using LoopWaitable = void*;
#else
using LoopWaitable = int;
#endif

// A loop that serves the clients, as the handler joins it.
class ServingLoop : public ClientChannel {
  public:
    // `ready` runs on the loop's thread whenever `waitable` is signalled
    // (readable). The waitable stays the caller's, open for as long as the
    // loop is.
    virtual void Watch(LoopWaitable waitable, std::function<void()> ready) = 0;
};

}  // namespace tallidord
