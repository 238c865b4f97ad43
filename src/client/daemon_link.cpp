#include "client/daemon_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/daemon_credentials.h"
#include "core/diagnostics.h"
#include "support/immortal.h"
#include "support/thread_annotations.h"
#include "support/wipe.h"

namespace td::client {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHandshakeTime = std::chrono::milliseconds(wire::kHandshakeTimeoutMs);
constexpr auto kSilenceToDead = std::chrono::milliseconds(wire::kWorkingIntervalMs * wire::kSilentIntervalsToDead);
constexpr uint32_t kHelloRequestId = 1;  // the calls' ids follow it
constexpr size_t kReadChunk = 16384;
// Monitor reports of one call that its thread has not shown yet: a daemon
// that sends more than a slow callback takes is dropped, not followed into
// all the memory there is.
constexpr size_t kMostQueuedReports = 1024;

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// False when the time runs out first (or poll fails).
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, MillisecondsUntil(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// The whole of `bytes` on a non-blocking socket, by `deadline`.
bool WriteAll(int fd, std::span<const uint8_t> bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<size_t>(sent));
            continue;
        }
        const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (!(sent < 0 && errno == EINTR) && !(full && WaitFor(fd, POLLOUT, deadline))) return false;
    }
    return true;
}

// One call waiting for its reply, in its connection's table.
struct PendingCall {
    std::deque<wire::MonitorReport> reports;  // for the calling thread to show, in order
    std::optional<wire::DaemonMessage> reply;
    Clock::time_point lastHeard;  // the silence clock
};

// One connection to the daemon. Its descriptors are closed when the last
// holder lets go, after its receiver is joined; in a child of fork only the
// descriptors are closed (the thread is the parent's and does not run there).
struct Connection {
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Set before the receiver starts, then only read.
    int fd = -1;
    int wakeFd = -1;  // an eventfd that tells the receiver to stop reading
    pid_t ownerPid = 0;
    uint64_t number = 0;
    wire::Welcome welcome;
    // The handshake's, then the socket's reader's (under readMutex): the
    // frame reader, the bytes that came after the Welcome in its read, the
    // buffer of its reads.
    wire::FrameReader frames{wire::kMaxReplyLength};
    std::vector<uint8_t> early;
    std::vector<uint8_t> readBuffer = std::vector<uint8_t>(kReadChunk);
    std::unique_ptr<std::thread> receiver;

    Mutex writeMutex;  // one frame at a time on the socket
    // Held by the thread inside a read of the socket (the read and the frames
    // it completes). One thread at a time reads: a call's thread while it
    // waits for its reply, so that the reply wakes that thread and no other
    // first; the receiver whenever no call does (the daemon's own frames
    // between calls). Taken before `mutex`.
    Mutex readMutex;
    Mutex mutex;
    std::condition_variable heard;  // a frame for a call came, or the connection ended
    std::map<uint32_t, PendingCall> pending GUARDED_BY(mutex);
    uint32_t lastId GUARDED_BY(mutex) = kHelloRequestId;
    bool ended GUARDED_BY(mutex) = false;            // no more calls; the receiver stops
    bool quiet GUARDED_BY(mutex) = false;            // ended by the link's own end: `lost` does not run
    bool earlyTaken GUARDED_BY(mutex) = false;       // the receiver took what came with the Welcome
    bool callerReads GUARDED_BY(mutex) = false;      // a call's thread reads: the receiver stays out
    bool receiverPolling GUARDED_BY(mutex) = false;  // the receiver waits in its poll: a call wakes it to stand back
};

void Wake(const Connection& connection) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(connection.wakeFd, &one, sizeof one);
}

Connection::~Connection() {
    if (ownerPid == getpid()) {
        if (receiver) {
            {
                const MutexLock lock(mutex);
                ended = true;
            }
            heard.notify_all();
            Wake(*this);
            receiver->join();
        }
    } else {
        [[maybe_unused]] std::thread* parents = receiver.release();
    }
    if (fd >= 0) close(fd);
    if (wakeFd >= 0) close(wakeFd);
}

