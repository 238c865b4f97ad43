/*
 * Speaks the daemon's protocol from the test's side, over a Unix socket or an overlapped named
 * pipe. Bytes read are cut into frames and queued; Next takes the oldest and decodes it, and
 * ReplyTo goes through them until the one with the wanted request id. No thread works in the
 * background: the connection is read only while a caller waits or collects what has arrived. Only
 * opening the connection throws; later failures come back as false, 0 or nothing.
 */
#include "wire_client.h"

#include <chrono>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include "daemon_runner.h"
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon_process.h"
#endif

namespace daemon_test {

using namespace td::wire;

#ifdef _WIN32
// A constructor that throws runs no destructor, so the destructor only ever sees a valid handle.
WireClient::WireClient(const std::string& pipeName) : fd_(ConnectToPipe(pipeName)) {
    if (fd_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot connect to the daemon");
}

WireClient::WireClient(Connection connected) : fd_(connected) {
    if (fd_ == INVALID_HANDLE_VALUE) throw std::runtime_error("no connection to the daemon");
}

WireClient::~WireClient() {
    ::CloseHandle(fd_);
}

namespace {

// One overlapped transfer of the pipe, waited for at most `timeoutMs` (cancelled after it).
bool Transfer(HANDLE pipe, bool write, void* data, DWORD size, int timeoutMs, DWORD& done) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const BOOL started = write ? ::WriteFile(pipe, data, size, nullptr, &overlapped)
                               : ::ReadFile(pipe, data, size, nullptr, &overlapped);
    // A pending transfer is the normal case for overlapped I/O, not an error.
    bool ok = started || ::GetLastError() == ERROR_IO_PENDING;
    if (ok && ::WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &overlapped);
    }
    // Waits even after a cancellation, since the system may use the buffer and the OVERLAPPED
    // until the transfer has ended. One that finished just before the cancellation still counts.
    // Zero bytes count as failure, so a sending loop advances on each success.
    if (ok) ok = ::GetOverlappedResult(pipe, &overlapped, &done, TRUE) && done > 0;
    ::CloseHandle(overlapped.hEvent);
    return ok;
}

uint32_t OwnPid() {
    return ::GetCurrentProcessId();
}

}  // namespace

bool WireClient::SendBytes(std::span<const uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        DWORD now = 0;
        const auto left = static_cast<DWORD>(bytes.size() - sent);
        // The cast serves the pointer Transfer shares between both directions; a write only reads
        // from it. Each piece gets the full bound anew.
        if (!Transfer(fd_, true, const_cast<uint8_t*>(bytes.data() + sent), left,
                      static_cast<int>(std::chrono::milliseconds(kWaitBound).count()), now)) {
            return false;
        }
        sent += now;
    }
    return true;
}

bool WireClient::ReadOnce(int timeoutMs) {
    uint8_t chunk[4096];
    DWORD got = 0;
    if (!Transfer(fd_, false, chunk, sizeof chunk, timeoutMs, got)) return false;
    return Feed(std::span<const uint8_t>(chunk, got));
}
#else
WireClient::WireClient(const std::string& socketPath) : fd_(Connect(socketPath)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect to the daemon");
}

WireClient::WireClient(int connectedFd) : fd_(connectedFd) {
    if (fd_ < 0) throw std::runtime_error("no connection to the daemon");
}

WireClient::~WireClient() {
    ::close(fd_);
}

bool WireClient::SendBytes(std::span<const uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a connection the daemon closed into an error here, where SIGPIPE
        // would end the test program.
        const ssize_t now = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (now <= 0) return false;
        // The socket may take only a part: if 4096 of 10000 bytes go, the next round sends the
        // other 5904.
        sent += static_cast<size_t>(now);
    }
    return true;
}

// True means bytes were read and accepted, not that a frame is complete. False covers a timeout, a
// closed connection and a broken frame alike.
bool WireClient::ReadOnce(int timeoutMs) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) <= 0) return false;
    uint8_t chunk[8192];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    return Feed(std::span<const uint8_t>(chunk, static_cast<size_t>(got)));
}

namespace {

uint32_t OwnPid() {
    return static_cast<uint32_t>(::getpid());
}

}  // namespace
#endif

