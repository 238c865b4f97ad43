// The connection to the daemon on Linux: a Unix stream socket, and an
// eventfd that wakes its reader.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/daemon_credentials.h"
#include "client/daemon_stream.h"
#include "core/diagnostics.h"
#include "protocol/daemon_wire.h"

namespace td::client {
namespace {

// Carries a byte stream to the daemon over a Unix socket, with waits bounded by absolute deadlines
// that are turned into the time left before each wait. Connect comes first: it opens both
// descriptors and leaves the socket non-blocking, so that writing and reading wait in poll instead
// of in the transfer calls. Reading polls the socket and the eventfd together, which lets a
// wake-up end it without consuming stream data. The address found in the environment, or the
// default one, decides whether the peer is checked.
int MillisecondsUntil(StreamClock::time_point deadline) {
    if (deadline == StreamClock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - StreamClock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// False when the time runs out first (or poll fails).
bool WaitFor(int fd, short events, StreamClock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, MillisecondsUntil(deadline));
        // An error or hang-up counts as ready too; the caller's next send then reports it.
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// connect() on the blocking socket, bounded by SO_SNDTIMEO: a Unix socket
// whose backlog is full makes a non-blocking connect fail at once with
// EAGAIN, where a blocking one waits for room up to its send timeout.
ConnectOutcome ConnectWithin(int fd, const std::string& path, StreamClock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero: with the 108-byte sun_path of Linux, 107
    // characters fit and 108 are refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) return ConnectOutcome::Absent;
    std::memcpy(address.sun_path, path.data(), path.size());
    for (;;) {
        const int left = MillisecondsUntil(deadline);
        if (left == 0) return ConnectOutcome::Unresponsive;  // a zero send timeout would wait for ever
        // 2500 ms becomes 2 s and 500000 µs. The limit is set again on each pass, so an
        // interrupted connect gets only the time still left.
        const timeval limit{left / 1000, static_cast<suseconds_t>(left % 1000) * 1000};
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return ConnectOutcome::Refused;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return ConnectOutcome::Connected;
        }
        switch (errno) {
            case EINTR:
                continue;
            case ENOENT:
            case ENOTDIR:
            case ECONNREFUSED:
                return ConnectOutcome::Absent;
            case EAGAIN:
                return ConnectOutcome::Unresponsive;
            default:  // EACCES, EPERM and whatever else keeps the socket from being used
                return ConnectOutcome::Refused;
        }
    }
}

class UnixSocketStream final : public DaemonStream {
  public:
    ~UnixSocketStream() override {
        if (fd_ >= 0) close(fd_);
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    // After a failure the descriptors already opened stay in the members, to be closed by Forget
    // or the destructor.
    ConnectOutcome Connect(const DaemonAddress& address, StreamClock::time_point deadline) override {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return ConnectOutcome::Refused;
        const ConnectOutcome reached = ConnectWithin(fd_, address.socketPath, deadline);
        if (reached != ConnectOutcome::Connected) return reached;
        if (address.isDefault) {
            const PeerCheck check = CheckDaemonPeer(fd_, address.socketPath, DaemonUids());
            if (check != PeerCheck::Trusted) {
                Diagnose(DiagnosticLevel::Warnings, "%s is not the daemon's socket: %s; nothing was sent",
                         address.socketPath.c_str(), PeerCheckText(check));
                return ConnectOutcome::Impostor;
            }
        }
        // Made non-blocking only now, because ConnectWithin needs a blocking socket for its send
        // timeout to work.
        const int flags = fcntl(fd_, F_GETFL);
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0 || wakeFd_ < 0) return ConnectOutcome::Refused;
        return ConnectOutcome::Connected;
    }

    // False can come after part of the bytes went out, so the peer may hold a truncated message.
    // If send takes 60 of 100 bytes, the next pass offers the remaining 40.
    bool WriteAll(std::span<const uint8_t> bytes, StreamClock::time_point deadline) override {
        while (!bytes.empty()) {
            // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE that could end
            // the process.
            const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                bytes = bytes.subspan(static_cast<size_t>(sent));
                continue;
            }
            const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            if (!(sent < 0 && errno == EINTR) && !(full && WaitFor(fd_, POLLOUT, deadline))) return false;
        }
        return true;
    }

    // Sets `got` only with Data, which may be less than the buffer holds. The buffer must not be
    // empty: a zero-length recv returns 0 and would pass for Closed.
    ReadStatus Read(std::span<uint8_t> buffer, size_t& got, StreamClock::time_point deadline) override {
        for (;;) {
            pollfd watched[] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            const int ready = poll(watched, 2, MillisecondsUntil(deadline));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return ReadStatus::Failed;
            }
            if (ready == 0) return ReadStatus::TimedOut;
            // A wake-up goes before waiting data, which stays in the socket for the next Read.
            if (watched[1].revents != 0) {
                uint64_t count = 0;
                // Reading resets the counter, so three wakes end one Read; left unread, it would
                // end every later one at once.
                [[maybe_unused]] const ssize_t taken = read(wakeFd_, &count, sizeof count);
                return ReadStatus::Woken;
            }
            const ssize_t received = recv(fd_, buffer.data(), buffer.size(), 0);
            if (received == 0) return ReadStatus::Closed;
            if (received > 0) {
                got = static_cast<size_t>(received);
                return ReadStatus::Data;
            }
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return ReadStatus::Failed;
        }
    }

    void Wake() override {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
    }

    // The descriptor stays open, so a Read waiting in poll sees the end of the stream and its
    // number cannot be reused meanwhile.
    void Shutdown() override { shutdown(fd_, SHUT_RDWR); }

    bool PeerOpen() override {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, 0) <= 0) return true;
        uint8_t byte = 0;
        // MSG_PEEK leaves the byte for Read; a result of 0 is the peer's orderly close.
        return (entry.revents & (POLLHUP | POLLERR)) == 0 && recv(fd_, &byte, 1, MSG_PEEK) != 0;
    }

    void Forget() override {
        if (fd_ >= 0) close(fd_);
        if (wakeFd_ >= 0) close(wakeFd_);
        // Keeps the destructor from closing these numbers again, when they may belong to other
        // files.
        fd_ = -1;
        wakeFd_ = -1;
    }

  private:
    int fd_ = -1;
    int wakeFd_ = -1;
};

}  // namespace

const char* const kAddressKind = "socket";

DaemonAddress AddressFromEnvironment() {
    // Not for a program running with more rights than its user's: the
    // variable then names nothing.
    if (const char* named = secure_getenv("TALLIDOR_USB_SOCKET")) {
        // The count stops at the size of sun_path, so an overlong value yields exactly that size
        // and fails the test below.
        const size_t length = strnlen(named, sizeof(sockaddr_un::sun_path));
        if (length > 0 && named[0] == '/' && length < sizeof(sockaddr_un::sun_path)) return {named, false};
        Diagnose(DiagnosticLevel::Warnings,
                 "TALLIDOR_USB_SOCKET is not an absolute path shorter than %zu bytes; the daemon is looked for at %s",
                 sizeof(sockaddr_un::sun_path), wire::kDefaultSocketPath);
    }
    return {wire::kDefaultSocketPath, true};
}

std::unique_ptr<DaemonStream> NewDaemonStream() {
    return std::make_unique<UnixSocketStream>();
}

}  // namespace td::client
