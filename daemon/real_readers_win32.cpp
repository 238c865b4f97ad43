// tallidord.exe's readers are real: --sim hands the daemon over to
// tallidord-sim.exe beside it, run as a child that ends with this process,
// and simulator orders are refused.
#include <windows.h>

#include <string>
#include <vector>

#include "start_error.h"
#include "virtual_readers.h"

namespace tallidord {
namespace {

class NoVirtualReaders final : public VirtualReaders {
  public:
    bool Simulated() const override { return false; }
    int32_t Obey(const td::wire::SimOrderRequest&, const std::string&) override { return TD_ERR_NOT_IMPLEMENTED; }
};

std::wstring OwnFolder() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) throw StartError("cannot find its own executable: error " + std::to_string(::GetLastError()));
        if (length < path.size()) {
            std::wstring own(path.data(), length);
            return own.substr(0, own.find_last_of(L"\\/") + 1);
        }
        path.resize(path.size() * 2);
    }
}

BOOL WINAPI LeaveStopsToTheChild(DWORD) {
    return TRUE;  // the console's Ctrl-C reaches the child too, which ends; this process follows it
}

}  // namespace

void HandOverForSimulation(const DaemonOptions& options, char**) {
    if (!options.sim) return;
    if (options.service == ServiceAction::Run) {
        throw StartError(
            "a service with --sim is tallidord-sim.exe itself (tallidord --install --sim registers it so)");
    }
    const std::wstring simulator = OwnFolder() + L"tallidord-sim.exe";
    // The child goes when this process goes, however it ends.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job != nullptr) ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // The same command line: the child reads the same options.
    std::wstring commandLine = ::GetCommandLineW();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(simulator.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                          nullptr, &startup, &child)) {
        const DWORD error = ::GetLastError();
        if (job != nullptr) ::CloseHandle(job);
        throw StartError("--sim needs tallidord-sim.exe beside tallidord.exe, which cannot be run: error " +
                         std::to_string(error));
    }
    if (job != nullptr) ::AssignProcessToJobObject(job, child.hProcess);
    ::SetConsoleCtrlHandler(&LeaveStopsToTheChild, TRUE);
    ::ResumeThread(child.hThread);
    ::CloseHandle(child.hThread);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 1;
    ::GetExitCodeProcess(child.hProcess, &status);
    ::ExitProcess(status);
}

std::unique_ptr<VirtualReaders> StartVirtualReaders(const DaemonOptions&, std::function<void()>) {
    return std::make_unique<NoVirtualReaders>();
}

}  // namespace tallidord
