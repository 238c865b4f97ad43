/*
 * Plays a daemon on a Unix socket in a temporary folder, driven by a test's script. An acceptor
 * thread polls the listener together with a stop eventfd and gives each accepted connection an
 * index, a log and a thread that runs the script on a Peer. The Peer cuts the received bytes into
 * frames, decodes them and notes each request in the log at its index. One mutex guards the
 * per-connection vectors, and a condition variable wakes Ended when a script has finished. At the
 * end the acceptor is stopped before the scripts, so no connection can be added while they are
 * joined.
 */
#include "fake_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fake {

using namespace td::wire;

TempDir::TempDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/client_link.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

int Listen(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

std::optional<Received> Peer::Next() {
    for (;;) {
        Frame frame;
        const FrameReader::Step step = frames_.Read(held_, frame);
        // Drops what the reader has used, whether or not it completed a frame; bytes of the next
        // frame stay for the next call.
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(step.consumed));
        if (step.status == FrameReader::Status::FrameReady) {
            Received received{frame.requestId, {}};
            if (DecodeRequest(frame, received.request) != WireError::None) break;
            daemon_.Note(index_, [&](ConnectionLog& log) { log.requests.push_back(received); });
            return received;
        }
        if (step.status == FrameReader::Status::Failed) break;
        uint8_t buffer[4096];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            // Bytes still held at the end are an unfinished frame and mark the log unreadable;
            // with none held the client closed between frames.
            if (!held_.empty()) break;
            return std::nullopt;
        }
        held_.insert(held_.end(), buffer, buffer + got);
    }
    daemon_.Note(index_, [](ConnectionLog& log) { log.unreadable = true; });
    return std::nullopt;
}

bool Peer::Greet(uint16_t major) {
    const auto hello = Next();
    if (!hello || !std::holds_alternative<Hello>(hello->request)) return false;
    Send(hello->requestId, Welcome{major, kProtocolMinor, 0, "fake 1.0"});
    return true;
}

void Peer::Send(uint32_t requestId, const DaemonMessage& message) {
    SendBytes(EncodeDaemonMessage(requestId, message));
}

void Peer::SendBytes(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // whole test process.
        const ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return;
        done += static_cast<size_t>(sent);
    }
}

void Peer::ReadToEnd() {
    while (Next()) {}
}

Daemon::Daemon(Script script) : path_(dir_.File("d.sock")), script_(std::move(script)) {
    listener_ = Listen(path_);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (listener_ < 0 || stop_ < 0) throw std::runtime_error("the fake daemon cannot listen");
    acceptor_ = std::thread([this] { Accept(); });
}

Daemon::~Daemon() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stop_, &one, sizeof one);
    // Once the acceptor is gone, fds_ and scripts_ no longer grow and can be walked.
    acceptor_.join();
    {
        const std::lock_guard lock(mutex_);
        // Shutdown wakes a blocked recv but keeps the descriptor, so its number cannot be reused
        // while a script still holds it.
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);  // the scripts' reads end
    }
    // Joined without the mutex, since a script needs it to note requests and to mark its end.
    for (std::thread& script : scripts_) script.join();
    for (int fd : fds_) close(fd);
    close(listener_);
    close(stop_);
}

void Daemon::Accept() {
    for (;;) {
        pollfd watched[] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) continue;
        if (watched[1].revents != 0) return;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::lock_guard lock(mutex_);
        const size_t index = fds_.size();
        fds_.push_back(fd);
        logs_.emplace_back();
        ended_.push_back(false);
        scripts_.emplace_back([this, index, fd] {
            Peer peer(*this, index, fd);
            script_(peer);
            // The client sees the end of the stream now; the descriptor is closed later by the
            // destructor.
            shutdown(fd, SHUT_RDWR);
            {
                const std::lock_guard lock(mutex_);
                ended_[index] = true;
            }
            changed_.notify_all();
        });
    }
}

void Daemon::Note(size_t index, const std::function<void(ConnectionLog&)>& change) {
    const std::lock_guard lock(mutex_);
    change(logs_[index]);
}

std::optional<ConnectionLog> Daemon::Ended(size_t index) {
    std::unique_lock lock(mutex_);
    // The index check lets a test wait for a connection that has not been accepted yet.
    const bool ended =
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return index < ended_.size() && ended_[index]; });
    if (!ended) return std::nullopt;
    return logs_[index];
}

}  // namespace fake
