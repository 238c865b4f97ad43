// A small client of the daemon's protocol for the tests, built on the codec:
// it connects, says Hello, sends requests and reads the daemon's frames,
// each wait bounded. Over the Unix socket on Linux, the named pipe on
// Windows (the same bytes).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/daemon_wire.h"

namespace daemon_test {

#ifdef _WIN32
using Connection = void*;  // the client's end of the pipe, a HANDLE opened for overlapped I/O
#else
using Connection = int;
#endif

struct Received {
    uint32_t requestId = 0;
    td::wire::DaemonMessage message;
};

class WireClient {
  public:
    explicit WireClient(const std::string& socketPath);  // connected, not greeted (a pipe's name on Windows)
    explicit WireClient(Connection connected);           // takes the connection over
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    Connection fd() const { return fd_; }
    bool SendBytes(std::span<const uint8_t> bytes);
    // Sends the request with the next request id, which it returns (0 when it cannot be sent).
    uint32_t Send(const td::wire::Request& request);
    // The next frame, decoded; nothing once the daemon closed the connection,
    // a frame could not be read, or the bound passed.
    std::optional<Received> Next();
    // The frames that have come so far, without waiting.
    std::vector<Received> Arrived();
    // Hello of `major` and the Welcome.
    std::optional<td::wire::Welcome> Greet(uint16_t major = td::wire::kProtocolMajor);
    // Sends the request and waits for its reply; the daemon's other frames
    // meanwhile (Working, Monitor, events) go to `alongside`, if given.
    std::optional<td::wire::DaemonMessage> Call(const td::wire::Request& request,
                                                std::vector<Received>* alongside = nullptr);
    // Waits for the reply to `requestId`, as Call does.
    std::optional<td::wire::DaemonMessage> ReplyTo(uint32_t requestId, std::vector<Received>* alongside = nullptr);

    // Greet, Enumerate and Open of the `index`th reader: its reader key (0 on failure).
    uint32_t OpenReader(size_t index = 0);

  private:
    bool ReadOnce(int timeoutMs);
    bool Feed(std::span<const uint8_t> input);  // the frames of what was read

    Connection fd_;
    uint32_t nextRequestId_ = 1;
    td::wire::FrameReader reader_{td::wire::kMaxReplyLength};
    std::deque<td::wire::Frame> frames_;
};

// The result of any reply (the first field of each), or nothing for the daemon's own frames.
std::optional<int32_t> ResultOf(const td::wire::DaemonMessage& message);

// A reader call without options.
inline td::wire::ReaderCall CallOn(uint32_t readerKey, bool monitor = false) {
    return {readerKey, false, monitor};
}

}  // namespace daemon_test
