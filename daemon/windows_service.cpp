/*
 * Runs the daemon as a Windows service, registers and removes that service, and turns console and
 * service stop requests into one call of a stored action. RunAsService stores the serve function
 * and blocks in the dispatcher, which calls ServiceMain on another thread; that runs the function
 * and reports its outcome to the service control manager. ServiceControl and ConsoleControl both
 * end in AskToStop, which meets SetStopAction under one mutex, so either may come first. The
 * Windows callbacks are given no context here, so this state lives in file-level variables.
 * InstallService and UninstallService use none of it and talk to the manager directly.
 */
#include "windows_service.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics.h"

namespace tallidord {
namespace {

// Both the key under which the service is registered, opened and deleted and the event log source;
// a service installed under an earlier value would no longer be found by UninstallService.
constexpr const wchar_t* kServiceNameWide = L"tallidord";
constexpr const wchar_t* kDisplayName = L"Tallidor reader daemon";
constexpr const wchar_t* kDescription =
    L"Owns the Tallidor readers of this machine and serves them to several programs over \\\\.\\pipe\\tallidord.";
constexpr const wchar_t* kServiceAccount = L"NT AUTHORITY\\LocalService";
// How long --uninstall waits for a running service to stop.
constexpr auto kStopBound = std::chrono::seconds(30);
// Milliseconds the manager is told to expect a pending start or stop to take; ReportStatus sends
// it in those two states only.
constexpr DWORD kStopWaitHintMs = 10000;

// Guards gStopAction and gStopAsked, since stops arrive on threads other than the one that serves.
std::mutex gStopMutex;
std::function<void()> gStopAction;
// Set by the first stop and not cleared again, so an action stored later still runs.
bool gStopAsked = false;

// Stays null in a console run, which makes ReportStatus do nothing there.
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
std::function<int()> gServe;
// Starts as failure, so RunAsService reports one if ServiceMain returns before it could serve.
int gServeStatus = kExitFailure;

// Windows calls this on a thread of its own. TRUE ends the search for a handler; FALSE passes the
// event on to the next one, in the end the system's default.
BOOL WINAPI ConsoleControl(DWORD control) {
    switch (control) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            AskToStop();
            return TRUE;
        default:
            return FALSE;
    }
}

void ReportStatus(DWORD state, DWORD exitCode = NO_ERROR, DWORD specificExit = 0) {
    if (gStatusHandle == nullptr) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Stop and shutdown are accepted only while running, so the manager refuses a stop during the
    // start rather than passing it to ServiceControl.
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = specificExit;
    status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? kStopWaitHintMs : 0;
    ::SetServiceStatus(gStatusHandle, &status);
}

DWORD WINAPI ServiceControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // Reported before the stop is asked for: the other way round, ServiceMain could
            // already have reported SERVICE_STOPPED and this would overwrite it with a pending
            // state.
            ReportStatus(SERVICE_STOP_PENDING);
            AskToStop();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
    gStatusHandle = ::RegisterServiceCtrlHandlerExW(kServiceNameWide, &ServiceControl, nullptr);
    if (gStatusHandle == nullptr) return;
    ReportStatus(SERVICE_START_PENDING);
    gServeStatus = gServe();
    if (gServeStatus == kExitOk) {
        ReportStatus(SERVICE_STOPPED);
    } else {
        // ERROR_SERVICE_SPECIFIC_ERROR tells the manager to take the exit code from the
        // service-specific field, where the daemon's own status goes.
        ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(gServeStatus));
    }
}

// One argument as the C runtime reads it back from a command line.
std::wstring Quoted(const std::wstring& argument) {
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    // Backslashes are held back until the next character shows whether they precede a quote: a\b c
    // keeps its single one, while a\"b becomes "a\\\"b", with 1 * 2 + 1 = 3 backslashes before the
    // inner quote.
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

std::wstring Widened(const char* text) {
    // With -1 as the input length the count includes the terminator: "ab" gives 3, and the resize
    // below cuts the string back to 2.
    const int length = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), length);
    wide.resize(static_cast<size_t>(length) - 1);
    return wide;
}

// The folder keeps its trailing separator, so a file name can be appended directly.
std::wstring OwnFolder() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A truncated path returns the full buffer size, so only a smaller length proves that it
        // fitted; otherwise the buffer doubles and the call is repeated.
        if (length < path.size()) {
            std::wstring own(path.data(), length);
            return own.substr(0, own.find_last_of(L"\\/") + 1);
        }
        path.resize(path.size() * 2);
    }
}

// Closes a service manager handle at the end of its scope; null is allowed and means that opening
// failed. Copying is deleted because two owners would close the same handle twice.
struct ServiceHandle {
    SC_HANDLE handle;
    explicit ServiceHandle(SC_HANDLE opened) : handle(opened) {}
    ~ServiceHandle() {
        if (handle != nullptr) ::CloseServiceHandle(handle);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
};

// Must be called straight after the failing call, since another Windows call in between may
// replace the last error.
int Failed(const char* what) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
        std::fprintf(stderr, "tallidord: %s: access denied (run it as an administrator)\n", what);
    } else {
        std::fprintf(stderr, "tallidord: %s: error %lu\n", what, error);
    }
    return kExitFailure;
}

}  // namespace

