/*
 * Serves clients of a named pipe from one I/O completion port, where finished connects, reads and
 * writes, signals of watched handles and the stop request all arrive for Run to take in turn. Each
 * overlapped call is an Operation that outstanding_ owns from Start to Finish. A client is
 * identified when its first bytes arrive; from then on they go through Receive to the handler, and
 * answers go from Send through Flush and WriteDone. Closing has two steps: Drop closes the pipe
 * and marks the client, and RemoveClosed later erases it and tells the handler.
 */
#include "pipe_event_loop.h"

#include <algorithm>
#include <chrono>

#include "client_limits.h"
#include "start_error.h"

namespace tallidord {
namespace {

// The completion keys of what is not a client's operation.
constexpr ULONG_PTR kPipeKey = 1;
constexpr ULONG_PTR kStopKey = 2;
// Watched handles are numbered from here, clear of the fixed keys above: the third one watched has
// key 18, which Run turns back into index 2.
constexpr ULONG_PTR kFirstWatchedKey = 16;
constexpr size_t kReadChunk = 4096;
// The pipe's own buffers; the daemon's queues bound what a client may hold.
constexpr DWORD kPipeOutBufferBytes = 64 * 1024;
constexpr DWORD kPipeInBufferBytes = 16 * 1024;
// At the end, how long the completions of cancelled operations are waited for.
constexpr auto kDrainBound = std::chrono::seconds(2);

std::wstring Widened(const std::string& text) {
    return std::wstring(text.begin(), text.end());  // the name is printable ASCII (daemon_options.cpp)
}

// Meant for a refusal: any verdict but DaemonFull gets the per-user text, so Admitted must not be
// passed.
const char* LimitText(LimitVerdict verdict) {
    return verdict == LimitVerdict::DaemonFull ? "the daemon serves its most clients already"
                                               : "its user has the most clients per user already";
}

}  // namespace

// Runs on a thread of the system's wait pool, so it just posts the entry's key; the entry's ready
// function is then called from Run, on the loop's thread, and needs no lock against the loop.
void CALLBACK PipeEventLoop::Signalled(void* context, BOOLEAN) {
    const auto* entry = static_cast<const WatchEntry*>(context);
    ::PostQueuedCompletionStatus(entry->iocp, 0, entry->key, nullptr);
}

PipeEventLoop::PipeEventLoop(const std::string& pipeName, ClientHandler& handler)
    : pipeName_(pipeName),
      widePipeName_(Widened(pipeName)),
      handler_(handler),
      security_(MakePipeSecurity()),
      iocp_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)),
      ownAccount_(OwnAccount()) {
    if (iocp_ == nullptr) {
        throw StartError("cannot make an I/O completion port: error " + std::to_string(::GetLastError()));
    }
    // A pipe of the name that answers a wait exists already. Windows refuses
    // the first instance then by itself; wine does not, so the daemon asks.
    if (::WaitNamedPipeW(widePipeName_.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        ::CloseHandle(iocp_);
        throw StartError("the pipe " + pipeName_ +
                         " exists already: another tallidord serves it, or another program took its name");
    }
    HANDLE first = MakeInstance(true);
    if (first == INVALID_HANDLE_VALUE) {
        // Read before CloseHandle, which may change the last error. The port is closed by hand on
        // the paths that throw, because a constructor that throws does not run the destructor.
        const DWORD error = ::GetLastError();
        ::CloseHandle(iocp_);
        if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
            throw StartError("the pipe " + pipeName_ +
                             " exists already: another tallidord serves it, or another program took its name");
        }
        throw StartError("cannot make the pipe " + pipeName_ + ": error " + std::to_string(error));
    }
    // ConnectNamedPipe has three outcomes: pending, with a completion to come; already connected,
    // with no completion, so the operation is finished and the client taken here; or failed.
    Operation& connect = Start(IoKind::Connect, 0, first);
    if (::ConnectNamedPipe(first, &connect.overlapped) || ::GetLastError() == ERROR_IO_PENDING) {
        listening_ = true;  // a completion follows either way
    } else if (::GetLastError() == ERROR_PIPE_CONNECTED) {
        Finish(connect);
        Connected(first);
        Listen();
    } else {
        const DWORD error = ::GetLastError();
        Finish(connect);
        ::CloseHandle(first);
        ::CloseHandle(iocp_);
        throw StartError("cannot listen on the pipe " + pipeName_ + ": error " + std::to_string(error));
    }
}

