/*
 * Runs a program with its standard output and error on one pipe, either to its end in one call or
 * in the background while a test talks to it. Both ways go through Start, which hands back the
 * process handles and the pipe's reading end. For a background program a thread appends the output
 * to output_ under mutex_ and signals changed_, on which WaitForOutput sleeps; outputClosed_ tells
 * it that no more will come.
 */
#include "daemon_runner.h"

#include <atomic>

namespace daemon_test {
namespace {

// Each char becomes one wide character without a code page conversion, so this suits ASCII text
// only.
std::wstring Widened(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// One argument as the C runtime reads it back (the tests' arguments hold
// no quotes).
std::wstring CommandLine(const std::wstring& program, const std::vector<std::string>& arguments) {
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string& argument : arguments) {
        // Quoted only when it holds a space: --pipe and two words become --pipe "two words".
        line += argument.find(' ') == std::string::npos ? L" " + Widened(argument) : L" \"" + Widened(argument) + L"\"";
    }
    return line;
}

// A process with its standard output and error on a pipe whose reading end is returned.
bool Start(const std::wstring& path, const std::vector<std::string>& arguments, DWORD flags,
           PROCESS_INFORMATION& process, HANDLE& outputRead) {
    // The daemon says "serving on" at the information level.
    ::SetEnvironmentVariableW(L"TALLIDOR_USB_DEBUG", L"3");
    // Both ends are made inheritable, then the reading end is taken out again, so the child gets
    // only the writing end.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE outputWrite = INVALID_HANDLE_VALUE;
    if (!::CreatePipe(&outputRead, &outputWrite, &inheritable, 0)) return false;
    ::SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outputWrite;
    startup.hStdError = outputWrite;
    std::wstring line = CommandLine(path, arguments);
    // The parent's writing end is closed whether or not this succeeds: while it stayed open,
    // ReadFile would never see the pipe end.
    const BOOL started = ::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                          &startup, &process);
    ::CloseHandle(outputWrite);
    if (!started) {
        ::CloseHandle(outputRead);
        // Keeps ~DaemonRunner from closing the handle a second time.
        outputRead = INVALID_HANDLE_VALUE;
    }
    return started;
}

}  // namespace

std::string UniquePipeName(const std::string& test) {
    // The process id separates test programs running at once, the count the calls within one:
    // "service" in process 1234 first gives tallidord-test-service-1234-0.
    static std::atomic<unsigned> count{0};
    return R"(\\.\pipe\tallidord-test-)" + test + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(count++);
}

HANDLE ConnectToPipe(const std::string& pipeName) {
    const std::wstring name = Widened(pipeName);
    const auto until = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < until) {
        // The rights the pipe grants its clients: GENERIC_WRITE would ask for
        // FILE_CREATE_PIPE_INSTANCE too, which Windows refuses every client
        // but the daemon's own account (wine grants everything).
        HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                    OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        // Only a busy pipe is tried again; a missing one fails at once. Another client may take
        // the freed instance first, so the loop opens anew after the wait.
        if (::GetLastError() != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
        ::WaitNamedPipeW(name.c_str(), 1000);  // the next instance
    }
    return INVALID_HANDLE_VALUE;
}

std::wstring BesideTests(const std::wstring& program) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring own(path, length);
    return own.substr(0, own.find_last_of(L"\\/") + 1) + program;
}

std::wstring OfTheSystem(const std::wstring& program) {
    wchar_t folder[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder, length) + L"\\" + program;
}

std::optional<Finished> RunToEnd(const std::wstring& path, const std::vector<std::string>& arguments) {
    PROCESS_INFORMATION process{};
    HANDLE outputRead = INVALID_HANDLE_VALUE;
    if (!Start(path, arguments, 0, process, outputRead)) return std::nullopt;
    // The output is drained before the wait, since a child facing a full pipe would block in its
    // write and never end.
    Finished finished;
    char chunk[1024];
    DWORD got = 0;
    while (::ReadFile(outputRead, chunk, sizeof chunk, &got, nullptr) && got > 0) finished.output.append(chunk, got);
    ::CloseHandle(outputRead);
    const bool ended =
        ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(kWaitBound.count() * 1000)) == WAIT_OBJECT_0;
    ::GetExitCodeProcess(process.hProcess, &finished.exitCode);
    if (!ended) ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    if (!ended) return std::nullopt;
    return finished;
}

DaemonRunner::DaemonRunner(const std::vector<std::string>& arguments, const std::wstring& program) {
    if (!Start(BesideTests(program), arguments, 0, process_, outputRead_)) {
        // No reader thread will set this, and without it WaitForOutput would sleep for the whole
        // bound.
        outputClosed_ = true;
        return;
    }
    reader_ = std::thread([this] { ReadOutput(); });
}

DaemonRunner::~DaemonRunner() {
    if (process_.hProcess != nullptr) {
        // The process ends first so that the reader's ReadFile can return, and the reading handle
        // is closed only after the join.
        Kill();
        ::CloseHandle(process_.hThread);
        ::CloseHandle(process_.hProcess);
    }
    if (reader_.joinable()) reader_.join();
    if (outputRead_ != INVALID_HANDLE_VALUE) ::CloseHandle(outputRead_);
}

void DaemonRunner::ReadOutput() {
    char chunk[1024];
    DWORD got = 0;
    // The blocking read is done without the lock, so Output and WaitForOutput can go on meanwhile.
    while (::ReadFile(outputRead_, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        std::lock_guard lock(mutex_);
        output_.append(chunk, got);
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    outputClosed_ = true;
    changed_.notify_all();
}

bool DaemonRunner::WaitForOutput(const std::string& text) {
    std::unique_lock lock(mutex_);
    // The closing of the output also ends the wait, so the text is looked for once more, still
    // under the lock. All output since the start is searched and none is used up.
    return changed_.wait_for(lock, kWaitBound, [&] {
        return output_.find(text) != std::string::npos || outputClosed_;
    }) && output_.find(text) != std::string::npos;
}

std::string DaemonRunner::Output() {
    std::lock_guard lock(mutex_);
    return output_;
}

std::optional<DWORD> DaemonRunner::Wait() {
    if (process_.hProcess == nullptr ||
        ::WaitForSingleObject(process_.hProcess, static_cast<DWORD>(kWaitBound.count() * 1000)) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    // The second call finds the thread joined already and skips this.
    if (reader_.joinable()) reader_.join();  // its output is all there
    return code;
}

void DaemonRunner::Kill() {
    // A program that has ended keeps its own exit code. TerminateProcess only begins the ending,
    // hence the second wait.
    if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(process_.hProcess, 1);
        ::WaitForSingleObject(process_.hProcess, INFINITE);
    }
}

}  // namespace daemon_test