// Ends the connection for every call on it: the calls waiting return
// TD_ERR_TIMEOUT, the daemon sees the end at once, and the receiver stops.
// Only in the process that made the connection.
void EndConnection(Connection& connection, const std::string& why) {
    {
        const MutexLock lock(connection.mutex);
        if (connection.ended) return;
        connection.ended = true;
    }
    connection.heard.notify_all();
    Diagnose(DiagnosticLevel::Warnings, "the connection to the daemon ended: %s", why.c_str());
    shutdown(connection.fd, SHUT_RDWR);
    Wake(connection);
}

std::string WireFault(const char* what, wire::WireError error) {
    return std::string(what) + " (" + std::string(wire::WireErrorName(error)) + ")";
}

// A frame of request id 0, to the layer above.
void DeliverUnsolicited(const LinkEvents& events, const wire::DaemonMessage& message) {
    if (const auto* event = std::get_if<wire::KeyEvent>(&message)) {
        if (events.keyEvent) events.keyEvent(*event);
    } else if (const auto* ended = std::get_if<wire::WatchEnded>(&message)) {
        if (events.watchEnded) events.watchEnded(*ended);
    } else if (const auto* gone = std::get_if<wire::ReaderGone>(&message)) {
        if (events.readerGone) events.readerGone(*gone);
    } else if (const auto* report = std::get_if<wire::MonitorReport>(&message)) {
        if (events.watchReport) events.watchReport(*report);
    } else {
        Diagnose(DiagnosticLevel::Warnings, "the daemon sent a reply of no request; it is passed over");
    }
}

// A frame of a call, to its table entry. Empty, or why the connection ends.
std::optional<std::string> DeliverToCall(Connection& connection, uint32_t requestId, wire::DaemonMessage&& message) {
    {
        const MutexLock lock(connection.mutex);
        const auto found = connection.pending.find(requestId);
        if (found == connection.pending.end()) {
            Diagnose(DiagnosticLevel::Warnings, "the daemon sent a frame for request %u, which waits for none",
                     static_cast<unsigned>(requestId));
            return std::nullopt;
        }
        PendingCall& call = found->second;
        call.lastHeard = Clock::now();
        if (auto* report = std::get_if<wire::MonitorReport>(&message)) {
            if (call.reports.size() >= kMostQueuedReports) return "more monitor reports came than the call showed";
            call.reports.push_back(std::move(*report));
        } else if (!std::holds_alternative<wire::Working>(message)) {
            call.reply = std::move(message);
        }
    }
    connection.heard.notify_all();
    return std::nullopt;
}

// The frames in `bytes`, each to where it belongs. Empty, or why the
// connection ends.
std::optional<std::string> TakeBytes(Connection& connection, const LinkEvents& events, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        wire::Frame frame;
        const wire::FrameReader::Step step = connection.frames.Read(bytes, frame);
        bytes = bytes.subspan(step.consumed);
        if (step.status == wire::FrameReader::Status::Failed) {
            return WireFault("the daemon sent bytes that are no frame", connection.frames.error());
        }
        if (step.status == wire::FrameReader::Status::NeedMore) break;
        wire::DaemonMessage message;
        const wire::WireError error = wire::DecodeDaemonMessage(frame, message);
        if (error != wire::WireError::None) return WireFault("the daemon sent a frame the library cannot read", error);
        if (frame.requestId == 0) {
            DeliverUnsolicited(events, message);
        } else if (auto why = DeliverToCall(connection, frame.requestId, std::move(message))) {
            return why;
        }
    }
    return std::nullopt;
}

// One read of the socket by the thread that may read it, and the frames it
// completed, each to where it belongs. Empty, or why the connection ends.
std::optional<std::string> ReadFrames(Connection& connection, const LinkEvents& events) {
    const ssize_t got = recv(connection.fd, connection.readBuffer.data(), connection.readBuffer.size(), 0);
    if (got == 0) {
        return connection.frames.AtEnd() == wire::WireError::None
                   ? "the daemon closed it"
                   : WireFault("the daemon closed it inside a frame", connection.frames.AtEnd());
    }
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return "reading from the daemon failed";
    }
    return TakeBytes(connection, events, {connection.readBuffer.data(), static_cast<size_t>(got)});
}