// One read may hold several frames or a piece of one. An unfinished frame is carried over in
// reader_, so one and a half frames queue one now and the other once its rest is fed. Frames
// queued before a failure stay queued.
bool WireClient::Feed(std::span<const uint8_t> input) {
    while (!input.empty()) {
        Frame frame;
        const FrameReader::Step step = reader_.Read(input, frame);
        input = input.subspan(step.consumed);
        if (step.status == FrameReader::Status::Failed) return false;
        if (step.status == FrameReader::Status::FrameReady) frames_.push_back(std::move(frame));
    }
    return true;
}

uint32_t WireClient::Send(const Request& request) {
    // Ids start at 1, which leaves 0 to mean failure. The id is used up even when encoding or
    // sending fails.
    const uint32_t id = nextRequestId_++;
    const std::vector<uint8_t> frame = EncodeRequest(id, request);
    return !frame.empty() && SendBytes(frame) ? id : 0;
}

std::optional<Received> WireClient::Next() {
    // One deadline for the whole frame, so a daemon that trickles bytes cannot extend the wait
    // with each read.
    const auto until = std::chrono::steady_clock::now() + kWaitBound;
    while (frames_.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadOnce(static_cast<int>(left.count()))) return std::nullopt;
    }
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    Received received{frame.requestId, {}};
    // The frame has already left the queue, so a later call goes on with the one after it.
    if (DecodeDaemonMessage(frame, received.message) != WireError::None) return std::nullopt;
    return received;
}

std::vector<Received> WireClient::Arrived() {
    while (ReadOnce(0)) {}
    std::vector<Received> arrived;
    while (!frames_.empty()) {
        Received received{frames_.front().requestId, {}};
        // A frame that does not decode is skipped here, while Next ends with nothing.
        if (DecodeDaemonMessage(frames_.front(), received.message) == WireError::None) arrived.push_back(received);
        frames_.pop_front();
    }
    return arrived;
}

std::optional<Welcome> WireClient::Greet(uint16_t major) {
    if (Send(Hello{major, kProtocolMinor, 0, OwnPid()}) == 0) return std::nullopt;
    const auto reply = Next();
    if (!reply) return std::nullopt;
    const auto* welcome = std::get_if<Welcome>(&reply->message);
    // Whatever came in place of the Welcome has been taken and is not handed on.
    if (welcome == nullptr) return std::nullopt;
    return *welcome;
}

std::optional<DaemonMessage> WireClient::Call(const Request& request, std::vector<Received>* alongside) {
    const uint32_t id = Send(request);
    if (id == 0) return std::nullopt;
    return ReplyTo(id, alongside);
}

std::optional<DaemonMessage> WireClient::ReplyTo(uint32_t requestId, std::vector<Received>* alongside) {
    for (;;) {
        auto received = Next();
        if (!received) return std::nullopt;
        // Working and MonitorReport are never taken as the final reply, even under the request's
        // own id. For id 3, a Working with id 3 goes alongside and the wait continues, each frame
        // with a new bound.
        const bool own = std::holds_alternative<Working>(received->message) ||
                         std::holds_alternative<MonitorReport>(received->message);
        if (received->requestId == requestId && !own) return std::move(received->message);
        // Without a list these frames are lost, replies to other outstanding requests among them.
        if (alongside != nullptr) alongside->push_back(std::move(*received));
    }
}

uint32_t WireClient::OpenReader(size_t index) {
    if (!Greet()) return 0;
    const auto list = Call(PlainRequest{MessageType::Enumerate});
    const auto* readers = list ? std::get_if<EnumerateReply>(&*list) : nullptr;
    // The index counts from 0: with one reader, 0 is found and 1 fails.
    if (readers == nullptr || readers->readers.size() <= index) return 0;
    const uint32_t key = readers->readers[index].readerKey;
    const auto opened = Call(ReaderRequest{MessageType::Open, CallOn(key)});
    return opened && ResultOf(*opened) == TD_OK ? key : 0;
}

std::optional<int32_t> ResultOf(const DaemonMessage& message) {
    return std::visit(
        [](const auto& reply) -> std::optional<int32_t> {
            // Chosen at compile time for each message type, so one without a `result` member still
            // compiles and gives nothing.
            if constexpr (requires { reply.result; }) {
                return reply.result;
            } else {
                return std::nullopt;
            }
        },
        message);
}

}  // namespace daemon_test
