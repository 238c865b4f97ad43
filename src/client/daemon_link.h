// The process's connection to the daemon that owns the readers: connecting
// (with the check of who is at the other end), the handshake, one request
// and its reply at a time per calling thread, and the daemon's own frames
// handed to the layer above, over the system's stream (daemon_stream.h). The
// library for real readers is the client, on Linux and Windows; the
// simulator library is not.
//
// Threads: any thread may call Connect and Call, several at once (replies
// are matched by request id). One thread at a time reads the stream: a
// call's thread while it waits for its reply (so that the reply wakes no
// other thread first), the connection's receiver thread whenever no call
// reads. The reader runs the LinkEvents sinks and nothing else of a caller's.
// Where the library's unload cannot wait for its threads (the Windows DLL),
// the receiver keeps the library loaded while it runs, and so runs only
// while a watch wants the daemon's events (Listen); a call reads for itself,
// and between calls nobody else reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/daemon_stream.h"
#include "protocol/daemon_wire.h"
#include "tallidor_usb.h"

namespace td::client {

// The daemon's frames that belong to no call; run on the thread that reads
// the stream (the receiver, or a call's thread inside Call), one at a time,
// in the order they arrived. They must not block or call the library.
struct LinkEvents {
    std::function<void(const wire::KeyEvent&)> keyEvent;
    std::function<void(const wire::WatchEnded&)> watchEnded;
    std::function<void(const wire::ReaderGone&)> readerGone;
    // The connection ended (the daemon stopped, was killed, or broke the
    // protocol); calls under way have ended with TD_ERR_TIMEOUT. Once per
    // connection, as its receiver ends; not when the link itself ends.
    std::function<void()> lost;
    // A report a watched reader's event worker passed (a Monitor frame of
    // request id 0), just before the key event it belongs to.
    std::function<void(const wire::MonitorReport&)> watchReport;
};

class DaemonLink {
  public:
    DaemonLink(DaemonAddress address, LinkEvents events);
    ~DaemonLink();  // closes the connection and joins the receiver
    DaemonLink(const DaemonLink&) = delete;
    DaemonLink& operator=(const DaemonLink&) = delete;

    // Connects if there is no connection (or the one there was belongs to
    // the parent of a forked process: that one is left untouched, never
    // written to, and a new one made). The socket is SOCK_CLOEXEC; the
    // connect and the Welcome together wait at most kHandshakeTimeoutMs.
    // On Connected, `generation` is set to the connection's number (1 for
    // the first of this link, one more for each new one; a child of fork
    // counts on from its parent's), so a caller that finds it changed knows
    // the daemon's reader keys are new. A fork waits for a Connect under way
    // in another thread.
    ConnectOutcome Connect(uint64_t& generation);

    // The Welcome of the last connection made (valid after Connected, until
    // the next Connect that makes a new one).
    const wire::Welcome& welcome() const;

    // Sends one request on the connection there is, and waits for its reply
    // (a frame of the request's id that is not Working or Monitor). Monitor
    // frames of the request are shown to `monitor` on the calling thread,
    // in order, before the reply. TD_OK with `reply` set, or
    // TD_ERR_TIMEOUT: no connection, the daemon silent for
    // kSilentIntervalsToDead Working intervals, the connection ended before
    // the reply, or a reply that is not a message (the connection is then
    // dropped). TD_ERR_UNKNOWN, and nothing sent, for a request the wire
    // format cannot carry. An Unsupported reply is a reply.
    ErrorCode Call(const wire::Request& request, wire::DaemonMessage& reply, MonitorCallback monitor = nullptr);

    // While the process watches readers, the daemon's events are read even
    // when no call waits for a reply. Counted: each Listen(true) is followed
    // by one Listen(false). Only a receiver that rests between calls needs it.
    void Listen(bool on);

  private:
    struct State;
    State* state_;
};

}  // namespace td::client
