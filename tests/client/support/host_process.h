// A host program of the library run as a process of its own for a test,
// with the environment the test gives it, driven line by line: a command on
// its standard input, its lines read from its standard output, each wait
// bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace client_test {

inline constexpr std::chrono::seconds kLineBound{30};  // sanitizer builds on two cores are slow

class HostProcess {
  public:
    HostProcess(const std::string& program, const std::vector<std::string>& environment);
    ~HostProcess();  // quits it, SIGKILL after the bound
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    void Send(const std::string& command);
    // The next line it writes; nothing after the bound or once it closed its output.
    std::optional<std::string> NextLine();
    // The next line that begins with `prefix`; the others before it are kept
    // for later NextLine and NextLineStartingWith calls.
    std::optional<std::string> NextLineStartingWith(const std::string& prefix);
    // Sends the command and gives the next line that begins with its reply's prefix.
    std::optional<std::string> Ask(const std::string& command, const std::string& replyPrefix);

  private:
    bool ReadMore(std::chrono::steady_clock::time_point until);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string partial_;
    std::deque<std::string> lines_;
    bool closed_ = false;
};

}  // namespace client_test