// The action runs with the mutex held, so it must not call SetStopAction or AskToStop itself. In
// return, once a call with an empty action is back, the former action is no longer running and
// what it refers to may be destroyed.
void SetStopAction(std::function<void()> action) {
    std::lock_guard lock(gStopMutex);
    gStopAction = std::move(action);
    if (gStopAsked && gStopAction) gStopAction();
}

void AskToStop() {
    std::lock_guard lock(gStopMutex);
    gStopAsked = true;
    if (gStopAction) gStopAction();
}

void TakeConsoleStops() {
    ::SetConsoleCtrlHandler(&ConsoleControl, TRUE);
}

int InstallService(int argc, char** argv, const DaemonOptions& options) {
    const std::wstring program = OwnFolder() + (options.sim ? L"tallidord-sim.exe" : L"tallidord.exe");
    if (::GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::fprintf(stderr, "tallidord: --install: %ls is not there\n", program.c_str());
        return kExitFailure;
    }
    // The program's path always quoted, so that no folder on the way is read as the program.
    std::wstring command = L"\"" + program + L"\" --service";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // These two choose another way of running and would contradict --service; the rest is
        // kept, so --install --sim is registered as --service --sim.
        if (argument == "--install" || argument == "--foreground") continue;
        command += L" " + Quoted(Widened(argv[i]));
    }
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (manager.handle == nullptr) return Failed("cannot open the service control manager");
    // LocalService: the least account that may impersonate its clients (for
    // their accounts) and open the readers; never LocalSystem. Its password
    // is none.
    ServiceHandle service(::CreateServiceW(manager.handle, kServiceNameWide, kDisplayName,
                                           SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                           nullptr, kServiceAccount, L""));
    if (service.handle == nullptr) {
        if (::GetLastError() == ERROR_SERVICE_EXISTS) {
            std::fprintf(stderr, "tallidord: the service %s is installed already (tallidord --uninstall first)\n",
                         kServiceName);
            return kExitFailure;
        }
        return Failed("cannot create the service");
    }
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
    ::ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &description);
    std::printf("tallidord: the service %s is installed: %ls\n", kServiceName, command.c_str());
    return kExitOk;
}

int UninstallService() {
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.handle == nullptr) return Failed("cannot open the service control manager");
    ServiceHandle service(
        ::OpenServiceW(manager.handle, kServiceNameWide, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (service.handle == nullptr) {
        if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
            std::fprintf(stderr, "tallidord: there is no service %s\n", kServiceName);
            return kExitFailure;
        }
        return Failed("cannot open the service");
    }
    SERVICE_STATUS status{};
    // Fails when the service is not running, among other cases; the wait is then skipped and the
    // removal tried at once.
    if (::ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) {
        const auto until = std::chrono::steady_clock::now() + kStopBound;
        while (status.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the manager has no wait for it
            // Leaves the last known state in status, so the message below still appears unless
            // that state was stopped.
            if (!::QueryServiceStatus(service.handle, &status)) break;
        }
        if (status.dwCurrentState != SERVICE_STOPPED) {
            std::fprintf(stderr, "tallidord: the service %s did not stop; it is removed once it does\n", kServiceName);
        }
    }
    // Only marks the service for deletion; the manager drops it once it has stopped and its open
    // handles are closed.
    if (!::DeleteService(service.handle)) return Failed("cannot remove the service");
    std::printf("tallidord: the service %s is removed\n", kServiceName);
    return kExitOk;
}

int RunAsService(std::function<int()> serve) {
    // Stored before the dispatcher starts, because ServiceMain calls it from there.
    gServe = std::move(serve);
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceNameWide), &ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped, by which time ServiceMain has set gServeStatus.
    // Started by hand, the process has no manager to connect to, and the result is kExitUsage.
    if (!::StartServiceCtrlDispatcherW(table)) {
        if (::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            std::fprintf(stderr,
                         "tallidord: --service is for the service control manager (run it with --foreground, or "
                         "install it with --install)\n");
            return kExitUsage;
        }
        return Failed("cannot reach the service control manager");
    }
    return gServeStatus;
}

void ReportServiceRunning() {
    ReportStatus(SERVICE_RUNNING);
}

// Needs no status handle and reports no state; the SERVICE_STOPPED report follows from ServiceMain
// when the serve function returns. If the log cannot be opened, the text is dropped silently.
void ReportServiceFailure(const char* text) {
    HANDLE log = ::RegisterEventSourceW(nullptr, kServiceNameWide);
    if (log == nullptr) return;
    const std::wstring line = L"tallidord: " + Widened(text);
    const wchar_t* strings[] = {line.c_str()};
    ::ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(log);
}

}  // namespace tallidord
