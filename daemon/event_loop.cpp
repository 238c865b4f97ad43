/*
 * Serves the daemon's clients from one epoll set: each event takes a connection, moves a client's
 * bytes, notes a stop signal or calls a watched descriptor's function. A connection goes through
 * Accept and Admit; its bytes then pass through Receive to the ClientHandler, and replies leave by
 * Send or SendAtOnce. Closing has two steps: Drop shuts the socket and queues the id, and
 * RemoveClosed later erases the record and tells the handler, so a Client reference stays valid in
 * between. SendAtOnce, which may run on other threads, works on outlets_ and an Outlet under their
 * mutexes; clients_ has no lock and belongs to the loop's thread.
 */
#include "event_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "client_limits.h"
#include "diagnostics.h"
#include "listening_socket.h"
#include "peer_credentials.h"

namespace tallidord {
namespace {

// The epoll tags of the two descriptors that are not clients.
constexpr uint64_t kListeningTag = 0;
constexpr uint64_t kSignalTag = 1;
// Client ids double as epoll tags, so they count up from 2 and leave 0 and 1 to the descriptors
// above.
constexpr ClientId kFirstClientId = 2;
// The daemon's own descriptors are tagged from here, far above any client.
constexpr uint64_t kFirstWatchedTag = uint64_t{1} << 62;
// Descriptors still ready beyond these 64 are reported by the next wait, since the set is
// level-triggered.
constexpr size_t kEventsPerWait = 64;
// The most one recv takes: 10000 waiting bytes need at least three wakes, and other clients are
// served in between.
constexpr size_t kReadChunk = 4096;

// The tag comes back with each event and is all RunOnce has to tell descriptors apart, so it must
// be unique within the set. A failure throws StartError, which Admit catches to refuse one client.
void AddToEpoll(int epollFd, int fd, uint32_t events, uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        throw StartError(std::string("cannot watch a descriptor: ") + std::strerror(errno));
    }
}

// A descriptor kept for the moment the process has none left: given up, it
// lets the loop take the waiting connection and close it.
int OpenSpareDescriptor() {
    // Gives -1 on failure: the constructor treats that as fatal, while later callers keep the -1
    // and try again when a client goes.
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Meant for a refusal only: whatever is not DaemonFull, Admitted included, gets the per-user text.
const char* LimitText(LimitVerdict verdict) {
    return verdict == LimitVerdict::DaemonFull ? "the daemon serves its most clients already"
                                               : "its user has the most clients per user already";
}

// One set for both the blocking and the signalfd: a signal read through a signalfd must also be
// blocked, or its default action would end the process first.
sigset_t StopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    return stops;
}

}  // namespace

// The handler is kept by reference and must outlive the loop, because the destructor still tells
// it of each client it closes. Connections made before the first RunOnce wait in the listening
// socket's backlog.
EventLoop::EventLoop(int listeningFd, AccessPolicy policy, ClientHandler& handler)
    : epollFd_(::epoll_create1(EPOLL_CLOEXEC)),
      listeningFd_(listeningFd),
      policy_(std::move(policy)),
      handler_(handler),
      nextId_(kFirstClientId),
      spareFd_(OpenSpareDescriptor()) {
    if (epollFd_ < 0) throw StartError(std::string("cannot make an epoll set: ") + std::strerror(errno));
    if (spareFd_ < 0) throw StartError(std::string("cannot open /dev/null: ") + std::strerror(errno));
    AddToEpoll(epollFd_, listeningFd_, EPOLLIN, kListeningTag);
}

EventLoop::~EventLoop() {
    CloseAll("the daemon ends");
    // Still -1 when TakeStopSignals was not called.
    if (signalFd_ >= 0) ::close(signalFd_);
    if (spareFd_ >= 0) ::close(spareFd_);
    ::close(epollFd_);
}