// The order matters: clients go first, then the waits that post to the port, then the pending
// connect, and the port last, once the cancelled operations have been collected or the time is up.
// CloseAll calls the handler's OnClosed for identified clients, so the handler must outlive the
// loop.
PipeEventLoop::~PipeEventLoop() {
    stopping_ = true;  // no instance is made again
    CloseAll("the daemon ends");
    for (auto& entry : watched_) {
        // Waits for a callback under way, so that none posts to a closed port.
        if (entry->wait != nullptr) ::UnregisterWaitEx(entry->wait, INVALID_HANDLE_VALUE);
    }
    // The instance waiting for a client, and the completions of whatever was
    // cancelled: their operations are freed only once the system is done.
    for (auto& [pointer, operation] : outstanding_) {
        if (operation->kind == IoKind::Connect) ::CloseHandle(operation->pipe);
    }
    // Each wait lasts at most 100 ms, so the bound is looked at even when nothing completes. Stop
    // requests and signals still queued carry no OVERLAPPED and are passed over.
    const auto until = std::chrono::steady_clock::now() + kDrainBound;
    while (!outstanding_.empty() && std::chrono::steady_clock::now() < until) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        ::GetQueuedCompletionStatus(iocp_, &bytes, &key, &overlapped, 100);
        if (overlapped != nullptr) outstanding_.erase(reinterpret_cast<Operation*>(overlapped));
    }
    // Operations still outstanding are left to the process's end rather than freed under the system.
    for (auto& [pointer, operation] : outstanding_) operation.release();
    ::CloseHandle(iocp_);
}