// A call's thread that reads the socket itself: one wait for bytes, by
// `until`, and one read.
void ReadForCall(Connection& connection, const LinkEvents& events, Clock::time_point until) {
    pollfd entry{connection.fd, POLLIN, 0};
    if (poll(&entry, 1, MillisecondsUntil(until)) <= 0) return;  // the time, or a signal: the call looks again
    const MutexLock reading(connection.readMutex);
    if (auto why = ReadFrames(connection, events)) EndConnection(connection, *why);
}

// The receiver thread: reads the socket while no call does, until the
// connection ends, then tells the layer above, unless the link itself ended it.
void Receive(Connection& connection, const LinkEvents& events) {
    std::optional<std::string> why;
    {
        const MutexLock reading(connection.readMutex);
        why = TakeBytes(connection, events, connection.early);
    }
    {
        const MutexLock lock(connection.mutex);
        connection.earlyTaken = true;
    }
    connection.heard.notify_all();
    while (!why) {
        {
            UniqueLock lock(connection.mutex);
            while (!connection.ended && connection.callerReads) connection.heard.wait(lock.native());
            if (connection.ended) break;
            connection.receiverPolling = true;
        }
        pollfd watched[] = {{connection.fd, POLLIN, 0}, {connection.wakeFd, POLLIN, 0}};
        const int ready = poll(watched, 2, -1);
        {
            const MutexLock lock(connection.mutex);
            connection.receiverPolling = false;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            why = "waiting for the daemon failed";
            break;
        }
        if (watched[1].revents != 0) {
            // A call that reads for itself, or the end.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(connection.wakeFd, &count, sizeof count);
            continue;
        }
        const MutexLock reading(connection.readMutex);
        bool standBack = false;
        {
            const MutexLock lock(connection.mutex);
            standBack = connection.callerReads;
        }
        if (!standBack) why = ReadFrames(connection, events);
    }
    if (why) EndConnection(connection, *why);
    bool quiet = false;
    {
        const MutexLock lock(connection.mutex);
        quiet = connection.quiet;
    }
    if (!quiet && events.lost) events.lost();
}

