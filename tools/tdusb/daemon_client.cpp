/*
 * Talks to the reader daemon over a Unix stream socket, with a deadline on each send and each wait
 * for a frame. The constructor connects, sends the Hello and expects the Welcome; it reports a
 * failed attempt through reach() and detail(), so RequireWelcome must pass before Call is used.
 * Send and NextFrame return only true or false and leave the cause in shared state: a timeout sets
 * timedOut_, a bad frame fills detail_, and a closed connection does neither.
 */
#include "daemon_client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "safe_text.h"
#include "tool_error.h"

namespace tdusb {
namespace {

using namespace td::wire;
using Clock = std::chrono::steady_clock;

// The size must stay strictly below that of sun_path, which leaves room for the terminating NUL:
// with Linux's 108 bytes, a path of 107 characters fits and one of 108 does not. The constructor's
// memcpy relies on this bound.
bool FitsSocketAddress(const std::string& path) {
    return !path.empty() && path.front() == '/' && path.size() < sizeof(sockaddr_un::sun_path);
}

}  // namespace

std::string SocketFromEnvironment() {
    const char* given = std::getenv("TALLIDOR_USB_SOCKET");
    // A value that is relative, empty or too long is passed over for the default without a
    // message.
    if (given != nullptr && FitsSocketAddress(given)) return given;
    return kDefaultSocketPath;
}

std::string ChosenSocket(const std::string& given) {
    // A path given by the user is not checked here, so a bad one reaches the constructor and is
    // reported there instead of being replaced by the default.
    return given.empty() ? SocketFromEnvironment() : given;
}

DaemonConnection::DaemonConnection(const std::string& socketPath, int waitMs)
    : socketPath_(socketPath), waitMs_(waitMs) {
    if (!FitsSocketAddress(socketPath)) {
        // On this return and the next, reach_ keeps its initial SystemError and fd_ stays
        // negative, so RequireWelcome prints detail_ and the destructor closes nothing.
        detail_ = "the socket path must be absolute and shorter than the system's bound";
        return;
    }
    // Non-blocking, so that a daemon whose queue of connections is full
    // cannot hold the tool in connect() or send().
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        detail_ = std::strerror(errno);
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        detail_ = std::strerror(error);
        // EAGAIN from connect() on a non-blocking Unix socket means that the listener's queue is
        // full: somebody listens but does not take the connection, hence Silent and not Absent.
        reach_ = error == ENOENT || error == ECONNREFUSED ? DaemonReach::Absent
                 : error == EACCES || error == EPERM      ? DaemonReach::NoAccess
                 : error == EAGAIN                        ? DaemonReach::Silent
                                                          : DaemonReach::SystemError;
        return;
    }
    Frame frame;
    // A daemon that refuses this user closes the connection before it reads
    // a byte, so the Hello may already find it gone.
    if (!Send(Hello{kProtocolMajor, kProtocolMinor, 0, static_cast<uint32_t>(::getpid())}, 0) || !NextFrame(frame)) {
        // The order of the tests matters: a timeout leaves detail_ empty too, so it must be ruled
        // out before an empty detail_ can stand for a closed connection. Text in detail_ comes
        // from the frame reader, which got bytes it could not accept.
        reach_ = timedOut_ ? DaemonReach::Silent : detail_.empty() ? DaemonReach::Refused : DaemonReach::NotDaemon;
        return;
    }
    DaemonMessage message;
    const WireError error = DecodeDaemonMessage(frame, message);
    if (error != WireError::None || !std::holds_alternative<Welcome>(message)) {
        detail_ = error != WireError::None ? std::string(WireErrorName(error)) : "a frame other than the Welcome";
        reach_ = DaemonReach::NotDaemon;
        return;
    }
    welcome_ = std::get<Welcome>(message);
    reach_ = DaemonReach::Welcomed;
}

DaemonConnection::~DaemonConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool DaemonConnection::Send(const Request& request, uint32_t requestId) {
    const std::vector<uint8_t> bytes = EncodeRequest(requestId, request);
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs_);
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default end the tool.
        const ssize_t done = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (done > 0) {
            sent += static_cast<size_t>(done);
            continue;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done == 0 || errno != EAGAIN) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd writable{fd_, POLLOUT, 0};
        if (left <= 0 || ::poll(&writable, 1, static_cast<int>(left)) == 0) {
            timedOut_ = true;
            return false;
        }
    }
    // An encoding of no bytes skips the loop and counts as a failure, not as a request sent.
    return !bytes.empty();
}

