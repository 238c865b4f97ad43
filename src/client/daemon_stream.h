// The operating system's part of a connection to the daemon: where the
// daemon is looked for, connecting with the check of who is at the other end,
// and the byte stream itself. One implementation per system: the Unix socket
// (unix_socket_stream.cpp) and the named pipe (named_pipe_stream.cpp);
// daemon_link runs the protocol over either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace td::client {

// Where the daemon is looked for: the socket's path (TALLIDOR_USB_SOCKET or
// the default path), or on Windows the pipe's name (TALLIDOR_USB_PIPE or the
// default pipe). Only at the default is the peer's identity checked: one
// named in the environment is the user's own choice.
struct DaemonAddress {
    std::string socketPath;
    bool isDefault = true;
};
DaemonAddress AddressFromEnvironment();
// What the address names, for the diagnostics: "socket" or "pipe".
extern const char* const kAddressKind;

// How a connection attempt ended.
enum class ConnectOutcome : uint8_t {
    Connected,     // the Welcome came, of this major version
    Absent,        // no socket file, or nobody listens on it (a stale file); no pipe of that name
    Refused,       // the socket cannot be used (its mode), or the daemon closed without a Welcome
    Unresponsive,  // accepted, but no Welcome within wire::kHandshakeTimeoutMs
    OtherVersion,  // the Welcome is of another major version
    Impostor,      // at the default, a peer that is not the daemon: on Linux neither root nor the
                   // daemon's user, or a socket file not owned by one of them; on Windows not the
                   // process of the running tallidord service
};
const char* ConnectOutcomeText(ConnectOutcome outcome);

using StreamClock = std::chrono::steady_clock;

class DaemonStream {
  public:
    enum class ReadStatus : uint8_t {
        Data,    // bytes came
        Closed,  // the daemon's end is closed
        Woken,   // Wake was called
        TimedOut,
        Failed,
    };

    DaemonStream() = default;
    DaemonStream(const DaemonStream&) = delete;
    DaemonStream& operator=(const DaemonStream&) = delete;
    virtual ~DaemonStream() = default;  // closes what it holds

    // Connects and, at the default address, checks the peer before anything
    // is sent: Connected, Absent, Refused, Unresponsive or Impostor.
    virtual ConnectOutcome Connect(const DaemonAddress& address, StreamClock::time_point deadline) = 0;
    // The whole of `bytes`, by `deadline`.
    virtual bool WriteAll(std::span<const uint8_t> bytes, StreamClock::time_point deadline) = 0;
    // Waits for bytes until `deadline` (time_point::max(): no limit) or a
    // Wake; `got` is set with Data. A Wake holds until a Read returns Woken.
    // One thread reads at a time, while another may write.
    virtual ReadStatus Read(std::span<uint8_t> buffer, size_t& got, StreamClock::time_point deadline) = 0;
    // Makes the Read under way, or the next one, return Woken. Any thread.
    virtual void Wake() = 0;
    // Tells the daemon at once that the connection ends, where the system
    // can do that while another thread reads; the stream is then read only
    // to its end.
    virtual void Shutdown() = 0;
    // Whether the daemon's end is still open, without reading; for a stream
    // that nobody reads at the time.
    virtual bool PeerOpen() = 0;
    // In a child of fork: closes this process's copies of what the stream
    // holds, without writing to it or shutting it down (the parent's go on).
    virtual void Forget() = 0;
};

std::unique_ptr<DaemonStream> NewDaemonStream();

}  // namespace td::client