// connect() on the blocking socket, bounded by SO_SNDTIMEO: a Unix socket
// whose backlog is full makes a non-blocking connect fail at once with
// EAGAIN, where a blocking one waits for room up to its send timeout.
ConnectOutcome ConnectWithin(int fd, const std::string& path, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return ConnectOutcome::Absent;
    std::memcpy(address.sun_path, path.data(), path.size());
    for (;;) {
        const int left = MillisecondsUntil(deadline);
        if (left == 0) return ConnectOutcome::Unresponsive;  // a zero send timeout would wait for ever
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

// The connect, the check of the peer on the default path, Hello and the
// Welcome, all by one deadline.
ConnectOutcome Handshake(const DaemonAddress& address, Connection& connection) {
    const Clock::time_point deadline = Clock::now() + kHandshakeTime;
    connection.ownerPid = getpid();
    connection.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) return ConnectOutcome::Refused;
    const ConnectOutcome reached = ConnectWithin(connection.fd, address.socketPath, deadline);
    if (reached != ConnectOutcome::Connected) return reached;
    if (address.isDefault) {
        const PeerCheck check = CheckDaemonPeer(connection.fd, address.socketPath, DaemonUids());
        if (check != PeerCheck::Trusted) {
            Diagnose(DiagnosticLevel::Warnings, "%s is not the daemon's socket: %s; nothing was sent",
                     address.socketPath.c_str(), PeerCheckText(check));
            return ConnectOutcome::Impostor;
        }
    }
    const int flags = fcntl(connection.fd, F_GETFL);
    connection.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (flags < 0 || fcntl(connection.fd, F_SETFL, flags | O_NONBLOCK) != 0 || connection.wakeFd < 0) {
        return ConnectOutcome::Refused;
    }

    wire::Hello hello;
    hello.pid = static_cast<uint32_t>(connection.ownerPid);
    if (!WriteAll(connection.fd, wire::EncodeRequest(kHelloRequestId, hello), deadline)) {
        return Clock::now() < deadline ? ConnectOutcome::Refused : ConnectOutcome::Unresponsive;
    }
    std::vector<uint8_t> buffer(kReadChunk);
    for (;;) {
        if (!WaitFor(connection.fd, POLLIN, deadline)) return ConnectOutcome::Unresponsive;
        const ssize_t got = recv(connection.fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return ConnectOutcome::Refused;
        const std::span<const uint8_t> bytes(buffer.data(), static_cast<size_t>(got));
        wire::Frame frame;
        const wire::FrameReader::Step step = connection.frames.Read(bytes, frame);
        if (step.status == wire::FrameReader::Status::NeedMore) continue;
        wire::DaemonMessage message;
        const wire::WireError error = step.status == wire::FrameReader::Status::Failed
                                          ? connection.frames.error()
                                          : wire::DecodeDaemonMessage(frame, message);
        if (error != wire::WireError::None || !std::holds_alternative<wire::Welcome>(message)) {
            const std::string_view name = error != wire::WireError::None ? wire::WireErrorName(error) : "not a Welcome";
            Diagnose(DiagnosticLevel::Warnings, "%s answered Hello with something else (%.*s)",
                     address.socketPath.c_str(), static_cast<int>(name.size()), name.data());
            return ConnectOutcome::Refused;
        }
        connection.early.assign(bytes.begin() + static_cast<std::ptrdiff_t>(step.consumed), bytes.end());
        connection.welcome = std::get<wire::Welcome>(std::move(message));
        return connection.welcome.major == wire::kProtocolMajor ? ConnectOutcome::Connected
                                                                : ConnectOutcome::OtherVersion;
    }
}

// What a link holds. Lock order: the registry's mutex, connectMutex, mutex,
// the connection's mutex.
struct LinkState {
    LinkState(DaemonAddress address, LinkEvents events) : address(std::move(address)), events(std::move(events)) {}

    // The connection there is, after letting go of one that belongs to the
    // parent of this forked process: its descriptors closed (the parent's
    // stay open), nothing written to it or shut down.
    std::shared_ptr<Connection> Current() REQUIRES(mutex) {
        if (current && current->ownerPid != getpid()) {
            close(current->fd);
            close(current->wakeFd);
            current->fd = -1;
            current->wakeFd = -1;
            current.reset();
        }
        return current;
    }

    const DaemonAddress address;
    const LinkEvents events;
    Mutex connectMutex;     // one connection attempt at a time
    wire::Welcome welcome;  // written under connectMutex, by the Connect that makes a connection
    Mutex mutex;
    std::shared_ptr<Connection> current GUARDED_BY(mutex);
    uint64_t generation GUARDED_BY(mutex) = 0;  // carries on in a child of fork
};

// Every link of the process, for fork: the handlers take every link's
// mutexes (and the current connection's) around it, so that the child finds
// none of them held by a thread it does not have. A fork waits for a
// connection attempt under way, at most kHandshakeTimeoutMs. The connections'
// write mutexes are not taken: the child never writes to its parent's
// connection.
struct LinkRegistry {
    Mutex mutex;
    std::set<LinkState*> links GUARDED_BY(mutex);
};

void HoldLinksForFork() NO_THREAD_SAFETY_ANALYSIS {
    LinkRegistry& registry = Immortal<LinkRegistry>();
    registry.mutex.lock();
    for (LinkState* link : registry.links) {
        link->connectMutex.lock();
        link->mutex.lock();
        if (link->current) link->current->mutex.lock();
    }
}

void ReleaseLinksAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    LinkRegistry& registry = Immortal<LinkRegistry>();
    for (LinkState* link : registry.links) {
        if (link->current) link->current->mutex.unlock();
        link->mutex.unlock();
        link->connectMutex.unlock();
    }
    registry.mutex.unlock();
}

void Register(LinkState* link) {
    static std::once_flag handlers;
    std::call_once(handlers, [] { pthread_atfork(HoldLinksForFork, ReleaseLinksAfterFork, ReleaseLinksAfterFork); });
    LinkRegistry& registry = Immortal<LinkRegistry>();
    const MutexLock lock(registry.mutex);
    registry.links.insert(link);
}

void Unregister(LinkState* link) {
    LinkRegistry& registry = Immortal<LinkRegistry>();
    const MutexLock lock(registry.mutex);
    registry.links.erase(link);
}

uint32_t NextRequestId(Connection& connection) REQUIRES(connection.mutex) {
    do {
        ++connection.lastId;
    } while (connection.lastId == 0 || connection.pending.count(connection.lastId) != 0);
    return connection.lastId;
}

}  // namespace

