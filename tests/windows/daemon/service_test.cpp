// tallidord.exe under the service control manager, as an administrator
// installs it: --install registers it (LocalService, started with the
// system, its options behind --service), sc start runs it and it serves on
// its pipe from the process the manager names, sc stop ends it cleanly,
// --uninstall removes it. Wine's manager runs every service as the one
// user of the prefix, so the account is checked as registered, not as run.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_runner.h"
#include "wire_client.h"

namespace {

using namespace daemon_test;
using namespace td::wire;

constexpr const wchar_t* kService = L"tallidord";

struct ServiceHandle {
    SC_HANDLE handle;
    explicit ServiceHandle(SC_HANDLE opened) : handle(opened) {}
    ~ServiceHandle() {
        if (handle != nullptr) ::CloseServiceHandle(handle);
    }
};

std::optional<SERVICE_STATUS_PROCESS> StatusOf(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)) {
        return std::nullopt;
    }
    return status;
}

// The manager tells a service's state only when asked: asked again until it is `state`, up to the bound.
std::optional<SERVICE_STATUS_PROCESS> WaitForState(SC_HANDLE service, DWORD state) {
    const auto until = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < until) {
        const auto status = StatusOf(service);
        if (!status) return std::nullopt;
        if (status->dwCurrentState == state) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

std::wstring Widened(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

TEST(WindowsService, InstalledStartedStoppedAndRemovedThroughTheServiceManager) {
    const std::wstring daemon = BesideTests(L"tallidord.exe");
    RunToEnd(daemon, {"--uninstall"});  // one an earlier run left behind
    const std::string pipe = UniquePipeName("service");
    const auto installed = RunToEnd(daemon, {"--install", "--sim", "--sim-readers", "2", "--pipe", pipe});
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->exitCode, 0u) << installed->output;
    // Installed twice: refused, the first one kept.
    const auto again = RunToEnd(daemon, {"--install"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->exitCode, 1u);
    EXPECT_NE(again->output.find("installed already"), std::string::npos) << again->output;

    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_NE(manager.handle, nullptr);
    auto service = std::make_unique<ServiceHandle>(
        ::OpenServiceW(manager.handle, kService, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    ASSERT_NE(service->handle, nullptr);
    {
        std::vector<BYTE> buffer(8192);
        DWORD needed = 0;
        ASSERT_TRUE(::QueryServiceConfigW(service->handle, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                          static_cast<DWORD>(buffer.size()), &needed));
        const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
        EXPECT_STREQ(config->lpServiceStartName, L"NT AUTHORITY\\LocalService");
        EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        const std::wstring command = config->lpBinaryPathName;
        EXPECT_NE(command.find(L"tallidord-sim.exe\" --service"), std::wstring::npos) << command.size();
        EXPECT_NE(command.find(L"--pipe " + Widened(pipe)), std::wstring::npos);
        EXPECT_EQ(command.find(L"--install"), std::wstring::npos);
    }

    const auto started = RunToEnd(OfTheSystem(L"sc.exe"), {"start", "tallidord"});
    ASSERT_TRUE(started);
    const auto running = WaitForState(service->handle, SERVICE_RUNNING);
    ASSERT_TRUE(running) << started->output;
    {
        WireClient client(pipe);
        // The pipe's server is the process the manager runs as the service.
        ULONG server = 0;
        ASSERT_TRUE(::GetNamedPipeServerProcessId(static_cast<HANDLE>(client.fd()), &server));
        EXPECT_EQ(server, running->dwProcessId);
        ASSERT_TRUE(client.Greet());
        const auto reply = client.Call(PlainRequest{MessageType::Enumerate});
        const auto* list = reply ? std::get_if<EnumerateReply>(&*reply) : nullptr;
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->readers.size(), 2u);

        const auto stopped = RunToEnd(OfTheSystem(L"sc.exe"), {"stop", "tallidord"});
        ASSERT_TRUE(stopped);
        const auto end = WaitForState(service->handle, SERVICE_STOPPED);
        ASSERT_TRUE(end) << stopped->output;
        EXPECT_EQ(end->dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
        // Its clients were closed as the daemon ended.
        EXPECT_FALSE(client.Next());
    }

    service.reset();  // a service is removed once no handle of it is open
    const auto removed = RunToEnd(daemon, {"--uninstall"});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->exitCode, 0u) << removed->output;
    ServiceHandle gone(::OpenServiceW(manager.handle, kService, SERVICE_QUERY_STATUS));
    EXPECT_EQ(gone.handle, nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST(WindowsService, AServiceStartedOnAPipeASquatterTookStopsWithItsError) {
    const std::wstring daemon = BesideTests(L"tallidord.exe");
    RunToEnd(daemon, {"--uninstall"});
    const std::string pipe = UniquePipeName("service-squatted");
    const std::wstring name = Widened(pipe);
    HANDLE squatter = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    const auto installed = RunToEnd(daemon, {"--install", "--sim", "--pipe", pipe});
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->exitCode, 0u) << installed->output;
    {
        ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        ServiceHandle service(::OpenServiceW(manager.handle, kService, SERVICE_QUERY_STATUS | SERVICE_START));
        ASSERT_NE(service.handle, nullptr);
        ::StartServiceW(service.handle, 0, nullptr);
        const auto end = WaitForState(service.handle, SERVICE_STOPPED);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(end->dwServiceSpecificExitCode, 1u);
    }
    ::CloseHandle(squatter);
    const auto removed = RunToEnd(daemon, {"--uninstall"});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->exitCode, 0u) << removed->output;
}

TEST(WindowsService, ServiceModeRunByHandIsRefused) {
    struct Case {
        std::vector<std::string> arguments;
        DWORD exitCode;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"--service"}, 2, "--service is for the service control manager"},
        // A service of virtual readers is tallidord-sim.exe itself, never tallidord.exe's child.
        {{"--service", "--sim"}, 1, "a service with --sim is tallidord-sim.exe itself"},
    };
    for (const Case& test : cases) {
        std::vector<std::string> arguments = test.arguments;
        arguments.insert(arguments.end(), {"--pipe", UniquePipeName("by-hand")});
        const auto run = RunToEnd(BesideTests(L"tallidord.exe"), arguments);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->exitCode, test.exitCode) << run->output;
        EXPECT_NE(run->output.find(test.said), std::string::npos) << run->output;
    }
}

}  // namespace
