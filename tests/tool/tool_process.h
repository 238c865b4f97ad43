// Runs the built tdusb as a child process and collects what it printed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

struct ToolRun {
    int exitStatus = -1;
    bool timedOut = false;  // killed at the time limit
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;  // fed to standard input
    // With `interruptAt`, the child gets `signal` (SIGINT: as from Ctrl-C)
    // once its standard error shows that text.
    std::string interruptAt;
    int signal = SIGINT;
    // A child still running then is killed with everything it started, so a
    // hang fails the test instead of holding it.
    std::chrono::seconds timeLimit{60};
    size_t addressSpaceLimit = 0;  // bytes; 0: none
    // Set in the child; the variables that choose the library are always
    // cleared first, so the caller's own settings never reach a test.
    std::vector<std::pair<std::string, std::string>> environment;
    // Run as this uid and gid, with no supplementary groups (the test runs as root).
    std::optional<std::pair<uid_t, gid_t>> runAs;
};

// The variables that choose the library and how it reaches the readers.
inline constexpr const char* kLibraryVariables[] = {"TALLIDOR_USB_LIBRARY", "TALLIDORUSB_LIBRARY", "TALLIDOR_USB_MODE",
                                                    "TALLIDOR_USB_SOCKET"};

// The child runs in a session of its own, without a controlling terminal, so
// nothing can prompt on the terminal of whoever runs the tests.
inline ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        for (const char* name : kLibraryVariables) unsetenv(name);
        for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
        if (options.addressSpaceLimit != 0) {
            const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.runAs && (setgroups(0, nullptr) != 0 ||
                              setresgid(options.runAs->second, options.runAs->second, options.runAs->second) != 0 ||
                              setresuid(options.runAs->first, options.runAs->first, options.runAs->first) != 0)) {
            _exit(126);
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!options.input.empty()) [[maybe_unused]]
        auto written = write(in[1], options.input.data(), options.input.size());
    close(in[1]);

    ToolRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    bool interrupted = false;
    const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !run.timedOut) {
            kill(-child, SIGKILL);
            run.timedOut = true;
        }
        const int ready = poll(fds, 2, run.timedOut ? -1 : static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        if (!options.interruptAt.empty() && !interrupted && run.err.find(options.interruptAt) != std::string::npos) {
            kill(child, options.signal);
            interrupted = true;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

inline ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = "", const std::string& interruptAt = "", int signal = SIGINT) {
    RunOptions options;
    options.input = input;
    options.interruptAt = interruptAt;
    options.signal = signal;
    return RunProgram(program, args, options);
}

inline ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& interruptAt = "", int signal = SIGINT) {
    return RunProgram(TDUSB_PATH, args, input, interruptAt, signal);
}

inline std::ostream& operator<<(std::ostream& os, const ToolRun& run) {
    return os << "exit " << run.exitStatus << (run.timedOut ? " (killed at the time limit)" : "") << "\n--- stdout\n"
              << run.out << "--- stderr\n"
              << run.err;
}

// A folder of its own for each test's files; the simulator's waits are
// shortened for every run.
class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tdusb-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static ToolRun Sim(std::vector<std::string> args, const std::string& input = "",
                       const std::string& interruptAt = "", int signal = SIGINT) {
        args.insert(args.begin(), {"--sim", "--sim-time-divisor", "20"});
        return RunTool(args, input, interruptAt, signal);
    }

    std::string File(const std::string& name) const { return (folder_ / name).string(); }

    std::string WriteFile(const std::string& name, const std::string& content) const {
        std::ofstream(File(name), std::ios::binary) << content;
        return File(name);
    }

    std::string ReadFile(const std::string& name) const {
        std::ifstream file(File(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

  private:
    std::filesystem::path folder_;
};

// True when `text` holds a control character other than a line feed: what
// the terminal would take as a command.
inline bool HoldsControlCharacters(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\n') || byte == 0x7F;
    });
}

// The texts of the reports the trace shows as sent (or received), joined.
inline std::string TracedText(const std::string& trace, const std::string& direction) {
    std::string text;
    size_t line = 0;
    while (line < trace.size()) {
        const size_t end = std::min(trace.find('\n', line), trace.size());
        const std::string row = trace.substr(line, end - line);
        line = end + 1;
        if (row.find("] " + direction + " ") == std::string::npos) continue;
        const size_t open = row.find('"');
        if (open != std::string::npos && row.back() == '"') text += row.substr(open + 1, row.size() - open - 2);
    }
    return text;
}
