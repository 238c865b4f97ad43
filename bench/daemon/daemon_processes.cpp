/*
 * Runs the daemon and its clients as child processes of the benchmark and talks to the daemon over
 * its Unix socket. The daemon object has to come first: clients and order links take the socket
 * path from it, and its constructor returns only once a connection has been accepted. A client is
 * driven through two pipes: it reports ready, one byte lets it go, and its further lines are read
 * one at a time. Orders are sent without waiting and merely counted; their replies are collected
 * later, one for each. Failed checks end the whole program instead of reaching the caller.
 */
#include "daemon_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

namespace bench {
namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "daemon section: %s\n", what.c_str());
    std::exit(1);
}

// Gives a connected descriptor that the caller closes, or -1. The address starts zeroed and the
// copy leaves its last byte alone, so even a path that is too long ends in a null.
int ConnectTo(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

// argv and envp for execve, made before fork (the child of a threaded
// process calls only what is safe there).
struct ExecArguments {
    // The pointers lead into these strings, so texts must not change once they are taken, and a
    // copy of the object would still point into the original. The closing null is how execve finds
    // the end.
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    explicit ExecArguments(std::vector<std::string> all) : texts(std::move(all)) {
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
    }
};

}  // namespace

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& simOptions) {
    char folder[] = "/tmp/tdusb-bench-daemon.XXXXXX";
    if (mkdtemp(folder) == nullptr) Fail("no temporary folder");
    chmod(folder, 0755);  // the clients' uids reach the socket through it
    folder_ = folder;
    socketPath_ = folder_ + "/d.sock";
    std::vector<std::string> arguments = {TD_BENCH_DAEMON_PATH, "--socket", socketPath_};
    for (int i = 0; i < kClientUids; ++i) {
        arguments.push_back("--allow-user");
        arguments.push_back(std::to_string(kFirstClientUid + uid_t(i)));
    }
    arguments.push_back("--sim");
    arguments.insert(arguments.end(), simOptions.begin(), simOptions.end());
    ExecArguments argv(arguments);
    const std::string logPath = folder_ + "/daemon.log";
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // The daemon starts with an empty environment, so no variable set for the benchmark reaches
    // it.
    char* const envp[] = {nullptr};
    pid_ = fork();
    if (pid_ == 0) {
        // The copy made by dup2 stays open across execve, while log itself is closed there by
        // O_CLOEXEC.
        dup2(log, STDERR_FILENO);
        execve(argv.pointers[0], argv.pointers.data(), envp);
        // _exit leaves the stdio buffers copied by fork unflushed; exit could print the parent's
        // pending output a second time.
        _exit(127);
    }
    close(log);
    // Tries to connect every 10 ms for about 30 s (3000 tries). The waitpid with WNOHANG notices a
    // daemon that has already ended, so a bad option fails at once rather than after the full
    // time.
    for (int tries = 0;; ++tries) {
        const int fd = ConnectTo(socketPath_);
        if (fd >= 0) {
            close(fd);
            break;
        }
        if (tries > 3000 || waitpid(pid_, nullptr, WNOHANG) == pid_) Fail("the daemon did not start (" + logPath + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

DaemonProcess::~DaemonProcess() {
    kill(pid_, SIGTERM);
    // The wait has no time limit. It comes before the clean-up because rmdir removes only an empty
    // folder: the log goes first, and the socket must be gone too.
    waitpid(pid_, nullptr, 0);
    unlink((folder_ + "/daemon.log").c_str());
    rmdir(folder_.c_str());
}

int64_t DaemonProcess::ThreadsCpuNs() const {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) Fail("cannot read " + tasks);
    int64_t sum = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        int64_t ns = 0;
        // The first number in schedstat is the time on a CPU in ns. A thread that ends between
        // readdir and the open leaves the stream unreadable and adds nothing.
        if (stat >> ns) sum += ns;
    }
    closedir(folder);
    return sum;
}

int64_t DaemonProcess::StatCpuNs() const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(file, line);
    // The fields after the command's closing parenthesis, from the third (state).
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::atoll(field.c_str());
        if (number == 15) stime = std::atoll(field.c_str());
    }
    // Ticks become ns: at 100 ticks a second, 3 user and 2 system ticks give 5 * 1000000000 / 100
    // = 50000000 ns. The figure moves in whole ticks, so short spans need ThreadsCpuNs.
    return (utime + stime) * 1000000000 / sysconf(_SC_CLK_TCK);
}

long DaemonProcess::ResidentKiB() const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    Fail("no VmRSS");
}

