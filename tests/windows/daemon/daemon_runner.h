// Running tallidord.exe as a process for a test, as a console user would:
// its standard error captured, each wait bounded. (Its stop by Ctrl-C is
// tested from the shell: console_stop_test.sh.) The programs are found beside
// the test's own executable.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace daemon_test {

inline constexpr std::chrono::seconds kWaitBound{30};  // wine on two cores is slow

// A pipe name (\\.\pipe\...) no other test, nor another run, uses.
std::string UniquePipeName(const std::string& test);
// The client's end of the pipe, opened for overlapped I/O, waiting for a
// free instance up to the bound; INVALID_HANDLE_VALUE when none comes.
HANDLE ConnectToPipe(const std::string& pipeName);
// The path of a program beside the test's executable, and of one of the system's.
std::wstring BesideTests(const std::wstring& program);
std::wstring OfTheSystem(const std::wstring& program);

// What a program run to its end gave: its exit code and its output (standard
// output and error together).
struct Finished {
    DWORD exitCode = 0;
    std::string output;
};
std::optional<Finished> RunToEnd(const std::wstring& path, const std::vector<std::string>& arguments);

class DaemonRunner {
  public:
    explicit DaemonRunner(const std::vector<std::string>& arguments, const std::wstring& program = L"tallidord.exe");
    ~DaemonRunner();  // ended with TerminateProcess if still running
    DaemonRunner(const DaemonRunner&) = delete;
    DaemonRunner& operator=(const DaemonRunner&) = delete;

    DWORD pid() const { return process_.dwProcessId; }
    // Waits until its standard error holds `text`; false after the bound or
    // once it ended without it.
    bool WaitForOutput(const std::string& text);
    std::string Output();
    // Waits for it to end: its exit code, or nothing after the bound.
    std::optional<DWORD> Wait();
    // Ended at once, as a crash or Task Manager would end it.
    void Kill();

  private:
    void ReadOutput();

    PROCESS_INFORMATION process_{};
    HANDLE outputRead_ = INVALID_HANDLE_VALUE;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool outputClosed_ = false;
};

}  // namespace daemon_test
