// Running the client tests' host program.
#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace client_test {

HostProcess::HostProcess(const std::string& program, const std::vector<std::string>& environment) {
    // This holds for the whole test process, and an ignored signal stays ignored across execve, so
    // the host starts with SIGPIPE ignored too.
    signal(SIGPIPE, SIG_IGN);  // a host that ended fails the test by its missing reply, not by a signal
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of hosts started later, which would otherwise hold the
    // pipes open. The copies dup2 makes in the child do not carry the flag.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Everything the child needs is prepared before the fork.
    std::vector<std::string> variables;
    // Inherited settings of the library are dropped, so the host sees only those the test gives.
    // 13 is the length of the prefix.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "TALLIDOR_USB_", 13) != 0) variables.emplace_back(*entry);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    // These pointers lead into the strings of variables, which must not change from here until
    // execve.
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string name = program;
    char* argv[] = {name.data(), nullptr};

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // Other threads may be running at the fork, so the child makes only async-signal-safe calls
    // and allocates nothing.
    if (pid_ == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    // Without closing the child's ends here, the parent would itself hold the output pipe open and
    // never read its end.
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
}

HostProcess::~HostProcess() {
    Send("quit");
    close(input_);
    const auto until = std::chrono::steady_clock::now() + kLineBound;
    // Draining the output keeps a host that is still writing from blocking on a full pipe before
    // it can quit.
    while (!closed_ && ReadMore(until)) {}
    if (!closed_) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(output_);
}

void HostProcess::Send(const std::string& command) {
    const std::string line = command + "\n";
    // A host that has ended makes this fail; its missing reply fails the test.
    [[maybe_unused]] const ssize_t written = write(input_, line.data(), line.size());
}

// One wait and one read. True means bytes came, not that a line is complete, so callers loop.
bool HostProcess::ReadMore(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{output_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(output_, buffer, sizeof buffer);
    if (got <= 0) {
        closed_ = true;
        return false;
    }
    partial_.append(buffer, static_cast<size_t>(got));
    // After "result 0\nev", the line "result 0" is queued and "ev" waits in partial_ for the rest.
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
    }
    return true;
}

std::optional<std::string> HostProcess::NextLine() {
    const auto until = std::chrono::steady_clock::now() + kLineBound;
    while (lines_.empty()) {
        if (closed_ || !ReadMore(until)) return std::nullopt;
    }
    std::string line = lines_.front();
    lines_.pop_front();
    return line;
}

std::optional<std::string> HostProcess::NextLineStartingWith(const std::string& prefix) {
    const auto until = std::chrono::steady_clock::now() + kLineBound;
    // ReadMore only appends lines, so those already passed over need no second look.
    size_t looked = 0;
    for (;;) {
        for (; looked < lines_.size(); ++looked) {
            if (lines_[looked].rfind(prefix, 0) != 0) continue;
            std::string line = lines_[looked];
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(looked));
            return line;
        }
        if (closed_ || !ReadMore(until)) return std::nullopt;
    }
}

std::optional<std::string> HostProcess::Ask(const std::string& command, const std::string& replyPrefix) {
    // Kept lines are searched first, so an unread older line with the same prefix would be taken
    // for this reply.
    Send(command);
    return NextLineStartingWith(replyPrefix);
}

}  // namespace client_test
