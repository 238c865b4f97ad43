// The clients' event loop on Windows: one I/O completion port for every
// instance of the named pipe, overlapped reads, writes and connects, and
// the daemon's own wake-ups (events and waitable timers, each turned into a
// completion by a registered wait). No thread per client.
//
// A client is checked before the handler sees it or any of its bytes: the
// total of connected instances when it connects, and once its first bytes
// are read (Windows lets a server impersonate its client only then) its
// account, from its token, against the bound per user. Then it is held
// with a bounded input buffer and a bounded output queue, as on Linux.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "client_channel.h"
#include "diagnostics.h"
#include "pipe_security.h"

namespace tallidord {

class PipeEventLoop final : public ServingLoop {
  public:
    // Makes the pipe's first instance with FILE_FLAG_FIRST_PIPE_INSTANCE: a
    // StartError naming the pipe when it exists already (another daemon, or a
    // program that took the name first).
    PipeEventLoop(const std::string& pipeName, ClientHandler& handler);
    ~PipeEventLoop() override;  // closes every client
    PipeEventLoop(const PipeEventLoop&) = delete;
    PipeEventLoop& operator=(const PipeEventLoop&) = delete;

    // Waits without a time-out until RequestStop.
    void Run();
    // From any thread (the console's control handler, the service's): ends Run.
    void RequestStop();
    // Closes every client (their handler told), as the daemon's end does.
    void CloseAll(const char* reason);
    void Watch(LoopWaitable waitable, std::function<void()> ready) override;

    bool Send(ClientId client, std::span<const uint8_t> bytes) override;
    size_t Queued(ClientId client) const override;
    void CloseWhenSent(ClientId client, const char* reason) override;
    void Close(ClientId client, const char* reason) override;

  private:
    enum class IoKind { Connect, Read, Write };
    // One overlapped operation; kept until its completion comes, even after
    // its client went (the system writes into it until then).
    struct Operation {
        OVERLAPPED overlapped{};
        IoKind kind = IoKind::Read;
        ClientId client = 0;
        HANDLE pipe = INVALID_HANDLE_VALUE;  // Connect: the instance waiting for a client
        std::vector<uint8_t> buffer;
    };
    struct Client {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        ClientInfo info{};
        bool identified = false;  // its account read and the handler told
        bool reading = false;
        bool writing = false;
        bool closing = false;
        const char* closeWhenSent = nullptr;
        std::vector<uint8_t> input;   // at most kInputBufferBytes
        std::vector<uint8_t> output;  // queued behind the write in flight
        size_t inFlight = 0;          // bytes of the write in flight
    };
    struct WatchEntry {
        HANDLE iocp;
        ULONG_PTR key;
        HANDLE wait = nullptr;
        std::function<void()> ready;
    };

    static void CALLBACK Signalled(void* context, BOOLEAN timedOut);
    HANDLE MakeInstance(bool first);
    void Listen();
    void Connected(HANDLE pipe);
    void Completed(Operation& operation, DWORD bytes, DWORD error);
    bool Identify(Client& client);
    void Receive(Client& client, std::span<uint8_t> received);
    void StartRead(Client& client);
    void Flush(Client& client);
    void WriteDone(Client& client, DWORD bytes);
    Operation& Start(IoKind kind, ClientId client, HANDLE pipe);
    void Finish(Operation& operation);
    void Drop(ClientId id, const char* reason, Level level);
    void RemoveClosed();
    uint32_t UserNumber(const std::string& account);

    std::string pipeName_;
    std::wstring widePipeName_;
    ClientHandler& handler_;
    PipeSecurity security_;
    HANDLE iocp_;
    std::string ownAccount_;
    ClientId nextId_ = 1;
    std::atomic<bool> stopping_{false};
    bool listening_ = false;  // an instance waits for a client
    std::unordered_map<ClientId, Client> clients_;
    size_t admitted_ = 0;  // identified clients, those the handler knows
    std::unordered_map<uint32_t, size_t> clientsOfUser_;
    std::map<std::string, uint32_t> userNumbers_;
    uint32_t nextUserNumber_ = 1000;
    std::unordered_map<Operation*, std::unique_ptr<Operation>> outstanding_;
    std::vector<ClientId> closed_;
    std::vector<std::unique_ptr<WatchEntry>> watched_;
};

}  // namespace tallidord