bool DaemonConnection::NextFrame(Frame& frame) {
    // One deadline covers the whole frame, so a peer that trickles bytes cannot stretch the wait;
    // the next call starts a new one.
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs_);
    for (;;) {
        // The reader holds one frame at a time; bytes past it wait here.
        while (!pending_.empty()) {
            const auto step = reader_.Read(pending_, frame);
            // Dropped before the status is looked at, so that after a complete frame pending_
            // starts with the bytes of the next one. If one recv() brings two frames, the
            // following call serves the second without touching the socket.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(step.consumed));
            if (step.status == FrameReader::Status::Failed) {
                detail_ = WireErrorName(reader_.error());
                return false;
            }
            if (step.status == FrameReader::Status::FrameReady) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut_ = true;
            return false;
        }
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) continue;
        uint8_t chunk[4096];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;  // the end, or a reset: the daemon closed the connection
        // Overwrites nothing that is still needed, because the inner loop runs until pending_ is
        // empty.
        pending_.assign(chunk, chunk + got);
    }
}

DaemonMessage DaemonConnection::Call(const Request& request) {
    const uint32_t requestId = nextRequestId_++;
    if (!Send(request, requestId)) {
        const std::string path = tdcli::Escaped(socketPath_);
        FailReader(timedOut_ ? fmt::format("the daemon at {} did not take the request", path)
                             : fmt::format("the daemon at {} closed the connection", path));
    }
    // Each pass waits anew, so the bound is on silence and not on the whole call: with 5000 ms, a
    // Working frame after 4000 ms gives the daemon until 9000 ms.
    for (;;) {
        Frame frame;
        if (!NextFrame(frame)) {
            if (timedOut_) {
                FailReader(
                    fmt::format("the daemon at {} did not answer within {} ms", tdcli::Escaped(socketPath_), waitMs_));
            }
            if (!detail_.empty()) {
                FailReader(fmt::format("the daemon at {} sent bytes that are not a frame ({})",
                                       tdcli::Escaped(socketPath_), detail_));
            }
            FailReader(fmt::format("the daemon at {} closed the connection", tdcli::Escaped(socketPath_)));
        }
        if (frame.requestId != requestId) continue;  // the daemon's events: not asked for here
        DaemonMessage message;
        if (const WireError error = DecodeDaemonMessage(frame, message); error != WireError::None) {
            FailReader(fmt::format("the daemon at {} sent a reply that is not a message ({})",
                                   tdcli::Escaped(socketPath_), WireErrorName(error)));
        }
        // These carry the request's number but do not end it. Unsupported ends it with an error,
        // and other messages go to the caller as they are.
        if (std::holds_alternative<Working>(message) || std::holds_alternative<MonitorReport>(message)) continue;
        if (const auto* unknown = std::get_if<Unsupported>(&message)) {
            FailReader(
                fmt::format("the daemon at {} does not know this request (type 0x{:04X}): it is older than "
                            "this tool",
                            tdcli::Escaped(socketPath_), unknown->unknownType));
        }
        return message;
    }
}

void RequireWelcome(const DaemonConnection& connection, const std::string& socketPath) {
    const std::string path = tdcli::Escaped(socketPath);
    // The failing cases have no break: they rely on FailReader leaving by an exception.
    // SystemError alone leaves the switch for the general message at the end.
    switch (connection.reach()) {
        case DaemonReach::Welcomed: {
            const Welcome& welcome = connection.welcome();
            // Only the major version has to match; a different minor version is accepted.
            if (welcome.major == kProtocolMajor) return;
            FailReader(
                fmt::format("the daemon at {} ({}) speaks version {}.{} of the protocol, this tool {}.{}: use "
                            "a tdusb of the daemon's major version",
                            path, tdcli::Escaped(welcome.daemonVersion), welcome.major, welcome.minor, kProtocolMajor,
                            kProtocolMinor));
        }
        case DaemonReach::Absent:
            FailReader(
                fmt::format("no daemon serves on {} ({}): start tallidord (systemctl start tallidord.socket), "
                            "or name its socket with --socket or TALLIDOR_USB_SOCKET",
                            path, connection.detail()));
        case DaemonReach::NoAccess:
            FailReader(
                fmt::format("this user may not use the daemon's socket {} ({}): join the group plugdev, or "
                            "ask for tallidord --allow-user",
                            path, connection.detail()));
        case DaemonReach::Refused:
            FailReader(
                fmt::format("the daemon at {} refused this user: it admits root, its own user, the members of "
                            "its group (plugdev unless --group says otherwise) and the users named by "
                            "--allow-user",
                            path));
        case DaemonReach::Silent:
            FailReader(fmt::format("the daemon at {} did not answer within {} ms", path, kCommandWaitMs));
        case DaemonReach::NotDaemon:
            FailReader(fmt::format("what serves on {} is not the reader daemon ({})", path,
                                   tdcli::Escaped(connection.detail())));
        case DaemonReach::SystemError:
            break;
    }
    FailReader(fmt::format("cannot connect to the daemon at {}: {}", path, connection.detail()));
}

}  // namespace tdusb
