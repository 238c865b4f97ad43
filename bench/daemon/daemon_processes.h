// The daemon section's processes: the daemon (tallidord-bench-sim) on a
// socket in a folder of its own, its clients (tdusb_daemon_client, one
// process each, under uids of their own: the daemon admits at most 32
// clients per uid), a connection of the benchmark's own for the simulator's
// orders, and what /proc says of the daemon.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/daemon_wire.h"

namespace bench {

// The uids the clients run under, in turn; each is named to the daemon by
// --allow-user.
inline constexpr uid_t kFirstClientUid = 62000;
inline constexpr int kClientUids = 8;

class DaemonProcess {
  public:
    // Starts the daemon with `simOptions` after --sim and returns once its
    // socket accepts connections.
    explicit DaemonProcess(const std::vector<std::string>& simOptions);
    ~DaemonProcess();  // SIGTERM, then waits for it
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    const std::string& socketPath() const { return socketPath_; }
    pid_t pid() const { return pid_; }
    // Run time of every thread it has now (schedstat), in ns.
    int64_t ThreadsCpuNs() const;
    // Its user and system time (/proc/PID/stat, clock ticks), in ns.
    int64_t StatCpuNs() const;
    // Its resident set (VmRSS), in KiB.
    long ResidentKiB() const;

  private:
    std::string folder_;
    std::string socketPath_;
    pid_t pid_ = -1;
};

class ClientProcess {
  public:
    // Starts tdusb_daemon_client with `arguments` under `uid`, connected to
    // `daemon`; `stampFd` (or -1) becomes its descriptor 3.
    ClientProcess(const DaemonProcess& daemon, uid_t uid, const std::vector<std::string>& arguments, int stampFd = -1);
    ~ClientProcess();  // ends its standard input, then waits for it
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The next line it wrote, without its newline; empty at its end.
    std::string ReadLine();
    void WaitReady();  // fails the run unless the line is "ready"
    void Go();         // the byte that starts its calls

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    FILE* fromChild_ = nullptr;
};

// A connection of the benchmark's own that gives the daemon simulator orders.
class SimOrderLink {
  public:
    explicit SimOrderLink(const DaemonProcess& daemon);  // connected and greeted
    ~SimOrderLink();
    SimOrderLink(const SimOrderLink&) = delete;
    SimOrderLink& operator=(const SimOrderLink&) = delete;

    // Sends the order on the daemon's first reader without waiting for its reply.
    void Send(td::wire::SimOrder order);
    // Waits for the replies of the orders sent; fails the run unless each is TD_OK.
    void TakeReplies();

  private:
    td::wire::Frame NextFrame();

    int fd_ = -1;
    uint32_t nextId_ = 1;
    uint32_t unanswered_ = 0;
    td::wire::FrameReader reader_{td::wire::kMaxReplyLength};
    std::vector<uint8_t> pending_;
};

int64_t MonotonicNs();

}  // namespace bench
