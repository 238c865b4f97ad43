// A stand-in for the daemon on a socket in a temporary folder: each
// connection it accepts runs the test's script on a thread of its own, which
// reads the client's frames and answers as the test wants, and notes every
// request that came.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_link.h"
#include "protocol/daemon_wire.h"

namespace fake {

// A folder of its own under /tmp, removed with what is in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A listening Unix socket at `path`; -1 when it cannot be made.
int Listen(const std::string& path);

struct Received {
    uint32_t requestId = 0;
    td::wire::Request request;
};

// What one connection brought, once its script has ended.
struct ConnectionLog {
    std::vector<Received> requests;  // Hello first
    bool unreadable = false;         // bytes that were no request came
};

class Daemon;

// The daemon's end of one connection.
class Peer {
  public:
    Peer(Daemon& daemon, size_t index, int fd) : daemon_(daemon), index_(index), fd_(fd) {}

    // The next request, or nothing once the client has closed (or sent
    // bytes that are no request).
    std::optional<Received> Next();
    // Reads Hello and answers with a Welcome of `major`; false when no Hello came.
    bool Greet(uint16_t major = td::wire::kProtocolMajor);
    void Send(uint32_t requestId, const td::wire::DaemonMessage& message);
    void SendBytes(const std::vector<uint8_t>& bytes);
    // Reads (and notes) whatever comes until the client closes.
    void ReadToEnd();

  private:
    Daemon& daemon_;
    size_t index_;
    int fd_;
    td::wire::FrameReader frames_{td::wire::kMaxRequestLength};
    std::vector<uint8_t> held_;
};

class Daemon {
  public:
    using Script = std::function<void(Peer&)>;
    explicit Daemon(Script script);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    const std::string& path() const { return path_; }
    td::client::DaemonAddress address() const { return {path_, false}; }
    // Waits for the script of connection `index` (from 0, in the order they
    // were accepted) to end, and gives its log; nothing if it does not end
    // within a generous bound.
    std::optional<ConnectionLog> Ended(size_t index);

  private:
    friend class Peer;
    void Accept();
    void Note(size_t index, const std::function<void(ConnectionLog&)>& change);

    TempDir dir_;
    std::string path_;
    Script script_;
    int listener_ = -1;
    int stop_ = -1;  // an eventfd: the acceptor stops
    std::thread acceptor_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> fds_;
    std::vector<std::thread> scripts_;
    std::vector<ConnectionLog> logs_;
    std::vector<bool> ended_;
};

}  // namespace fake
