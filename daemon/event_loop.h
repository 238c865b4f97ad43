// The clients' event loop on Linux: one epoll set for the listening socket,
// every client and (in the daemon) a signalfd for SIGTERM and SIGINT. A
// client is checked when it connects, before any of its bytes is read
// (access, then the limits). What its bytes mean is the ClientHandler's
// business (client_channel.h).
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
#include "client_channel.h"
#include "diagnostics.h"

namespace tallidord {

// Blocks SIGTERM and SIGINT for the process, so that they wait for the
// loop's signalfd: called first, before the socket is made and before any
// thread starts.
void BlockStopSignals();

class EventLoop final : public ServingLoop {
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
    // Adds a descriptor of the daemon's own (an eventfd, a timerfd) to the set.
    void Watch(int fd, std::function<void()> readable) override;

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
    std::vector<std::function<void()>> watched_;  // Watch's, by tag - kFirstWatchedTag
};

}  // namespace tallidord