struct DaemonLink::State : LinkState {
    using LinkState::LinkState;
};

DaemonAddress AddressFromEnvironment() {
    // Not for a program running with more rights than its user's: the
    // variable then names nothing.
    if (const char* named = secure_getenv("TALLIDOR_USB_SOCKET")) {
        const size_t length = strnlen(named, sizeof(sockaddr_un::sun_path));
        if (length > 0 && named[0] == '/' && length < sizeof(sockaddr_un::sun_path)) return {named, false};
        Diagnose(DiagnosticLevel::Warnings,
                 "TALLIDOR_USB_SOCKET is not an absolute path shorter than %zu bytes; the daemon is looked for at %s",
                 sizeof(sockaddr_un::sun_path), wire::kDefaultSocketPath);
    }
    return {wire::kDefaultSocketPath, true};
}

const char* ConnectOutcomeText(ConnectOutcome outcome) {
    switch (outcome) {
        case ConnectOutcome::Connected:
            return "connected";
        case ConnectOutcome::Absent:
            return "no daemon listens there";
        case ConnectOutcome::Refused:
            return "the socket cannot be used, or the daemon closed it without a Welcome";
        case ConnectOutcome::Unresponsive:
            return "the daemon did not answer in time";
        case ConnectOutcome::OtherVersion:
            return "the daemon speaks another major version of the protocol";
        case ConnectOutcome::Impostor:
            return "the process listening there is not the daemon";
    }
    return "unknown";
}

DaemonLink::DaemonLink(DaemonAddress address, LinkEvents events)
    : state_(new State(std::move(address), std::move(events))) {
    Register(state_);
}

DaemonLink::~DaemonLink() {
    Unregister(state_);
    std::shared_ptr<Connection> last;
    {
        const MutexLock lock(state_->mutex);
        last = state_->Current();
        state_->current.reset();
    }
    if (last) {
        {
            const MutexLock lock(last->mutex);
            last->quiet = true;
        }
        EndConnection(*last, "the library let go of it");
    }
    last.reset();
    delete state_;
}

ConnectOutcome DaemonLink::Connect(uint64_t& generation) {
    State& state = *state_;
    const MutexLock connecting(state.connectMutex);
    std::shared_ptr<Connection> previous;
    {
        const MutexLock lock(state.mutex);
        previous = state.Current();
        if (previous) {
            bool ended = false;
            {
                const MutexLock lockConnection(previous->mutex);
                ended = previous->ended;
            }
            if (!ended) {
                generation = previous->number;
                return ConnectOutcome::Connected;
            }
            state.current.reset();
        }
    }
    previous.reset();  // joins its receiver, unless a call still holds it: then that call does

    auto fresh = std::make_shared<Connection>();
    ConnectOutcome outcome = Handshake(state.address, *fresh);
    if (outcome == ConnectOutcome::Connected) {
        try {
            fresh->receiver = std::make_unique<std::thread>(Receive, std::ref(*fresh), std::cref(state.events));
        } catch (const std::system_error&) {
            outcome = ConnectOutcome::Refused;
        }
    }
    const wire::Welcome& welcome = fresh->welcome;
    if (outcome == ConnectOutcome::Connected || outcome == ConnectOutcome::OtherVersion) {
        Diagnose(DiagnosticLevel::Information, "the daemon at %s, version %s, speaks protocol %u.%u: %s",
                 state.address.socketPath.c_str(), welcome.daemonVersion.c_str(), welcome.major, welcome.minor,
                 ConnectOutcomeText(outcome));
    } else {
        Diagnose(DiagnosticLevel::Information, "the daemon at %s: %s", state.address.socketPath.c_str(),
                 ConnectOutcomeText(outcome));
    }
    if (outcome != ConnectOutcome::Connected) return outcome;

    state.welcome = welcome;
    const MutexLock lock(state.mutex);
    fresh->number = ++state.generation;
    generation = fresh->number;
    state.current = std::move(fresh);
    return ConnectOutcome::Connected;
}

