#include "client/daemon_link.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "core/diagnostics.h"
#include "platform/system.h"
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

// One call waiting for its reply, in its connection's table.
struct PendingCall {
    std::deque<wire::MonitorReport> reports;  // for the calling thread to show, in order
    std::optional<wire::DaemonMessage> reply;
    Clock::time_point lastHeard;  // the silence clock
};

// One connection to the daemon. Its stream is closed when the last holder
// lets go, after its receiver is joined (a receiver that keeps the library
// loaded is a holder itself); in a child of fork only the stream's
// descriptors are closed (the thread is the parent's and does not run there).
struct Connection {
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Set before the receiver starts, then only read.
    std::unique_ptr<DaemonStream> stream;
    const LinkEvents* events = nullptr;
    const std::atomic<int>* listeners = nullptr;  // the link's: watches that want the daemon's events
    pid_t ownerPid = 0;
    uint64_t number = 0;
    wire::Welcome welcome;
    // The handshake's, then the stream's reader's (under readMutex): the
    // frame reader, the bytes that came after the Welcome in its read, the
    // buffer of its reads.
    wire::FrameReader frames{wire::kMaxReplyLength};
    std::vector<uint8_t> early;
    std::vector<uint8_t> readBuffer = std::vector<uint8_t>(kReadChunk);
    std::unique_ptr<std::thread> receiver;

    Mutex writeMutex;  // one frame at a time on the stream
    // Held by the thread inside a read of the stream (the read and the frames
    // it completes). One thread at a time reads: a call's thread while it
    // waits for its reply, so that the reply wakes that thread and no other
    // first; the receiver whenever no call does (the daemon's own frames
    // between calls). Taken before `mutex`.
    Mutex readMutex;
    Mutex mutex;
    std::condition_variable heard;  // a frame for a call came, a reader stood back, or the connection ended
    std::map<uint32_t, PendingCall> pending GUARDED_BY(mutex);
    uint32_t lastId GUARDED_BY(mutex) = kHelloRequestId;
    bool ended GUARDED_BY(mutex) = false;            // no more calls; the receiver stops
    bool quiet GUARDED_BY(mutex) = false;            // ended by the link's own end: `lost` does not run
    bool earlyTaken GUARDED_BY(mutex) = false;       // the first receiver took what came with the Welcome
    bool callerReads GUARDED_BY(mutex) = false;      // a call's thread reads: the receiver stays out
    bool receiverReading GUARDED_BY(mutex) = false;  // the receiver is in (or about to enter) a read: a call wakes it
    bool receiverRunning GUARDED_BY(mutex) = false;
    // The receivers keep the library loaded, and rest while no watch wants the daemon's events.
    bool restsWhenIdle GUARDED_BY(mutex) = false;
};

