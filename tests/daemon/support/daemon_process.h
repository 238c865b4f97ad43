// Running tallidord as a process for a test, as a service manager would:
// with its own temporary folder and socket, a NOTIFY_SOCKET the harness
// listens on (so a test waits for "READY=1" instead of sleeping), its
// standard error captured, and, when asked, a listening socket the harness
// made itself and hands over as systemd's socket activation does (fd 3,
// LISTEN_FDS=1, LISTEN_PID of the daemon). The harness keeps that socket, so
// it can start the daemon on it again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace daemon_test {

inline constexpr std::chrono::seconds kWaitBound{30};  // sanitizer builds on two cores are slow

// A folder of its own under TMPDIR, removed with everything in it.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string path;
};

// A listening Unix stream socket at `path`, as systemd would make it.
int ListenAt(const std::string& path);

// In a child just forked from the test's thread: the child is killed when
// that thread ends, so a test stopped at its timeout leaves no daemon or
// broker running. Returns false when the test has gone already.
bool EndWithTheTest(pid_t test);

struct DaemonStart {
    std::string program = TALLIDORD_PATH;       // or a launcher that runs it, such as systemd-socket-activate
    std::vector<std::string> arguments = {};    // after the program's name
    std::vector<std::string> environment = {};  // NAME=VALUE, besides the harness's own
    int activatedFd = -1;                       // handed over as fd 3 when not -1
    bool waitForReady = true;
    unsigned openFilesLimit = 0;  // RLIMIT_NOFILE set in the child when not 0
    int stderrPipeBytes = 0;      // the size of its standard error's pipe, when not 0
};

class DaemonProcess {
  public:
    explicit DaemonProcess(const DaemonStart& start);
    ~DaemonProcess();  // SIGKILL if still running
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the next datagram on its NOTIFY_SOCKET; empty after the bound.
    std::string NextNotification();
    // Waits until its standard error holds `text` (from the start); false
    // after the bound or once it closed its standard error without it.
    bool WaitForOutput(const std::string& text);
    // Waits until its standard error holds `text` `times` times.
    bool WaitForOutputCount(const std::string& text, size_t times);
    std::string Output();  // what it wrote so far
    // Sends `signal` and waits for it to end: the exit status, or 128 + the
    // signal that ended it, or nullopt after the bound.
    std::optional<int> Stop(int signal);
    // Waits for it to end by itself.
    std::optional<int> Wait();

  private:
    bool ReadOutput(std::chrono::steady_clock::time_point until);

    pid_t pid_ = -1;
    int stderrFd_ = -1;
    int notifyFd_ = -1;
    TempFolder notifyFolder_;
    std::string output_;
    bool outputClosed_ = false;
};

// A connection to the socket at `path` from the test process; -1 on failure.
int Connect(const std::string& path);

// `count` connections to `path` made by a child process running as `uid`,
// with primary group `gid` and supplementary `groups` (needs root), passed
// back to the caller: the daemon sees the child's credentials on each.
std::vector<int> ConnectAs(const std::string& path, uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                           size_t count);

// Whether the daemon closed its end: waits up to the bound for end of file
// (or a reset) on `fd`.
bool ClosedByPeer(int fd);
// Whether `fd` is still open at the other end, looked at now.
bool StillOpen(int fd);

}  // namespace daemon_test