const wire::Welcome& DaemonLink::welcome() const {
    return state_->welcome;
}

ErrorCode DaemonLink::Call(const wire::Request& request, wire::DaemonMessage& reply, MonitorCallback monitor) {
    std::shared_ptr<Connection> connection;
    {
        const MutexLock lock(state_->mutex);
        connection = state_->Current();
    }
    if (!connection) return TD_ERR_TIMEOUT;
    uint32_t id = 0;
    {
        const MutexLock lock(connection->mutex);
        if (connection->ended) return TD_ERR_TIMEOUT;
        id = NextRequestId(*connection);
        connection->pending.emplace(id, PendingCall{});
    }
    const auto forget = [&connection, id] {
        const MutexLock lock(connection->mutex);
        connection->pending.erase(id);
    };

    std::vector<uint8_t> frame = wire::EncodeRequest(id, request);
    if (frame.empty()) {
        forget();
        Diagnose(DiagnosticLevel::Warnings, "a request the wire format cannot carry was not sent");
        return TD_ERR_UNKNOWN;
    }
    bool written = false;
    {
        const MutexLock writing(connection->writeMutex);
        written = WriteAll(connection->fd, frame, Clock::now() + kSilenceToDead);
    }
    if (std::holds_alternative<wire::DeleteEepromRequest>(request)) WipeSecret(frame.data(), frame.size());
    if (!written) {
        forget();
        EndConnection(*connection, "a request could not be sent in time");
        return TD_ERR_TIMEOUT;
    }

    UniqueLock lock(connection->mutex);
    connection->pending.at(id).lastHeard = Clock::now();
    bool reading = false;  // this thread reads the socket
    const auto standBack = [&]() REQUIRES(connection->mutex) {
        if (!reading) return;
        reading = false;
        connection->callerReads = false;
        connection->heard.notify_all();
    };
    for (;;) {
        PendingCall& call = connection->pending.at(id);
        if (!call.reports.empty()) {
            // Without the socket: the monitor callback may call the library, which may read it.
            standBack();
            const wire::MonitorReport report = std::move(call.reports.front());
            call.reports.pop_front();
            lock.native().unlock();
            if (monitor) monitor(report.report.data(), static_cast<int32_t>(report.report.size()), report.sent ? 1 : 0);
            lock.native().lock();
            continue;
        }
        if (call.reply) {
            standBack();
            reply = std::move(*call.reply);
            connection->pending.erase(id);
            return TD_OK;
        }
        if (connection->ended) {
            standBack();
            connection->pending.erase(id);
            return TD_ERR_TIMEOUT;
        }
        const Clock::time_point silentUntil = call.lastHeard + kSilenceToDead;
        if (Clock::now() >= silentUntil) {
            standBack();
            connection->pending.erase(id);
            lock.native().unlock();
            EndConnection(*connection, "the daemon was silent for a whole second during a request");
            return TD_ERR_TIMEOUT;
        }
        if (!reading && !connection->callerReads && connection->earlyTaken) {
            reading = true;
            connection->callerReads = true;
            // Out of its poll before the reply comes, the receiver stands back.
            if (connection->receiverPolling) Wake(*connection);
        }
        if (reading) {
            lock.native().unlock();
            ReadForCall(*connection, state_->events, silentUntil);
            lock.native().lock();
            continue;
        }
        connection->heard.wait_until(lock.native(), silentUntil);
    }
}

}  // namespace td::client
