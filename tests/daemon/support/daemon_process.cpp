/*
 * Starts a program under test as a child process and gives tests bounded ways to watch, stop and
 * connect to it. The constructor prepares the notification socket, environment and error pipe
 * before it forks, so the child has little left to do before execve. From then on the parent
 * learns about the child through the datagram socket, the pipe, whose text gathers in one growing
 * buffer, and its process id, which is dropped once the child is reaped. The free functions play
 * the client side, if need be under another user's ids.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace daemon_test {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and never goes below 0, because poll takes a negative timeout
// as "wait forever". A deadline 1.9 ms away gives 1, one already past gives 0.
int MillisecondsUntil(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps room for the terminating zero, which the zeroed struct supplies: with Linux's
    // 108-byte sun_path the longest path is 107 bytes.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

bool Inherited(const char* entry) {
    // The first two match whole families of names, the last one exactly that variable. Dropping
    // them keeps the test runner's own service settings from reaching the child.
    for (const char* prefix : {"TALLIDOR_USB_", "LISTEN_", "NOTIFY_SOCKET="}) {
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return false;
    }
    return true;
}

// Decimal digits of `value` into `out` without the C library (after fork).
void WriteDecimal(char* out, long value) {
    char digits[24];
    int count = 0;
    // Digits come out lowest first and are then written backwards: 407 is stored as 7, 0, 4. The
    // do-while makes 0 give one digit.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) *out++ = digits[--count];
    *out = '\0';
}

}  // namespace

TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tallidord-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
    ::chmod(path.c_str(), 0755);  // the clients of other uids reach the socket
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ignored);
}

int ListenAt(const std::string& path) {
    const sockaddr_un address = AddressOf(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
    }
    return fd;
}

bool EndWithTheTest(pid_t test) {
    // The order matters: if the parent ended before prctl took effect, no signal would come, but
    // getppid then already names another process.
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == test;
}

DaemonProcess::DaemonProcess(const DaemonStart& start) {
    const std::string notifyPath = notifyFolder_.path + "/notify";
    const sockaddr_un notifyAddress = AddressOf(notifyPath);
    // Bound before the fork, so a datagram sent before anyone calls NextNotification waits in the
    // socket's queue.
    notifyFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notifyFd_ < 0 ||
        ::bind(notifyFd_, reinterpret_cast<const sockaddr*>(&notifyAddress), sizeof notifyAddress) != 0) {
        throw std::runtime_error("cannot make the notify socket");
    }

    std::vector<std::string> arguments{start.program};
    arguments.insert(arguments.end(), start.arguments.begin(), start.arguments.end());
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (Inherited(*entry)) environment.emplace_back(*entry);
    }
    // The test's own first: the first of two same names is the one read.
    environment.insert(environment.end(), start.environment.begin(), start.environment.end());
    environment.push_back("NOTIFY_SOCKET=" + notifyPath);
    environment.push_back("TALLIDOR_USB_DEBUG=3");  // the clients' lines, which the tests wait for
    size_t pidEntry = 0;
    if (start.activatedFd >= 0) {
        environment.push_back("LISTEN_FDS=1");
        pidEntry = environment.size();
        // The pid is known only after the fork, so 24 zero bytes are reserved here for the child
        // to overwrite in its own copy. An index is kept because the vector may still move its
        // strings.
        environment.push_back("LISTEN_PID=" + std::string(24, '\0'));
    }
    // These arrays point into the strings above, so arguments and environment must not change from
    // here on. Building them before the fork spares the child any allocation.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int errorPipe[2];
    // Close-on-exec leaves the new program only the copy that dup2 puts on its standard error, so
    // end of file comes once that is closed.
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (start.stderrPipeBytes != 0 && ::fcntl(errorPipe[0], F_SETPIPE_SZ, start.stderrPipeBytes) < 0) {
        throw std::runtime_error("F_SETPIPE_SZ failed");
    }
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (!EndWithTheTest(test)) ::_exit(126);
        // A blocked signal mask survives execve, so the program would otherwise inherit the test's
        // and might not react to Stop.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(errorPipe[1], STDERR_FILENO);
        if (start.openFilesLimit != 0) {
            const rlimit limit{start.openFilesLimit, start.openFilesLimit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        if (start.activatedFd >= 0) {
            WriteDecimal(envp[pidEntry] + std::strlen("LISTEN_PID="), ::getpid());
            // dup2 onto the same number does nothing and would leave close-on-exec set, so a
            // socket already at 3 has the flag cleared instead. A real dup2 copy starts without
            // it.
            if (start.activatedFd == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else {
                ::dup2(start.activatedFd, 3);
            }
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(errorPipe[1]);
    // The parent's write end had to be closed first, or ReadOutput would never see end of file.
    stderrFd_ = errorPipe[0];
    if (start.waitForReady && NextNotification() != "READY=1") {
        throw std::runtime_error("tallidord did not tell it is ready; it wrote: " + Output());
    }
}

DaemonProcess::~DaemonProcess() {
    // Wait sets pid_ to -1 after reaping, so a number the system may have reused is not signalled.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stderrFd_ >= 0) ::close(stderrFd_);
    if (notifyFd_ >= 0) ::close(notifyFd_);
}

std::string DaemonProcess::NextNotification() {
    pollfd ready{notifyFd_, POLLIN, 0};
    const int seconds = static_cast<int>(kWaitBound.count());
    if (::poll(&ready, 1, seconds * 1000) != 1) return {};
    char datagram[256];
    const ssize_t got = ::recv(notifyFd_, datagram, sizeof datagram, 0);
    return got > 0 ? std::string(datagram, static_cast<size_t>(got)) : std::string();
}

// Reads at most one chunk, and returns true only if it added text. A timeout leaves outputClosed_
// unset, so a later call can still read more.
bool DaemonProcess::ReadOutput(Clock::time_point until) {
    if (outputClosed_) return false;
    pollfd readable{stderrFd_, POLLIN, 0};
    if (::poll(&readable, 1, MillisecondsUntil(until)) != 1) return false;
    char chunk[4096];
    const ssize_t got = ::read(stderrFd_, chunk, sizeof chunk);
    if (got <= 0) {
        outputClosed_ = true;
        return false;
    }
    output_.append(chunk, static_cast<size_t>(got));
    return true;
}

bool DaemonProcess::WaitForOutputCount(const std::string& text, size_t times) {
    const auto until = Clock::now() + kWaitBound;
    for (;;) {
        // Counts afresh after each chunk, since a match may straddle two reads. Matches don't
        // overlap: "aa" is found twice in "aaaa". One deadline covers all the reads.
        size_t found = 0;
        for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size())) {
            ++found;
        }
        if (found >= times) return true;
        if (!ReadOutput(until)) return false;
    }
}

bool DaemonProcess::WaitForOutput(const std::string& text) {
    return WaitForOutputCount(text, 1);
}

std::string DaemonProcess::Output() {
    // A deadline of now makes poll return at once, so this drains what is waiting without blocking
    // for more.
    while (ReadOutput(Clock::now())) {}
    return output_;
}

std::optional<int> DaemonProcess::Stop(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
    return Wait();
}

std::optional<int> DaemonProcess::Wait() {
    if (pid_ <= 0) return std::nullopt;
    // A pidfd is readable once the process ended: a wait with a bound.
    const int ending = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (ending < 0) throw std::runtime_error("pidfd_open failed");
    pollfd ended{ending, POLLIN, 0};
    const int seconds = static_cast<int>(kWaitBound.count());
    const bool done = ::poll(&ended, 1, seconds * 1000) == 1;
    ::close(ending);
    // pid_ stays set after a timeout, so the caller can still call Stop, and the destructor still
    // kills the child.
    if (!done) return std::nullopt;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Collects the last output until end of file or a second of silence, as another process may
    // still hold the pipe open.
    while (ReadOutput(Clock::now() + std::chrono::seconds(1))) {}
    // An exit with 3 gives 3, an end by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Connect(const std::string& path) {
    const sockaddr_un address = AddressOf(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

std::vector<int> ConnectAs(const std::string& path, uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                           size_t count) {
    const sockaddr_un address = AddressOf(path);
    int channel[2];
    // Datagrams keep message boundaries, so each one-byte message arrives with its own descriptor.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, channel) != 0) throw std::runtime_error("socketpair");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(channel[0]);
        // The user id goes last: once root is given up, the groups could no longer be changed.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(1);
        }
        for (size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const bool connected =
                fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            // A failed attempt is reported too, so the parent need not wait out the bound for it.
            char byte = connected ? 'c' : 'x';
            iovec data{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            if (connected) {
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                cmsghdr* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
            }
            if (::sendmsg(channel[1], &message, 0) != 1) ::_exit(1);
            // The descriptor in the sent message keeps the connection open after this close.
            if (fd >= 0) ::close(fd);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::vector<int> fds;
    const auto until = Clock::now() + kWaitBound;
    for (size_t i = 0; i < count; ++i) {
        pollfd readable{channel[0], POLLIN, 0};
        if (::poll(&readable, 1, MillisecondsUntil(until)) != 1) break;
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC) != 1) break;
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        // Failed attempts are skipped, so the result can be shorter than count and its indexes
        // need not match the attempts.
        if (byte != 'c' || header == nullptr || header->cmsg_type != SCM_RIGHTS) continue;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        fds.push_back(fd);
    }
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    return fds;
}

bool ClosedByPeer(int fd) {
    pollfd watched{fd, POLLIN | POLLRDHUP, 0};
    const int seconds = static_cast<int>(kWaitBound.count());
    if (::poll(&watched, 1, seconds * 1000) != 1) return false;
    char byte = 0;
    // Peeking leaves data in place for the caller. Unread bytes give false even if the peer has
    // closed behind them, so read them first.
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

bool StillOpen(int fd) {
    pollfd watched{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) == 0) return true;
    // Waiting data alone still counts as open; a peer that has shut down only its sending side
    // does not.
    return (watched.revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0;
}

}  // namespace daemon_test