// Returns INVALID_HANDLE_VALUE with the last error set, whether creating the pipe or binding it to
// the port failed. With `first`, creation fails if the name is already in use. Every instance
// shares kPipeKey; which client a completion belongs to is told by its Operation.
HANDLE PipeEventLoop::MakeInstance(bool first) {
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE pipe = ::CreateNamedPipeW(widePipeName_.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                     kPipeOutBufferBytes, kPipeInBufferBytes, 0, &security_.attributes);
    if (pipe == INVALID_HANDLE_VALUE) return pipe;
    if (::CreateIoCompletionPort(pipe, iocp_, kPipeKey, 0) == nullptr) {
        // Kept across CloseHandle, because the callers report GetLastError.
        const DWORD error = ::GetLastError();
        ::CloseHandle(pipe);
        ::SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return pipe;
}

// Does nothing while an instance is already waiting or the loop is stopping, so Completed and
// RemoveClosed can both call it without checking first.
void PipeEventLoop::Listen() {
    // One instance waits for the next client at a time; a client that
    // connects at once (before ConnectNamedPipe) is taken here and the next
    // instance made.
    while (!listening_ && !stopping_) {
        HANDLE pipe = MakeInstance(false);
        if (pipe == INVALID_HANDLE_VALUE) {
            // Tried again when a client goes.
            Diagnose(Level::Warnings,
                     "accepts no client until one goes: cannot make an instance of the pipe (error %lu)",
                     ::GetLastError());
            return;
        }
        Operation& connect = Start(IoKind::Connect, 0, pipe);
        if (::ConnectNamedPipe(pipe, &connect.overlapped) || ::GetLastError() == ERROR_IO_PENDING) {
            listening_ = true;
            return;
        }
        const DWORD error = ::GetLastError();
        Finish(connect);
        // No completion follows in this case, so listening_ stays false and the loop goes on to
        // make the next instance.
        if (error == ERROR_PIPE_CONNECTED) {
            Connected(pipe);
            continue;
        }
        ::CloseHandle(pipe);
        Diagnose(Level::Warnings, "accepts no client until one goes: cannot listen on the pipe (error %lu)", error);
        return;
    }
}

// A new client counts in clients_ at once, but in admitted_ and its user's count only after
// Identify. Until then Send refuses it and the handler has not heard of it.
void PipeEventLoop::Connected(HANDLE pipe) {
    if (clients_.size() >= kMaxClients) {
        Diagnose(Level::Warnings, "refused a client: %s (%u in all)", LimitText(LimitVerdict::DaemonFull),
                 static_cast<unsigned>(kMaxClients));
        ::DisconnectNamedPipe(pipe);
        ::CloseHandle(pipe);
        return;
    }
    const ClientId id = nextId_++;
    Client client;
    client.pipe = pipe;
    client.info.id = id;
    Client& added = clients_.emplace(id, std::move(client)).first->second;
    StartRead(added);
}

// The system writes to the OVERLAPPED and the buffer while the call is pending, so the Operation
// lives on the heap at a fixed address, and that address is its key in outstanding_. The reference
// holds until Finish.
PipeEventLoop::Operation& PipeEventLoop::Start(IoKind kind, ClientId client, HANDLE pipe) {
    auto operation = std::make_unique<Operation>();
    operation->kind = kind;
    operation->client = client;
    operation->pipe = pipe;
    Operation& started = *operation;
    outstanding_.emplace(&started, std::move(operation));
    return started;
}

// Wipes the buffer, which may hold a client's bytes, and frees the operation. The reference is
// dead afterwards, so callers copy what they still need, such as the pipe, beforehand.
void PipeEventLoop::Finish(Operation& operation) {
    if (!operation.buffer.empty()) ::SecureZeroMemory(operation.buffer.data(), operation.buffer.size());
    outstanding_.erase(&operation);
}

void PipeEventLoop::Run() {
    while (!stopping_) {
        // Catches clients dropped before the first pass, or by the Listen that ends RemoveClosed,
        // before a wait that has no timeout.
        RemoveClosed();
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL done = ::GetQueuedCompletionStatus(iocp_, &bytes, &key, &overlapped, INFINITE);
        // A false return with an OVERLAPPED is still a completion, of an operation that failed;
        // its error goes on to Completed, which frees the operation and decides about the client.
        const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
        if (overlapped != nullptr) {
            // The cast relies on `overlapped` standing at the very start of Operation; a member
            // put before it would break the lookup.
            const auto found = outstanding_.find(reinterpret_cast<Operation*>(overlapped));
            if (found != outstanding_.end()) Completed(*found->second, bytes, error);
        } else if (key == kStopKey) {
            Diagnose(Level::Information, "asked to stop: ending");
            stopping_ = true;
        } else if (done && key >= kFirstWatchedKey && key - kFirstWatchedKey < watched_.size()) {
            watched_[key - kFirstWatchedKey]->ready();
        }
        RemoveClosed();
    }
}

// Touches nothing but the port, so it can be called from another thread. The request waits its
// turn behind completions already queued, and one posted before Run starts is found by it.
void PipeEventLoop::RequestStop() {
    ::PostQueuedCompletionStatus(iocp_, 0, kStopKey, nullptr);
}

void PipeEventLoop::Completed(Operation& operation, DWORD bytes, DWORD error) {
    const IoKind kind = operation.kind;
    if (kind == IoKind::Connect) {
        HANDLE pipe = operation.pipe;
        Finish(operation);
        listening_ = false;
        // A client that came and went before the completion leaves a broken instance.
        if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED) {
            Connected(pipe);
        } else {
            ::CloseHandle(pipe);
        }
        Listen();
        return;
    }
    const auto found = clients_.find(operation.client);
    // Drop has already closed this client's pipe, so the completion is that of a leftover
    // operation: it is freed and the handler hears nothing.
    if (found == clients_.end() || found->second.closing) {
        Finish(operation);  // a cancelled operation of a client that went
        return;
    }
    Client& client = found->second;
    if (kind == IoKind::Write) {
        Finish(operation);
        client.writing = false;
        if (error != ERROR_SUCCESS) {
            Drop(client.info.id, "its connection failed", Level::Warnings);
            return;
        }
        WriteDone(client, bytes);
        return;
    }
    client.reading = false;
    if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
        Finish(operation);
        // The other end closing its pipe is an ordinary end and told as information; other errors
        // are warnings.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
            Drop(client.info.id, "it disconnected", Level::Information);
        } else {
            Drop(client.info.id, "its connection failed", Level::Warnings);
        }
        return;
    }
    const ClientId id = client.info.id;
    // Done before the first bytes are handed on, so the handler gets OnConnected before any
    // OnBytes of this client.
    if (!client.identified && !Identify(client)) {
        Finish(operation);
        return;
    }
    // The span points into the operation's buffer, so Finish must come after Receive.
    Receive(client, std::span<uint8_t>(operation.buffer.data(), std::min<size_t>(bytes, operation.buffer.size())));
    Finish(operation);
    // Looked up again because the handler may have closed the client. The next read starts only
    // after this one was handled, which keeps the bytes in order, and a client waiting to be
    // closed is not read any more.
    const auto still = clients_.find(id);
    if (still != clients_.end() && !still->second.closing && still->second.closeWhenSent == nullptr) {
        StartRead(still->second);
    }
}