ClientProcess::ClientProcess(const DaemonProcess& daemon, uid_t uid, const std::vector<std::string>& arguments,
                             int stampFd) {
    std::vector<std::string> all = {TD_BENCH_CLIENT_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ExecArguments argv(all);
    // These two variables are the client's whole environment.
    ExecArguments envp({"TALLIDOR_USB_MODE=daemon", "TALLIDOR_USB_SOCKET=" + daemon.socketPath()});
    int in[2], out[2];
    // With O_CLOEXEC a client started later does not inherit these ends. If it held the write end
    // of another client's input, closing toChild_ would not end that input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Fail("no pipes");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (stampFd >= 0) dup2(stampFd, 3);
        // The order matters: once the uid is given up, the process may no longer change its groups
        // or gid. Exit code 126 tells this failure from a failed execve (127).
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
        execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
        _exit(127);
    }
    if (pid_ < 0) Fail("cannot fork a client");
    close(in[0]);
    // While the parent kept this write end open, reading from the client would never come to an
    // end.
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = fdopen(out[0], "r");
}

ClientProcess::~ClientProcess() {
    close(toChild_);
    fclose(fromChild_);
    // A stopped client could not see the end of its input, and the waitpid below would block;
    // SIGCONT lets it run on.
    kill(pid_, SIGCONT);
    waitpid(pid_, nullptr, 0);
}

std::string ClientProcess::ReadLine() {
    char line[128];
    // A line longer than 127 characters comes back in pieces over several calls. A blank line
    // gives the same empty text as the end of the output.
    if (std::fgets(line, sizeof line, fromChild_) == nullptr) return {};
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void ClientProcess::WaitReady() {
    if (ReadLine() != "ready") Fail("a client did not start (pid " + std::to_string(pid_) + ")");
}

void ClientProcess::Go() {
    const char go = 'g';
    if (write(toChild_, &go, 1) != 1) Fail("a client went");
}

SimOrderLink::SimOrderLink(const DaemonProcess& daemon) : fd_(ConnectTo(daemon.socketPath())) {
    if (fd_ < 0) Fail("cannot connect to the daemon");
    const auto hello = td::wire::EncodeRequest(nextId_++, td::wire::Hello{});
    // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that would
    // end the benchmark without a message.
    if (send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size())) Fail("no Hello");
    td::wire::DaemonMessage message;
    td::wire::Frame frame = NextFrame();
    if (td::wire::DecodeDaemonMessage(frame, message) != td::wire::WireError::None ||
        !std::holds_alternative<td::wire::Welcome>(message)) {
        Fail("no Welcome");
    }
}

SimOrderLink::~SimOrderLink() {
    close(fd_);
}

void SimOrderLink::Send(td::wire::SimOrder order) {
    const auto frame = td::wire::EncodeRequest(nextId_++, td::wire::SimOrderRequest{order, 0, {}});
    if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) Fail("no order sent");
    ++unanswered_;
}

void SimOrderLink::TakeReplies() {
    // Replies are counted, not matched to orders by id. With nothing outstanding the call returns
    // at once.
    for (; unanswered_ > 0; --unanswered_) {
        td::wire::DaemonMessage message;
        const td::wire::Frame frame = NextFrame();
        if (td::wire::DecodeDaemonMessage(frame, message) != td::wire::WireError::None ||
            !std::holds_alternative<td::wire::ResultReply>(message) ||
            std::get<td::wire::ResultReply>(message).result != TD_OK) {
            Fail("a simulator order failed");
        }
    }
}

td::wire::Frame SimOrderLink::NextFrame() {
    for (;;) {
        td::wire::Frame frame;
        if (!pending_.empty()) {
            const auto step = reader_.Read(pending_, frame);
            // One recv may bring part of a frame or several frames. What the reader has consumed
            // is dropped, and the rest stays in pending_ for the next round or the next call.
            pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(step.consumed));
            if (step.status == td::wire::FrameReader::Status::Failed) Fail("a bad frame from the daemon");
            if (step.status == td::wire::FrameReader::Status::FrameReady) return frame;
        }
        pollfd ready{fd_, POLLIN, 0};
        // The 10 s limit holds for each wait for bytes, not for the whole frame.
        if (poll(&ready, 1, 10000) <= 0) Fail("the daemon does not answer");
        uint8_t chunk[4096];
        const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) Fail("the daemon closed the connection");
        pending_.insert(pending_.end(), chunk, chunk + got);
    }
}

}  // namespace bench
