// The clients' event loop: one epoll set for the listening socket, every
// client and (in the daemon) a signalfd for SIGTERM and SIGINT. A client is
// checked when it connects, before any of its bytes is read (access, then
// the limits), and then held with a bounded input buffer and a bounded
// output queue. What its bytes mean is the ClientHandler's business.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "access_policy.h"
#include "diagnostics.h"

namespace tallidord {

using ClientId = uint64_t;  // never used twice in one run

struct ClientInfo {
    ClientId id;
    pid_t pid;
    uid_t uid;
    Admission admission;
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

// Blocks SIGTERM and SIGINT for the process, so that they wait for the
// loop's signalfd: called first, before the socket is made and before any
// thread starts.
void BlockStopSignals();

class EventLoop final : public ClientChannel {
  public:
    // `listeningFd` stays the caller's.
    EventLoop(int listeningFd, AccessPolicy policy, ClientHandler& handler);
    ~EventLoop() override;  // closes every client
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Takes SIGTERM and SIGINT through the loop (blocking them, if that was
    // not done): either ends Run.
    void TakeStopSignals();
    // Waits without a time-out (a loop at rest costs nothing) until a stop
    // signal comes.
    void Run();
    // One wait of at most `timeoutMs` (-1: none) and the events it brought;
    // false once a stop signal came.
    bool RunOnce(int timeoutMs);
    // Closes every client (their handler told), as the daemon's end does.
    void CloseAll(const char* reason);
    // Adds a descriptor of the daemon's own (an eventfd, a timerfd) to the
    // set: `readable` runs on the loop's thread whenever it can be read.
    // The descriptor stays the caller's, open for as long as the loop is.
    void WatchDescriptor(int fd, std::function<void()> readable);

    bool Send(ClientId client, std::span<const uint8_t> bytes) override;
    bool SendAtOnce(ClientId client, std::span<const uint8_t> bytes) override;
    size_t Queued(ClientId client) const override;
    void CloseWhenSent(ClientId client, const char* reason) override;
    void Close(ClientId client, const char* reason) override;

    size_t ClientCount() const { return clients_.size(); }

  private:
    // A client's socket and output, which the loop's thread and SendAtOnce's
    // callers share: under `mutex`. The loop alone closes the socket and
    // drops the client; a SendAtOnce that leaves bytes queued turns EPOLLOUT
    // on, and the loop sends the rest.
    struct Outlet {
        std::mutex mutex;
        ClientId id = 0;
        int fd = -1;                  // -1 once the client is closed
        std::vector<uint8_t> output;  // from outputStart; at most kOutputQueueBytes unsent
        size_t outputStart = 0;
        bool writable = false;      // waiting for EPOLLOUT
        bool lastWordSent = false;  // CloseWhenSent was asked: SendAtOnce declines
        bool watchFailed = false;   // EPOLLOUT could not be turned on: the client is shut down
    };
    struct Client {
        int fd;
        ClientInfo info;
        std::shared_ptr<Outlet> outlet;
        std::vector<uint8_t> input;  // at most kInputBufferBytes
        bool closing = false;
        const char* closeWhenSent = nullptr;  // the reason, once CloseWhenSent was asked
    };
    // Sent: nothing left queued; Waiting: the rest waits for EPOLLOUT.
    enum class FlushOutcome { Sent, Waiting, Failed, Unwatchable };

    void Accept();
    void RefuseForWantOfDescriptors(int error);
    void ResumeListening();
    void Admit(int fd);
    void Receive(Client& client);
    void Flush(Client& client);
    FlushOutcome FlushLocked(Outlet& outlet) const;
    // Whether the client is still served after a flush.
    bool AfterFlush(Client& client, FlushOutcome outcome);
    bool WatchOutput(Outlet& outlet, bool on) const;
    void Drop(ClientId id, const char* reason, Level level);
    void Remove(ClientId id);
    void RemoveClosed();

    int epollFd_;
    int listeningFd_;
    int signalFd_ = -1;
    AccessPolicy policy_;
    ClientHandler& handler_;
    ClientId nextId_;
    bool stopping_ = false;
    int spareFd_;                  // given up to take and close a connection when no descriptor is left
    bool listenerPaused_ = false;  // out of the set while neither a descriptor nor the spare is left
    std::unordered_map<ClientId, Client> clients_;
    mutable std::mutex outletsMutex_;  // outlets_, for SendAtOnce's callers; taken before no other lock
    std::unordered_map<ClientId, std::shared_ptr<Outlet>> outlets_;
    std::unordered_map<uid_t, size_t> clientsOfUid_;
    std::vector<ClientId> closed_;                // closed during an event, removed after it
    std::vector<std::function<void()>> watched_;  // WatchDescriptor's, by tag - kFirstWatchedTag
};

}  // namespace tallidord