bool PipeEventLoop::Identify(Client& client) {
    ULONG pid = 0;
    ::GetNamedPipeClientProcessId(client.pipe, &pid);
    const auto account = ClientAccount(client.pipe);
    if (!account) {
        // Told here because Drop writes a diagnostic only for identified clients.
        Diagnose(Level::Warnings, "refused a client (pid %lu): its account cannot be read from its token", pid);
        Drop(client.info.id, "its account is unknown", Level::Warnings);
        return false;
    }
    const uint32_t user = UserNumber(*account);
    const auto ofUser = clientsOfUser_.find(user);
    const LimitVerdict verdict = CheckClientLimits(admitted_, ofUser == clientsOfUser_.end() ? 0 : ofUser->second);
    if (verdict != LimitVerdict::Admitted) {
        Diagnose(Level::Warnings, "refused a client of user %u (pid %lu): %s (%u in all, %u per user)", user, pid,
                 LimitText(verdict), static_cast<unsigned>(kMaxClients), static_cast<unsigned>(kMaxClientsPerUid));
        Drop(client.info.id, "refused", Level::Warnings);
        return false;
    }
    client.info.pid = pid;
    client.info.uid = user;
    // Set before OnConnected, so that the handler can already Send from there. It also tells
    // RemoveClosed that the two counts below have to be taken back.
    client.identified = true;
    ++admitted_;
    ++clientsOfUser_[user];
    Diagnose(Level::Information, "client %llu admitted: user %u (%s), pid %lu",
             static_cast<unsigned long long>(client.info.id), user, account->c_str(), pid);
    handler_.OnConnected(client.info);
    return true;
}

// The daemon's own account is 0; others are numbered as they first appear. emplace leaves an
// existing entry alone, so an account that comes back keeps its number and the counter moves for
// new ones only.
uint32_t PipeEventLoop::UserNumber(const std::string& account) {
    if (account == ownAccount_) return 0;
    const auto [found, added] = userNumbers_.emplace(account, nextUserNumber_);
    if (added) ++nextUserNumber_;
    return found->second;
}

// Say 100 bytes come and the handler takes 60: the other 40 go into input. When 50 more come, they
// are appended and the handler is offered all 90 from the start; what it takes is wiped and
// erased.
void PipeEventLoop::Receive(Client& client, std::span<uint8_t> received) {
    const ClientId id = client.info.id;
    // As on Linux: a handler that takes every byte as it comes gets the read
    // buffer itself, so that nothing a client sent is kept in a second copy.
    size_t taken = 0;
    const bool direct = client.input.empty();
    if (direct) {
        taken = handler_.OnBytes(id, received);
    } else {
        client.input.insert(client.input.end(), received.begin(), received.end());
        taken = handler_.OnBytes(id, client.input);
    }
    // The handler may have closed the client during OnBytes; its input is then left alone.
    const auto still = clients_.find(id);
    if (still == clients_.end() || still->second.closing) return;
    Client& same = still->second;
    if (direct) {
        if (taken < received.size())
            same.input.assign(received.begin() + static_cast<ptrdiff_t>(taken), received.end());
    } else {
        const size_t erased = std::min(taken, same.input.size());
        ::SecureZeroMemory(same.input.data(), erased);
        same.input.erase(same.input.begin(), same.input.begin() + static_cast<ptrdiff_t>(erased));
    }
    // With the buffer full and the handler still waiting for more, no further read could fit, so
    // the client is dropped.
    if (same.input.size() >= kInputBufferBytes) Drop(id, "it sent more than its input buffer holds", Level::Warnings);
}