// Threads inherit the mask of the thread that creates them. One started earlier would keep both
// signals unblocked, and the kernel could deliver a stop to it instead of leaving it pending.
void BlockStopSignals() {
    const sigset_t stops = StopSignals();
    if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) {
        throw StartError(std::string("cannot block the stop signals: ") + std::strerror(errno));
    }
}

// Blocking twice does no harm. A stop signal that came after an earlier BlockStopSignals is still
// pending and is read from the new signalfd on the first wait.
void EventLoop::TakeStopSignals() {
    BlockStopSignals();
    const sigset_t stops = StopSignals();
    signalFd_ = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) throw StartError(std::string("cannot make a signalfd: ") + std::strerror(errno));
    AddToEpoll(epollFd_, signalFd_, EPOLLIN, kSignalTag);
    // A client that goes while a reply is written must not end the daemon.
    ::signal(SIGPIPE, SIG_IGN);
}

void EventLoop::Run() {
    while (RunOnce(-1)) {}
}

// Handles one batch of events. A time-out or an interrupted wait gives a batch of none, and the
// result then still depends on stopping_ alone.
bool EventLoop::RunOnce(int timeoutMs) {
    RemoveClosed();  // those closed between two waits
    std::array<epoll_event, kEventsPerWait> events{};
    const int count = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeoutMs);
    if (count < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll_wait");
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = events[static_cast<size_t>(i)];
        if (event.data.u64 == kListeningTag) {
            Accept();
        } else if (event.data.u64 == kSignalTag) {
            signalfd_siginfo signal{};
            if (::read(signalFd_, &signal, sizeof signal) == sizeof signal) {
                Diagnose(Level::Information, "signal %u: ending", signal.ssi_signo);
                // Only noted here: the rest of this batch is still handled, and the clients stay
                // open until CloseAll or the destructor.
                stopping_ = true;
            }
        } else if (event.data.u64 >= kFirstWatchedTag) {
            // The tag less its base is the index in watched_: the third descriptor watched has tag
            // 2^62 + 2 and calls entry 2.
            watched_.at(event.data.u64 - kFirstWatchedTag)();
        } else if (const auto found = clients_.find(event.data.u64); found != clients_.end()) {
            Client& client = found->second;
            if (!client.closing && (event.events & EPOLLOUT) != 0) Flush(client);
            // Flush may just have closed the client, so closing is looked at again. Once
            // CloseWhenSent was asked, nothing more is read from the client.
            if (!client.closing && client.closeWhenSent == nullptr &&
                (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                Receive(client);
            }
        }
        // Done after each event, not after the batch: a later event for a client removed here
        // finds no record and is passed over. Ids are not reused, so it cannot reach a newer
        // client by mistake.
        RemoveClosed();
    }
    return !stopping_;
}

void EventLoop::Accept() {
    // One at a time per wake: the level-triggered set brings the next.
    const int fd = ::accept4(listeningFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        Admit(fd);
        return;
    }
    // EMFILE is the process's limit on descriptors, ENFILE the whole system's. In both cases the
    // connection stays in the backlog and has to be dealt with.
    if (errno == EMFILE || errno == ENFILE) {
        RefuseForWantOfDescriptors(errno);
        return;
    }
    // These four mean that nothing is left to take or that the connection went away first, so they
    // pass without a line.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        Diagnose(Level::Warnings, "cannot accept a client: %s", std::strerror(errno));
    }
}

void EventLoop::RefuseForWantOfDescriptors(int error) {
    // The waiting connection would keep the listening socket ready and the
    // loop spinning: the spare descriptor makes room to take it and close it.
    if (spareFd_ >= 0) {
        ::close(spareFd_);
        const int fd = ::accept4(listeningFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        spareFd_ = OpenSpareDescriptor();
        if (fd >= 0) {
            Diagnose(Level::Warnings, "refused a client: the daemon has no descriptor left (%s)", std::strerror(error));
        }
        // With the spare back in place the listening socket stays in the set, and the next
        // connection is handled the same way.
        if (spareFd_ >= 0) return;
    }
    // The spare is gone too (another thread took the room): the listening
    // socket is left out of the set until a client goes.
    if (!listenerPaused_) {
        // The events stay zero: the socket remains registered with its tag but reports no
        // connections, and ResumeListening needs only another EPOLL_CTL_MOD.
        epoll_event event{};
        event.data.u64 = kListeningTag;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listeningFd_, &event) == 0) listenerPaused_ = true;
        Diagnose(Level::Warnings, "accepts no client until one goes: the daemon has no descriptor left (%s)",
                 std::strerror(error));
    }
}