Connection::~Connection() {
    if (ownerPid == getpid()) {
        if (receiver) {
            {
                const MutexLock lock(mutex);
                ended = true;
            }
            heard.notify_all();
            stream->Wake();
            receiver->join();
        }
    } else {
        [[maybe_unused]] std::thread* parents = receiver.release();
    }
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
    connection.stream->Shutdown();
    connection.stream->Wake();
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

// A receiver that keeps the library loaded rests once no watch wants the
// daemon's events (a call reads for itself); a watch that comes later starts
// one again.
bool Rests(Connection& connection) REQUIRES(connection.mutex) {
    return connection.restsWhenIdle && !connection.ended && connection.listeners->load() == 0;
}

// What one read brought, each frame to where it belongs: empty, or why the
// connection ends. Under the read lock.
std::optional<std::string> TakeRead(Connection& connection, const LinkEvents& events, DaemonStream::ReadStatus status,
                                    size_t got) {
    switch (status) {
        case DaemonStream::ReadStatus::Data:
            return TakeBytes(connection, events, {connection.readBuffer.data(), got});
        case DaemonStream::ReadStatus::Closed:
            return connection.frames.AtEnd() == wire::WireError::None
                       ? "the daemon closed it"
                       : WireFault("the daemon closed it inside a frame", connection.frames.AtEnd());
        case DaemonStream::ReadStatus::Woken:  // a call that reads for itself, a watch gone, or the end: look again
        case DaemonStream::ReadStatus::TimedOut:
            return std::nullopt;
        case DaemonStream::ReadStatus::Failed:
            break;
    }
    return "reading from the daemon failed";
}

// A call's thread that reads the stream itself: one read, by `until`.
void ReadForCall(Connection& connection, const LinkEvents& events, Clock::time_point until) {
    const MutexLock reading(connection.readMutex);
    size_t got = 0;
    const DaemonStream::ReadStatus status = connection.stream->Read(connection.readBuffer, got, until);
    if (auto why = TakeRead(connection, events, status, got)) EndConnection(connection, *why);
}

// The receiver thread: reads the stream while no call does, until the
// connection ends (or it rests), then tells the layer above, unless the link
// itself ended it.
void Receive(Connection& connection) {
    const LinkEvents& events = *connection.events;
    std::optional<std::string> why;
    {
        const MutexLock reading(connection.readMutex);
        why = TakeBytes(connection, events, connection.early);
        connection.early.clear();
    }
    {
        const MutexLock lock(connection.mutex);
        connection.earlyTaken = true;
    }
    connection.heard.notify_all();
    while (!why) {
        {
            UniqueLock lock(connection.mutex);
            while (!connection.ended && connection.callerReads && !Rests(connection)) {
                connection.heard.wait(lock.native());
            }
            if (connection.ended) break;
            if (Rests(connection)) {
                connection.receiverRunning = false;
                return;
            }
            connection.receiverReading = true;
        }
        const MutexLock reading(connection.readMutex);
        bool standBack = false;
        {
            const MutexLock lock(connection.mutex);
            standBack = connection.callerReads;
        }
        size_t got = 0;
        const DaemonStream::ReadStatus status =
            standBack ? DaemonStream::ReadStatus::Woken
                      : connection.stream->Read(connection.readBuffer, got, Clock::time_point::max());
        {
            const MutexLock lock(connection.mutex);
            connection.receiverReading = false;
        }
        why = TakeRead(connection, events, status, got);
    }
    if (why) EndConnection(connection, *why);
    bool quiet = false;
    {
        const MutexLock lock(connection.mutex);
        quiet = connection.quiet;
    }
    if (!quiet && events.lost) events.lost();
}

// A receiver that keeps the library loaded holds its connection too; its
// last act lets go of both.
void ReceiveHoldingLibrary(std::shared_ptr<Connection> connection) {
    Receive(*connection);
    connection.reset();
    platform::ExitThreadReleasingLibrary();
}

// Where the library's unload cannot wait for threads (the Windows DLL), a
// receiver that keeps the library loaded and rests when idle; elsewhere one
// for the connection's life, joined as it goes.
bool StartReceiver(const std::shared_ptr<Connection>& connection) REQUIRES(connection->mutex) {
    try {
        if (platform::HoldLibrary()) {
            connection->restsWhenIdle = true;
            try {
                std::thread(ReceiveHoldingLibrary, connection).detach();
            } catch (const std::system_error&) {
                platform::ReleaseLibrary();
                return false;
            }
        } else {
            connection->receiver = std::make_unique<std::thread>(Receive, std::ref(*connection));
        }
    } catch (const std::system_error&) {
        return false;
    }
    connection->receiverRunning = true;
    return true;
}

// The connect with the check of the peer at the default address, Hello and
// the Welcome, all by one deadline.
ConnectOutcome Handshake(const DaemonAddress& address, Connection& connection) {
    const Clock::time_point deadline = Clock::now() + kHandshakeTime;
    connection.ownerPid = getpid();
    connection.stream = NewDaemonStream();
    const ConnectOutcome reached = connection.stream->Connect(address, deadline);
    if (reached != ConnectOutcome::Connected) return reached;

    wire::Hello hello;
    hello.pid = static_cast<uint32_t>(connection.ownerPid);
    if (!connection.stream->WriteAll(wire::EncodeRequest(kHelloRequestId, hello), deadline)) {
        return Clock::now() < deadline ? ConnectOutcome::Refused : ConnectOutcome::Unresponsive;
    }
    std::vector<uint8_t> buffer(kReadChunk);
    for (;;) {
        size_t got = 0;
        const DaemonStream::ReadStatus status = connection.stream->Read(buffer, got, deadline);
        if (status == DaemonStream::ReadStatus::TimedOut) return ConnectOutcome::Unresponsive;
        if (status != DaemonStream::ReadStatus::Data) return ConnectOutcome::Refused;
        const std::span<const uint8_t> bytes(buffer.data(), got);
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
            current->stream->Forget();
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
    std::atomic<int> listeners{0};              // Listen's count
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

// Unused on Windows, which has no fork (pthread_atfork is nothing there).
[[maybe_unused]] void HoldLinksForFork() NO_THREAD_SAFETY_ANALYSIS {
    LinkRegistry& registry = Immortal<LinkRegistry>();
    registry.mutex.lock();
    for (LinkState* link : registry.links) {
        link->connectMutex.lock();
        link->mutex.lock();
        if (link->current) link->current->mutex.lock();
    }
}

[[maybe_unused]] void ReleaseLinksAfterFork() NO_THREAD_SAFETY_ANALYSIS {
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
            bool resting = false;
            {
                const MutexLock lockConnection(previous->mutex);
                ended = previous->ended;
                resting = !previous->receiverRunning && !previous->callerReads;
            }
            // Nobody reads a resting connection: whether the daemon closed it is asked.
            if (!ended && resting && !previous->stream->PeerOpen()) {
                EndConnection(*previous, "the daemon closed it");
                ended = true;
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
    fresh->events = &state.events;
    fresh->listeners = &state.listeners;
    ConnectOutcome outcome = Handshake(state.address, *fresh);
    if (outcome == ConnectOutcome::Connected) {
        const MutexLock lock(fresh->mutex);
        if (!StartReceiver(fresh)) outcome = ConnectOutcome::Refused;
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
        written = connection->stream->WriteAll(frame, Clock::now() + kSilenceToDead);
    }
    if (std::holds_alternative<wire::DeleteEepromRequest>(request)) WipeSecret(frame.data(), frame.size());
    if (!written) {
        forget();
        EndConnection(*connection, "a request could not be sent in time");
        return TD_ERR_TIMEOUT;
    }

    UniqueLock lock(connection->mutex);
    connection->pending.at(id).lastHeard = Clock::now();
    bool reading = false;  // this thread reads the stream
    const auto standBack = [&]() REQUIRES(connection->mutex) {
        if (!reading) return;
        reading = false;
        connection->callerReads = false;
        connection->heard.notify_all();
    };
    for (;;) {
        PendingCall& call = connection->pending.at(id);
        if (!call.reports.empty()) {
            // Without the stream: the monitor callback may call the library, which may read it.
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
            // Out of its read before the reply comes, the receiver stands back.
            if (connection->receiverReading) connection->stream->Wake();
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

void DaemonLink::Listen(bool on) {
    state_->listeners.fetch_add(on ? 1 : -1);
    std::shared_ptr<Connection> connection;
    {
        const MutexLock lock(state_->mutex);
        connection = state_->Current();
    }
    if (!connection) return;
    const MutexLock lock(connection->mutex);
    if (!connection->restsWhenIdle || connection->ended) return;
    if (!on) {
        // A receiver that may rest now looks again, whether it reads or waits for a call's read.
        connection->stream->Wake();
        connection->heard.notify_all();
    } else if (!connection->receiverRunning) {
        StartReceiver(connection);
    }
}

}  // namespace td::client