void PipeEventLoop::StartRead(Client& client) {
    if (client.reading || client.closing) return;
    // A read asks for no more than input can still hold: with 1000 bytes of room it asks for 1000,
    // not a whole chunk of 4096.
    const size_t room = kInputBufferBytes - std::min(client.input.size(), kInputBufferBytes);
    if (room == 0) {
        Drop(client.info.id, "it sent more than its input buffer holds", Level::Warnings);
        return;
    }
    Operation& read = Start(IoKind::Read, client.info.id, client.pipe);
    read.buffer.resize(std::min(room, kReadChunk));
    // A read that succeeds at once still queues a completion, just like a pending one, so both
    // leave the operation outstanding. After another error none comes, and it is freed here.
    if (!::ReadFile(client.pipe, read.buffer.data(), static_cast<DWORD>(read.buffer.size()), nullptr,
                    &read.overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
        const DWORD error = ::GetLastError();
        Finish(read);
        Drop(client.info.id, error == ERROR_BROKEN_PIPE ? "it disconnected" : "its connection failed",
             error == ERROR_BROKEN_PIPE ? Level::Information : Level::Warnings);
        return;
    }
    client.reading = true;
}

// Takes all the bytes or none. False means that the client is unknown, closing or not yet
// identified, that its queue would overflow, or that the write failed; in the last two cases it
// has been dropped.
bool PipeEventLoop::Send(ClientId id, std::span<const uint8_t> bytes) {
    const auto found = clients_.find(id);
    if (found == clients_.end() || found->second.closing || !found->second.identified) return false;
    Client& client = found->second;
    // Bytes of the write under way count too, so the limit covers everything not yet written.
    if (client.inFlight + client.output.size() + bytes.size() > kOutputQueueBytes) {
        Drop(id, "its output queue overflowed (it does not read)", Level::Warnings);
        return false;
    }
    client.output.insert(client.output.end(), bytes.begin(), bytes.end());
    Flush(client);
    // Flush may have dropped the client, but its record stays until RemoveClosed, so the reference
    // still holds.
    return !client.closing;
}

size_t PipeEventLoop::Queued(ClientId id) const {
    const auto found = clients_.find(id);
    if (found == clients_.end() || found->second.closing) return 0;
    return found->second.inFlight + found->second.output.size();
}

// Closes at once when nothing is queued or being written; otherwise WriteDone closes after the
// last write. The reason is kept as a pointer, so its text must stay valid until then.
void PipeEventLoop::CloseWhenSent(ClientId id, const char* reason) {
    const auto found = clients_.find(id);
    if (found == clients_.end() || found->second.closing) return;
    found->second.closeWhenSent = reason;
    if (!found->second.writing && found->second.output.empty()) {
        Drop(id, reason, Level::Warnings);
        return;
    }
    Flush(found->second);
}

void PipeEventLoop::Close(ClientId id, const char* reason) {
    Drop(id, reason, Level::Warnings);
}

void PipeEventLoop::Flush(Client& client) {
    if (client.writing || client.closing || client.output.empty()) return;
    // One write in flight at a time, of everything queued so far.
    Operation& write = Start(IoKind::Write, client.info.id, client.pipe);
    // Swapping leaves output empty to gather what is sent meanwhile: three sends of 10 bytes
    // during this write go out together as one write of 30.
    write.buffer.swap(client.output);
    client.inFlight = write.buffer.size();
    if (!::WriteFile(client.pipe, write.buffer.data(), static_cast<DWORD>(write.buffer.size()), nullptr,
                     &write.overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
        Finish(write);
        client.inFlight = 0;
        Drop(client.info.id, "its connection failed", Level::Warnings);
        return;
    }
    client.writing = true;
}

void PipeEventLoop::WriteDone(Client& client, DWORD bytes) {
    // A byte pipe takes a whole overlapped write; what it did not is sent again first.
    const size_t sent = std::min<size_t>(bytes, client.inFlight);
    if (sent < client.inFlight) {
        Drop(client.info.id, "its connection failed", Level::Warnings);
        return;
    }
    // Bytes queued during the write go out first; a close that was asked for waits until output is
    // empty.
    client.inFlight = 0;
    if (!client.output.empty()) {
        Flush(client);
    } else if (client.closeWhenSent != nullptr) {
        Drop(client.info.id, client.closeWhenSent, Level::Warnings);
    }
}

// Takes no lock, so it belongs on the loop's thread or before Run. The wait stays registered after
// a signal, so ready can be called many times.
void PipeEventLoop::Watch(LoopWaitable waitable, std::function<void()> ready) {
    auto entry = std::make_unique<WatchEntry>();
    entry->iocp = iocp_;
    // The key is the entry's place in watched_, so entries must not be removed or reordered. Each
    // is allocated on its own, so the pointer given to the system holds when the vector grows.
    entry->key = kFirstWatchedKey + watched_.size();
    entry->ready = std::move(ready);
    if (!::RegisterWaitForSingleObject(&entry->wait, waitable, &Signalled, entry.get(), INFINITE,
                                       WT_EXECUTEINWAITTHREAD)) {
        throw StartError("cannot wait on a handle of the daemon's: error " + std::to_string(::GetLastError()));
    }
    watched_.push_back(std::move(entry));
}

// Does nothing for a client already closing. It neither erases the record nor calls the handler,
// so it can be called in the middle of work on that client without its references going stale.
void PipeEventLoop::Drop(ClientId id, const char* reason, Level level) {
    const auto found = clients_.find(id);
    if (found == clients_.end() || found->second.closing) return;
    Client& client = found->second;
    client.closing = true;
    // Its operations complete as cancelled; the record goes once the
    // completion that closed it is handled.
    ::DisconnectNamedPipe(client.pipe);
    ::CloseHandle(client.pipe);
    client.pipe = INVALID_HANDLE_VALUE;
    if (client.identified) {
        Diagnose(level, "client %llu (user %u) closed: %s", static_cast<unsigned long long>(id),
                 static_cast<unsigned>(client.info.uid), reason);
    }
    if (!client.input.empty()) ::SecureZeroMemory(client.input.data(), client.input.size());
    closed_.push_back(id);
}

void PipeEventLoop::RemoveClosed() {
    // The handler may close more clients while it hears of one closed.
    const bool any = !closed_.empty();
    while (!closed_.empty()) {
        // Taken off the list before the handler is called, since the handler may add to it.
        const ClientId id = closed_.back();
        closed_.pop_back();
        const auto found = clients_.find(id);
        if (found == clients_.end()) continue;
        // Copied before the erase. By the time OnClosed runs, the record and its counts are gone,
        // so for this id Send returns false and Queued 0.
        const bool identified = found->second.identified;
        const uint32_t user = found->second.info.uid;
        clients_.erase(found);
        if (!identified) continue;
        --admitted_;
        if (--clientsOfUser_[user] == 0) clientsOfUser_.erase(user);
        handler_.OnClosed(id);
    }
    if (any) Listen();  // an instance may be made again, if none could
}

// Returns with the clients erased and OnClosed called for those that were identified; it does not
// wait for their cancelled operations.
void PipeEventLoop::CloseAll(const char* reason) {
    std::vector<ClientId> ids;
    ids.reserve(clients_.size());
    for (const auto& [id, client] : clients_) ids.push_back(id);
    for (const ClientId id : ids) Drop(id, reason, Level::Information);
    RemoveClosed();
}

}  // namespace tallidord