// Called after every removal and does nothing unless listening is paused. The spare is refilled
// first, so that a connection that again finds no descriptor can be taken and closed. If epoll_ctl
// fails, the pause stays and the next removal tries again.
void EventLoop::ResumeListening() {
    if (!listenerPaused_) return;
    if (spareFd_ < 0) spareFd_ = OpenSpareDescriptor();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListeningTag;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listeningFd_, &event) == 0) listenerPaused_ = false;
}

// Owns fd from here on: each refusal closes it, and an admitted client's is closed by Drop. Access
// is decided before the limits, so a user without access is never told about those.
void EventLoop::Admit(int fd) {
    const auto peer = ReadPeerCredentials(fd);
    if (!peer) {
        Diagnose(Level::Warnings, "refused a client: the kernel gives no credentials for it");
        ::close(fd);
        return;
    }
    const Admission admission = DecideAccess(peer->uid, peer->groups, policy_);
    if (admission == Admission::Refused) {
        Diagnose(Level::Warnings,
                 "refused a client of uid %u (pid %d): not root, not the daemon's user, not in the access group "
                 "(gid %u), not named by --allow-user",
                 static_cast<unsigned>(peer->uid), static_cast<int>(peer->pid),
                 static_cast<unsigned>(policy_.accessGroup));
        ::close(fd);
        return;
    }
    const auto ofUid = clientsOfUid_.find(peer->uid);
    // A uid without an entry has no clients and counts as 0. Clients closed in earlier events are
    // already removed and take up no place.
    const LimitVerdict verdict = CheckClientLimits(clients_.size(), ofUid == clientsOfUid_.end() ? 0 : ofUid->second);
    if (verdict != LimitVerdict::Admitted) {
        Diagnose(Level::Warnings, "refused a client of uid %u (pid %d): %s (%zu in all, %zu per user)",
                 static_cast<unsigned>(peer->uid), static_cast<int>(peer->pid), LimitText(verdict), kMaxClients,
                 kMaxClientsPerUid);
        ::close(fd);
        return;
    }

    // Used up even if the registration below fails, which leaves a harmless gap in the numbers.
    const ClientId id = nextId_++;
    try {
        AddToEpoll(epollFd_, fd, EPOLLIN, id);
    } catch (const StartError&) {
        Diagnose(Level::Warnings, "refused a client of uid %u: %s", static_cast<unsigned>(peer->uid),
                 std::strerror(errno));
        ::close(fd);
        return;
    }
    // Shared by the client's record and outlets_. A SendAtOnce under way holds a third reference,
    // so the outlet and its mutex last until it returns, even if the client is removed meanwhile.
    auto outlet = std::make_shared<Outlet>();
    outlet->id = id;
    outlet->fd = fd;
    {
        std::lock_guard lock(outletsMutex_);
        outlets_.emplace(id, outlet);
    }
    Client& client =
        clients_
            .emplace(
                id,
                Client{fd, {id, static_cast<uint32_t>(peer->pid), peer->uid}, std::move(outlet), {}, false, nullptr})
            .first->second;
    ++clientsOfUid_[peer->uid];
    Diagnose(Level::Information, "client %llu admitted: uid %u (pid %d), %s", static_cast<unsigned long long>(id),
             static_cast<unsigned>(peer->uid), static_cast<int>(peer->pid), AdmissionText(admission));
    // Comes last, when the client is in the epoll set and both maps, so the handler can already
    // send to it or close it from here.
    handler_.OnConnected(client.info);
}

