// The tool's own small client of the reader daemon (Linux): one blocking
// connection, the handshake, then one request at a time and its reply, each
// wait bounded. The library's client is separate; this one serves the
// `daemon` commands and the probe that tells which mode the library would
// take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/daemon_wire.h"

namespace tdusb {

// A person waits for these commands, so the tool gives a slow daemon longer
// than the library does (wire::kHandshakeTimeoutMs, and one second of
// silence), while the probe keeps to the library's bound.
inline constexpr int kCommandWaitMs = 5000;
inline constexpr int kProbeWaitMs = static_cast<int>(td::wire::kHandshakeTimeoutMs);

// The socket the library would use: TALLIDOR_USB_SOCKET when it holds an
// absolute path that fits a socket address, else the default path.
std::string SocketFromEnvironment();
// `given` (--socket) when not empty, else SocketFromEnvironment().
std::string ChosenSocket(const std::string& given);

// How an attempt to reach the daemon ended.
enum class DaemonReach : uint8_t {
    Welcomed,     // the Welcome came (of any major version)
    Absent,       // no socket file, or nobody listens on it
    NoAccess,     // the socket file's mode keeps this user out
    Refused,      // the daemon closed the connection without a Welcome: it does not admit this user
    Silent,       // no Welcome within the bound, or no room in the daemon's queue of connections
    NotDaemon,    // the peer's bytes are not the daemon's protocol
    SystemError,  // another failure of the system calls
};

class DaemonConnection {
  public:
    // Connects and greets; reach() tells how it went, welcome() is valid
    // once Welcomed.
    DaemonConnection(const std::string& socketPath, int waitMs);
    ~DaemonConnection();
    DaemonConnection(const DaemonConnection&) = delete;
    DaemonConnection& operator=(const DaemonConnection&) = delete;

    DaemonReach reach() const { return reach_; }
    const td::wire::Welcome& welcome() const { return welcome_; }
    // What went wrong, for the message: the system's error text, or the
    // frame's fault.
    const std::string& detail() const { return detail_; }

    // Sends `request` and returns its reply, passing over the daemon's
    // Working and Monitor frames and its events. Throws a ToolError when the
    // connection fails, the daemon stays silent for the bound, or what comes
    // is not a message.
    td::wire::DaemonMessage Call(const td::wire::Request& request);

  private:
    bool Send(const td::wire::Request& request, uint32_t requestId);
    // The next frame, waiting at most the bound; false at the end of the
    // stream, on a bad frame (detail_ says which) or after the bound
    // (timedOut_).
    bool NextFrame(td::wire::Frame& frame);

    std::string socketPath_;
    int waitMs_;
    int fd_ = -1;
    DaemonReach reach_ = DaemonReach::SystemError;
    td::wire::Welcome welcome_;
    std::string detail_;
    bool timedOut_ = false;
    uint32_t nextRequestId_ = 1;
    td::wire::FrameReader reader_{td::wire::kMaxReplyLength};
    std::vector<uint8_t> pending_;  // received, not yet given to reader_
};

// Connects to the daemon for a command: throws a ToolError that says what
// is wrong (and what to do) unless the daemon welcomed the tool in this
// major version.
void RequireWelcome(const DaemonConnection& connection, const std::string& socketPath);

}  // namespace tdusb