void EventLoop::Receive(Client& client) {
    // The input never holds more than kInputBufferBytes, so this cannot wrap. With 100 bytes of
    // room, recv takes at most 100 and the rest waits in the socket.
    const size_t room = kInputBufferBytes - client.input.size();
    if (room == 0) {
        Close(client.info.id, "it sent more than its input buffer holds");
        return;
    }
    uint8_t chunk[kReadChunk];
    const ssize_t got = ::recv(client.fd, chunk, std::min(room, sizeof chunk), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
        // SendAtOnce shuts the socket down when it cannot watch it, which reads here like a
        // client's own disconnect; the flag tells them apart. It is copied out because Close locks
        // the same mutex.
        bool unwatchable = false;
        {
            std::lock_guard lock(client.outlet->mutex);
            unwatchable = client.outlet->watchFailed;
        }
        if (unwatchable) {
            Close(client.info.id, "its descriptor could not be watched");
        } else if (got == 0) {
            Drop(client.info.id, "it disconnected", Level::Information);
        } else {
            Close(client.info.id, "its connection failed");
        }
        return;
    }
    const ClientId id = client.info.id;
    const std::span<const uint8_t> received(chunk, static_cast<size_t>(got));
    // A handler that takes every byte as it comes (the protocol's) gets the
    // chunk itself: nothing a client sent, an erase password included, is
    // copied into a buffer that keeps it. What is left over waits in the input.
    size_t taken = 0;
    // Of 300 bytes with 200 taken, 100 are kept. If 50 more come, they are appended and the
    // handler is given all 150 together.
    const bool direct = client.input.empty();
    if (direct) {
        taken = handler_.OnBytes(id, received);
    } else {
        client.input.insert(client.input.end(), received.begin(), received.end());
        taken = handler_.OnBytes(id, client.input);
    }
    // The handler may have closed it, or any other client.
    const auto still = clients_.find(id);
    if (still != clients_.end() && !still->second.closing) {
        Client& same = still->second;
        if (direct) {
            if (taken < received.size()) {
                same.input.assign(received.begin() + static_cast<ptrdiff_t>(taken), received.end());
            }
        } else {
            ::explicit_bzero(same.input.data(), std::min(taken, same.input.size()));
            same.input.erase(same.input.begin(),
                             same.input.begin() + static_cast<ptrdiff_t>(std::min(taken, same.input.size())));
        }
        // A full buffer after the handler's turn leaves no room for the rest of a message, so
        // waiting would not help.
        if (same.input.size() == kInputBufferBytes) Close(id, "it sent more than its input buffer holds");
    }
    ::explicit_bzero(chunk, sizeof chunk);
}

// True means the bytes were accepted, not that they have left. They go behind whatever is queued,
// which keeps the order.
bool EventLoop::Send(ClientId id, std::span<const uint8_t> bytes) {
    const auto found = clients_.find(id);
    if (found == clients_.end() || found->second.closing) return false;
    Client& client = found->second;
    FlushOutcome outcome = FlushOutcome::Waiting;
    bool overflow = false;
    {
        Outlet& outlet = *client.outlet;
        std::lock_guard lock(outlet.mutex);
        // Only unsent bytes count: with 10000 in the vector, 6000 of them sent, and 500 new ones,
        // the sum compared is 4500.
        overflow = outlet.output.size() - outlet.outputStart + bytes.size() > kOutputQueueBytes;
        if (!overflow) {
            outlet.output.insert(outlet.output.end(), bytes.begin(), bytes.end());
            // While EPOLLOUT is awaited the socket was last found full, so the bytes just join the
            // queue.
            if (!outlet.writable) outcome = FlushLocked(outlet);
        }
    }
    // Acted on outside the block, because Close takes the outlet's mutex and would deadlock on it.
    if (overflow) {
        Close(id, "its output queue overflowed (it does not read)");
        return false;
    }
    return AfterFlush(client, outcome);
}

// False means none of the bytes were taken, so the caller can hand the same bytes to Send. The
// map's lock is let go before the outlet's is taken, so a slow send holds up no other client.
bool EventLoop::SendAtOnce(ClientId id, std::span<const uint8_t> bytes) {
    std::shared_ptr<Outlet> outlet;
    {
        std::lock_guard lock(outletsMutex_);
        const auto found = outlets_.find(id);
        if (found == outlets_.end()) return false;
        outlet = found->second;
    }
    std::lock_guard lock(outlet->mutex);
    // Bytes still queued must go first, or these would overtake them.
    if (outlet->fd < 0 || outlet->lastWordSent || outlet->outputStart < outlet->output.size() ||
        bytes.size() > kOutputQueueBytes) {
        return false;
    }
    ssize_t sent = 0;
    do {
        sent = ::send(outlet->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // A full socket, or a failed one: the loop's Send queues them or drops the client.
    if (sent <= 0 && !bytes.empty()) return false;
    if (static_cast<size_t>(sent) == bytes.size()) return true;
    // If 600 of 1000 bytes went out, the other 400 become the queue and the loop sends them on
    // EPOLLOUT.
    outlet->output.assign(bytes.begin() + sent, bytes.end());
    outlet->outputStart = 0;
    if (!WatchOutput(*outlet, true)) {
        // The loop hears the end at once and drops the client.
        outlet->watchFailed = true;
        ::shutdown(outlet->fd, SHUT_RDWR);
    }
    return true;
}

// An unknown or closing client also gives 0, so 0 does not show that it is still there.
size_t EventLoop::Queued(ClientId id) const {
    const auto found = clients_.find(id);
    if (found == clients_.end() || found->second.closing) return 0;
    const Outlet& outlet = *found->second.outlet;
    std::lock_guard lock(found->second.outlet->mutex);
    return outlet.output.size() - outlet.outputStart;
}

// The reason is kept as a pointer until the queue is empty, so it must live that long; a string
// literal does. With nothing queued, the client is dropped within this call.
void EventLoop::CloseWhenSent(ClientId id, const char* reason) {
    const auto found = clients_.find(id);
    if (found == clients_.end() || found->second.closing) return;
    found->second.closeWhenSent = reason;
    {
        std::lock_guard lock(found->second.outlet->mutex);
        found->second.outlet->lastWordSent = true;
    }
    Flush(found->second);
}

void EventLoop::Watch(int fd, std::function<void()> readable) {
    // The tag uses the size before the push, which is the new entry's index. If AddToEpoll throws,
    // nothing is pushed and the two stay in step.
    AddToEpoll(epollFd_, fd, EPOLLIN, kFirstWatchedTag + watched_.size());
    watched_.push_back(std::move(readable));
}

void EventLoop::Flush(Client& client) {
    FlushOutcome outcome = FlushOutcome::Sent;
    {
        std::lock_guard lock(client.outlet->mutex);
        outcome = FlushLocked(*client.outlet);
    }
    AfterFlush(client, outcome);
}

// The caller holds the outlet's mutex, and the client must not be closing. Sends until the queue
// is empty or the socket is full, then turns EPOLLOUT off or on to match.
EventLoop::FlushOutcome EventLoop::FlushLocked(Outlet& outlet) const {
    while (outlet.outputStart < outlet.output.size()) {
        const ssize_t sent = ::send(outlet.fd, outlet.output.data() + outlet.outputStart,
                                    outlet.output.size() - outlet.outputStart, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (sent <= 0) return FlushOutcome::Failed;
        outlet.outputStart += static_cast<size_t>(sent);
    }
    if (outlet.outputStart == outlet.output.size()) {
        outlet.output.clear();
        outlet.outputStart = 0;
        return WatchOutput(outlet, false) ? FlushOutcome::Sent : FlushOutcome::Unwatchable;
    }
    // Moves the rest to the front only once more than half is sent: at 6000 of 10000 the last 4000
    // move, at 4000 nothing does. That spares a copy on each small send.
    if (outlet.outputStart > outlet.output.size() / 2) {
        outlet.output.erase(outlet.output.begin(), outlet.output.begin() + static_cast<ptrdiff_t>(outlet.outputStart));
        outlet.outputStart = 0;
    }
    return WatchOutput(outlet, true) ? FlushOutcome::Waiting : FlushOutcome::Unwatchable;
}

// Call it without the outlet's mutex, which Drop locks. After false the client is closing, though
// its record stays until RemoveClosed.
bool EventLoop::AfterFlush(Client& client, FlushOutcome outcome) {
    switch (outcome) {
        case FlushOutcome::Failed:
            Close(client.info.id, "its connection failed");
            return false;
        case FlushOutcome::Unwatchable:
            Close(client.info.id, "its descriptor could not be watched");
            return false;
        case FlushOutcome::Sent:
            if (client.closeWhenSent != nullptr) {
                Drop(client.info.id, client.closeWhenSent, Level::Warnings);
                return false;
            }
            return true;
        case FlushOutcome::Waiting:
            return true;
    }
    return true;
}

// The caller holds the outlet's mutex. EPOLLIN stays on either way, and writable changes only when
// the kernel took the change, so the two agree.
bool EventLoop::WatchOutput(Outlet& outlet, bool on) const {
    if (outlet.writable == on) return true;
    epoll_event event{};
    event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    event.data.u64 = outlet.id;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, outlet.fd, &event) != 0) return false;
    outlet.writable = on;
    return true;
}

void EventLoop::Close(ClientId id, const char* reason) {
    Drop(id, reason, Level::Warnings);
}

void EventLoop::Drop(ClientId id, const char* reason, Level level) {
    const auto found = clients_.find(id);
    if (found == clients_.end() || found->second.closing) return;
    Client& client = found->second;
    // Makes a second Drop return early, so an id enters closed_ once and the handler is told once.
    client.closing = true;
    {
        std::lock_guard lock(outletsMutex_);
        outlets_.erase(id);
    }
    {
        // No SendAtOnce writes to the descriptor from now on.
        std::lock_guard lock(client.outlet->mutex);
        // Must come before the close below: the kernel may give the same number to a new
        // connection, and a SendAtOnce still holding this outlet would write to it.
        client.outlet->fd = -1;
    }
    // Gone at once for the client and for the epoll set; the record goes
    // once the event that closed it is handled.
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, client.fd, nullptr);
    ::close(client.fd);
    client.fd = -1;
    Diagnose(level, "client %llu (uid %u) closed: %s", static_cast<unsigned long long>(id),
             static_cast<unsigned>(client.info.uid), reason);
    closed_.push_back(id);
}

void EventLoop::RemoveClosed() {
    // The handler may close more clients while it hears of one closed.
    while (!closed_.empty()) {
        const ClientId id = closed_.back();
        // Taken off before Remove, whose OnClosed may add further ids to the end.
        closed_.pop_back();
        Remove(id);
    }
}

// The record and the count go before OnClosed, so a Send or Close the handler makes for this id
// finds nothing and does no harm.
void EventLoop::Remove(ClientId id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) return;
    const uid_t uid = found->second.info.uid;
    clients_.erase(found);
    // Going from 2 to 1 keeps the entry and from 1 to 0 erases it, so the map holds only users
    // with clients.
    if (--clientsOfUid_[uid] == 0) clientsOfUid_.erase(uid);
    handler_.OnClosed(id);
    ResumeListening();  // its descriptor is free again
}

// Drop passes over clients already closing, but RemoveClosed finishes those as well, so the
// handler hears of each one.
void EventLoop::CloseAll(const char* reason) {
    std::vector<ClientId> ids;
    ids.reserve(clients_.size());
    for (const auto& [id, client] : clients_) ids.push_back(id);
    for (const ClientId id : ids) Drop(id, reason, Level::Information);
    RemoveClosed();
}

}  // namespace tallidord
