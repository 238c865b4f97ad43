// TallidorUSB.dll as the daemon's client under wine: tallidord.exe --sim on
// a pipe of each test's own, host programs of the DLL several at once
// (client_host.exe driven line by line, tdusb.exe watching, the quickstart
// example reading), and a squatter on the default pipe. Every test runs in a
// wine prefix of this program's own, one at a time (they share the default
// pipe's name): a pipe is seen only by the programs of one wine server.
//
// wine runs every program as one user, so the pipe's security descriptor and
// the accounts the service admits cannot be shown here; the check of the
// server's process against the service control manager can.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <span>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_runner.h"
#include "protocol/daemon_wire.h"
#include "tallidor_usb.h"
#include "wire_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLineWait = std::chrono::seconds(30);  // generous: wine on a loaded 2-core machine
const std::string kKeyId = "5A00000003E9";            // the key on the daemon's first virtual reader
const std::string kDefaultPipe = R"(\\.\pipe\tallidord)";

std::string ProgramFolder() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

std::string Result(int32_t code) {
    return "result " + std::to_string(code);
}

// A pipe name no other test uses.
std::string FreshPipe() {
    return daemon_test::UniquePipeName(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// This process's environment without the library's variables, and `extra`.
std::string EnvironmentWith(const std::vector<std::string>& extra) {
    std::string block;
    char* const strings = GetEnvironmentStringsA();
    for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
        const std::string text(entry);
        if (text.rfind("TALLIDOR_USB_", 0) == 0) continue;
        block += text;
        block.push_back('\0');
    }
    FreeEnvironmentStringsA(strings);
    for (const auto& text : extra) {
        block += text;
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// A program of this folder, its standard output and error read line by line
// by a thread of the test's, its standard input a pipe the test writes.
class Child {
  public:
    Child(const std::string& program, const std::string& arguments, const std::vector<std::string>& environment) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE outputRead = nullptr, outputWrite = nullptr, inputRead = nullptr;
        EXPECT_TRUE(CreatePipe(&outputRead, &outputWrite, &inherit, 0));
        EXPECT_TRUE(CreatePipe(&inputRead, &input_, &inherit, 0));
        SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inputRead;
        startup.hStdOutput = outputWrite;
        startup.hStdError = outputWrite;
        std::string command = "\"";
        command.append(ProgramFolder()).append(program).append("\" ").append(arguments);
        std::string block = EnvironmentWith(environment);
        started_ = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr, &startup,
                                  &process_) != FALSE;
        EXPECT_TRUE(started_) << command << ": Windows error " << GetLastError();
        CloseHandle(outputWrite);
        CloseHandle(inputRead);
        reader_ = std::thread([this, outputRead] { ReadLines(outputRead); });
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        CloseInput();
        if (started_) {
            if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0) Kill();
            CloseHandle(process_.hProcess);
            CloseHandle(process_.hThread);
        }
        reader_.join();
    }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        DWORD written = 0;
        WriteFile(input_, text.data(), DWORD(text.size()), &written, nullptr);
    }
    void CloseInput() {
        if (input_ != nullptr) CloseHandle(input_);
        input_ = nullptr;
    }
    // Kills the program as a crash would; its pipes close.
    void Kill() {
        if (!started_) return;
        TerminateProcess(process_.hProcess, 9);
        WaitForSingleObject(process_.hProcess, INFINITE);
    }
    int ExitCode() {
        WaitForSingleObject(process_.hProcess, 60000);
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return int(code);
    }

    // The next line that begins with `prefix` (or holds `text`); the lines
    // before it are passed over.
    std::optional<std::string> Next(const std::string& prefix) {
        return NextWhere([&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }
    std::optional<std::string> NextHolding(const std::string& text) {
        return NextWhere([&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    template <typename Match>
    std::optional<std::string> NextWhere(Match matches) {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.pop_front();
                seen_ += line + "\n";
                if (matches(line)) return line;
            }
            if (ended_ || !changed_.wait_for(lock, kLineWait, [this] { return !lines_.empty() || ended_; })) {
                return std::nullopt;
            }
        }
    }
    std::string Ask(const std::string& command, const std::string& prefix) {
        Send(command);
        return Next(prefix).value_or("(no line starting with '" + prefix + "'; seen: " + Seen() + ")");
    }
    std::string Seen() {
        const std::lock_guard lock(mutex_);
        return seen_;
    }
    DWORD ProcessId() const { return process_.dwProcessId; }

  private:
    void ReadLines(HANDLE output) {
        std::string partial;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(output, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            partial.append(buffer, got);
            for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
                std::string line = partial.substr(0, end);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                partial.erase(0, end + 1);
                const std::lock_guard lock(mutex_);
                lines_.push_back(std::move(line));
                changed_.notify_all();
            }
        }
        CloseHandle(output);
        const std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    bool started_ = false;
    PROCESS_INFORMATION process_{};
    HANDLE input_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::string seen_;
    bool ended_ = false;
    std::thread reader_;
};

// tallidord.exe --foreground --sim on `pipe`, once it serves.
std::unique_ptr<daemon_test::DaemonRunner> StartDaemon(const std::string& pipe) {
    auto daemon =
        std::make_unique<daemon_test::DaemonRunner>(std::vector<std::string>{"--foreground", "--sim", "--pipe", pipe});
    EXPECT_TRUE(daemon->WaitForOutput("serving on " + pipe)) << daemon->Output();
    return daemon;
}

std::unique_ptr<Child> StartSquatter(const std::string& pipe) {
    auto squatter = std::make_unique<Child>("pipe_squatter.exe", pipe, std::vector<std::string>{});
    EXPECT_TRUE(squatter->Next("ready"));
    return squatter;
}

// The hosts' diagnostics come with their lines, for the failures' messages.
std::vector<std::string> DaemonMode(const std::string& pipe) {
    return {"TALLIDOR_USB_MODE=daemon", "TALLIDOR_USB_PIPE=" + pipe, "TALLIDOR_USB_DEBUG=3"};
}

std::unique_ptr<Child> Host(const std::vector<std::string>& environment) {
    return std::make_unique<Child>("client_host.exe", "", environment);
}

// A host that has found, opened and is watching the daemon's reader.
std::unique_ptr<Child> WatchingHost(const std::string& pipe) {
    auto host = Host(DaemonMode(pipe));
    EXPECT_EQ(host->Ask("scan", "readers"), "readers 1");
    EXPECT_EQ(host->Ask("connect", "result"), Result(TD_OK));
    EXPECT_EQ(host->Ask("key", "result"), Result(TD_OK) + " 1 " + kKeyId);
    EXPECT_EQ(host->Ask("watch", "result"), Result(TD_OK));
    return host;
}

// The test's own connection to the daemon: it moves the key of the daemon's
// first virtual reader. The hosts' switches start and end the daemon's
// watch, and with it the reader's event thread.
class KeyMover {
  public:
    explicit KeyMover(const std::string& pipe) : client_(pipe) { EXPECT_NE(client_.OpenReader(), 0u); }
    void Move(td::wire::SimOrder order) {
        const auto reply = client_.Call(td::wire::SimOrderRequest{order, 0, ""});
        ASSERT_TRUE(reply);
        EXPECT_EQ(daemon_test::ResultOf(*reply), TD_OK);
    }

  private:
    daemon_test::WireClient client_;
};

// ---- The mode decision -------------------------------------------------------

enum class AtPipe {
    Nothing,
    Daemon,             // tallidord.exe on a pipe TALLIDOR_USB_PIPE names
    DaemonAtDefault,    // tallidord.exe as a console program on the default pipe: not the service
    SquatterAtDefault,  // a program that took the default pipe's name
    SilentNamed,        // the same on a pipe TALLIDOR_USB_PIPE names: not checked, never answers
};

struct ModeCase {
    const char* name;
    AtPipe atPipe;
    const char* modeSetting;  // TALLIDOR_USB_MODE, or null for none
    int readers;              // after a scan: the daemon has one; wine has no reader of its own
    const char* modeLine;     // in the diagnostics
};

TEST(DaemonClientMode, IsTakenAtTheFirstScanFromWhatServesThePipe) {
    const ModeCase cases[] = {
        {"direct, a daemon", AtPipe::Daemon, "direct", 0, "mode: direct (TALLIDOR_USB_MODE)"},
        {"direct, a squatter", AtPipe::SquatterAtDefault, "direct", 0, "mode: direct (TALLIDOR_USB_MODE)"},
        {"auto, nothing", AtPipe::Nothing, nullptr, 0, "mode: direct (no reader daemon at"},
        {"auto, a daemon", AtPipe::Daemon, nullptr, 1, "mode: daemon"},
        {"auto (said), a daemon", AtPipe::Daemon, "auto", 1, "mode: daemon"},
        {"auto, a squatter", AtPipe::SquatterAtDefault, nullptr, 0,
         "which cannot be used: the process listening there is not the daemon"},
        {"auto, a console daemon on the default pipe", AtPipe::DaemonAtDefault, nullptr, 0,
         "which cannot be used: the process listening there is not the daemon"},
        {"auto, a silent named pipe", AtPipe::SilentNamed, nullptr, 0,
         "which cannot be used: the daemon did not answer in time"},
        {"daemon, nothing", AtPipe::Nothing, "daemon", 0, "which cannot be used: no daemon listens there"},
        {"daemon, a daemon", AtPipe::Daemon, "daemon", 1, "mode: daemon"},
        {"daemon, a squatter", AtPipe::SquatterAtDefault, "daemon", 0,
         "which cannot be used: the process listening there is not the daemon"},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pipe = FreshPipe();
        std::unique_ptr<daemon_test::DaemonRunner> daemon;
        std::unique_ptr<Child> squatter;
        std::vector<std::string> environment = {"TALLIDOR_USB_DEBUG=3"};
        if (c.modeSetting != nullptr) environment.push_back(std::string("TALLIDOR_USB_MODE=") + c.modeSetting);
        switch (c.atPipe) {
            case AtPipe::Nothing:
                break;
            case AtPipe::Daemon:
                daemon = StartDaemon(pipe);
                environment.push_back("TALLIDOR_USB_PIPE=" + pipe);
                break;
            case AtPipe::DaemonAtDefault:
                daemon = StartDaemon(kDefaultPipe);
                break;
            case AtPipe::SquatterAtDefault:
                squatter = StartSquatter(kDefaultPipe);
                break;
            case AtPipe::SilentNamed:
                squatter = StartSquatter(pipe);
                environment.push_back("TALLIDOR_USB_PIPE=" + pipe);
                break;
        }
        auto host = Host(environment);
        EXPECT_EQ(host->Ask("scan", "readers"), "readers " + std::to_string(c.readers));
        host->CloseInput();
        EXPECT_EQ(host->ExitCode(), 0);
        EXPECT_NE(host->Seen().find(c.modeLine), std::string::npos) << host->Seen();
        if (std::string(c.modeLine).find("not the daemon") != std::string::npos) {
            EXPECT_NE(host->Seen().find("the tallidord service is not running; nothing was sent"), std::string::npos)
                << host->Seen();
        }
    }
}

// Whether the service reaches `state`, asked again until it does, up to the
// bound; `seen` says what the manager said last.
bool ServiceReaches(DWORD state, std::string& seen) {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE service = manager ? OpenServiceW(manager, L"tallidord", SERVICE_QUERY_STATUS) : nullptr;
    seen = service ? "" : "no service handle: Windows error " + std::to_string(GetLastError());
    bool reached = false;
    const auto until = Clock::now() + kLineWait;
    while (service != nullptr && !reached && Clock::now() < until) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                  &needed)) {
            seen = "no status: Windows error " + std::to_string(GetLastError());
            break;
        }
        seen = "state " + std::to_string(status.dwCurrentState) + ", exit code " +
               std::to_string(status.dwWin32ExitCode) + "/" + std::to_string(status.dwServiceSpecificExitCode);
        reached = status.dwCurrentState == state;
        if (!reached) Sleep(100);
    }
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return reached;
}

TEST(DaemonClientMode, TheRunningServiceOnTheDefaultPipeIsTheDaemon) {
    const std::wstring tallidord = daemon_test::BesideTests(L"tallidord.exe");
    daemon_test::RunToEnd(tallidord, {"--uninstall"});  // one an earlier run left behind
    const auto installed = daemon_test::RunToEnd(tallidord, {"--install", "--sim"});
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->exitCode, 0u) << installed->output;
    const auto started = daemon_test::RunToEnd(daemon_test::OfTheSystem(L"sc.exe"), {"start", "tallidord"});
    ASSERT_TRUE(started);
    std::string seen;
    ASSERT_TRUE(ServiceReaches(SERVICE_RUNNING, seen)) << seen << "; " << started->output;
    const HANDLE serving = daemon_test::ConnectToPipe(kDefaultPipe);  // its pipe is there
    ASSERT_NE(serving, INVALID_HANDLE_VALUE);
    CloseHandle(serving);
    {
        auto host = Host({"TALLIDOR_USB_DEBUG=3"});
        EXPECT_EQ(host->Ask("scan", "readers"), "readers 1");
        EXPECT_EQ(host->Ask("connect", "result"), Result(TD_OK));
        EXPECT_EQ(host->Ask("key", "result"), Result(TD_OK) + " 1 " + kKeyId);
        EXPECT_NE(host->Seen().find("mode: daemon (pipe " + kDefaultPipe + ")"), std::string::npos) << host->Seen();
    }
    daemon_test::RunToEnd(daemon_test::OfTheSystem(L"sc.exe"), {"stop", "tallidord"});
    EXPECT_TRUE(ServiceReaches(SERVICE_STOPPED, seen)) << seen;
    const auto removed = daemon_test::RunToEnd(tallidord, {"--uninstall"});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->exitCode, 0u) << removed->output;
}

// ---- Several programs at once -------------------------------------------------

TEST(DaemonClient, TdusbWatchesWhileTheExampleReadsTheSameReader) {
    const std::string pipe = FreshPipe();
    const auto daemon = StartDaemon(pipe);
    Child watcher("tdusb.exe", "watch", DaemonMode(pipe));
    ASSERT_TRUE(watcher.Next("watching reader")) << watcher.Seen();
    Child reader("daemon_client_quickstart.exe", "", DaemonMode(pipe));
    EXPECT_TRUE(reader.Next("key " + kKeyId)) << reader.Seen();
    EXPECT_EQ(reader.ExitCode(), 0) << reader.Seen();
    KeyMover mover(pipe);
    mover.Move(td::wire::SimOrder::Remove);
    EXPECT_TRUE(watcher.NextHolding("KEY_REMOVED")) << watcher.Seen();
    mover.Move(td::wire::SimOrder::Place);
    EXPECT_TRUE(watcher.NextHolding("KEY_PRESENT")) << watcher.Seen();
    watcher.Kill();
}

TEST(DaemonClient, EveryWatchingProgramGetsEveryKeyEventInOrder) {
    const std::string pipe = FreshPipe();
    const auto daemon = StartDaemon(pipe);
    auto first = WatchingHost(pipe);
    auto second = WatchingHost(pipe);
    const td::wire::SimOrder moves[] = {td::wire::SimOrder::Remove, td::wire::SimOrder::Place,
                                        td::wire::SimOrder::Remove, td::wire::SimOrder::Place};
    KeyMover mover(pipe);
    for (const auto move : moves) mover.Move(move);
    for (Child* host : {first.get(), second.get()}) {
        for (const auto move : moves) {
            const std::string expected = move == td::wire::SimOrder::Place ? "event 1 " + kKeyId : "event 0 ";
            EXPECT_EQ(host->Next("event").value_or("none").rfind(expected, 0), 0U) << host->Seen();
        }
        EXPECT_EQ(host->Ask("unwatch", "result"), Result(TD_OK)) << host->Seen() << daemon->Output();
    }
}

TEST(DaemonClient, AProgramThatChangesTheReaderMakesTheOthersBusyUntilItEnds) {
    const std::string pipe = FreshPipe();
    const auto daemon = StartDaemon(pipe);
    auto holder = Host(DaemonMode(pipe));
    auto other = Host(DaemonMode(pipe));
    for (Child* host : {holder.get(), other.get()}) {
        EXPECT_EQ(host->Ask("scan", "readers"), "readers 1");
        EXPECT_EQ(host->Ask("connect", "result"), Result(TD_OK));
    }
    EXPECT_EQ(other->Ask("key", "result").rfind(Result(TD_OK), 0), 0U) << "a key query holds nothing";
    EXPECT_EQ(holder->Ask("eeprom-write", "result"), Result(TD_OK));
    EXPECT_EQ(other->Ask("key", "result").rfind(Result(TD_ERR_BUSY), 0), 0U);
    holder.reset();  // the holder's process ends: its pipe closes
    EXPECT_EQ(other->Ask("key", "result"), Result(TD_OK) + " 1 " + kKeyId);
}

TEST(DaemonClient, ADaemonKilledAndStartedAgainIsFoundByTheNextCallAndTheWatchComesBack) {
    const std::string pipe = FreshPipe();
    auto daemon = StartDaemon(pipe);
    auto watcher = WatchingHost(pipe);
    auto caller = Host(DaemonMode(pipe));
    EXPECT_EQ(caller->Ask("scan", "readers"), "readers 1");
    EXPECT_EQ(caller->Ask("connect", "result"), Result(TD_OK));

    daemon->Kill();
    daemon.reset();
    EXPECT_EQ(caller->Ask("key", "result").rfind(Result(TD_ERR_TIMEOUT), 0), 0U);
    EXPECT_EQ(caller->Ask("state", "state"), "state " + std::to_string(TD_STATE_OPEN));

    daemon = StartDaemon(pipe);
    EXPECT_EQ(caller->Ask("key", "result"), Result(TD_OK) + " 1 " + kKeyId);
    // The watcher's thread connects again by itself and watches the new daemon's reader.
    KeyMover mover(pipe);
    mover.Move(td::wire::SimOrder::Remove);
    EXPECT_EQ(watcher->Next("event").value_or("none").rfind("event 0 ", 0), 0U) << watcher->Seen();
    EXPECT_EQ(watcher->Ask("unwatch", "result"), Result(TD_OK));
}

// ---- Unloading ------------------------------------------------------------------

// The library's variables of this process, for a DLL it loads itself; the
// old values come back at the end.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(const std::vector<std::string>& settings) {
        for (const auto& setting : settings) {
            const size_t equals = setting.find('=');
            names_.push_back(setting.substr(0, equals));
            SetEnvironmentVariableA(names_.back().c_str(), setting.substr(equals + 1).c_str());
        }
    }
    ~ScopedEnvironment() {
        for (const auto& name : names_) SetEnvironmentVariableA(name.c_str(), nullptr);
    }

  private:
    std::vector<std::string> names_;
};

template <typename Function>
Function Export(HMODULE dll, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

HANDLE g_keyEvent = nullptr;
void TD_CALL SignalKeyEvent(int32_t /*deviceId*/, KeyIdentity* /*identity*/) {
    SetEvent(g_keyEvent);
}

// The module is gone once the last of the client's threads has ended: each
// keeps the DLL loaded while it runs, and ends soon after event mode is off.
bool DllUnloads(const char* name) {
    const auto until = Clock::now() + kLineWait;
    while (GetModuleHandleA(name) != nullptr) {
        if (Clock::now() >= until) return false;
        Sleep(10);
    }
    return true;
}

TEST(DaemonClientUnload, WithEventModeOffTheDllUnloadsAndLoadsAgainWithAConnectionOfItsOwn) {
    const std::string pipe = FreshPipe();
    const auto daemon = StartDaemon(pipe);
    const ScopedEnvironment environment(DaemonMode(pipe));
    KeyMover mover(pipe);
    g_keyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const td::wire::SimOrder moves[] = {td::wire::SimOrder::Remove, td::wire::SimOrder::Place};
    for (const auto move : moves) {
        SCOPED_TRACE(move == td::wire::SimOrder::Remove ? "first load" : "second load");
        const HMODULE dll = LoadLibraryA("TallidorUSB.dll");
        ASSERT_NE(dll, nullptr);
        const auto scan = Export<int32_t(TD_CALL*)()>(dll, "tdUSBScanDevices");
        const auto entryAt = Export<int32_t(TD_CALL*)(DeviceListEntry*, int32_t)>(dll, "tdUSBGetDeviceListIndex");
        const auto connect = Export<int32_t(TD_CALL*)(int32_t)>(dll, "tdUSBConnectToDevice");
        const auto eventMode = Export<int32_t(TD_CALL*)(int32_t, int32_t, int32_t, KeyEventCallback, EventEndCallback)>(
            dll, "tdUSBSetEventmode");
        ASSERT_TRUE(scan && entryAt && connect && eventMode);
        EXPECT_EQ(scan(), TD_OK);
        DeviceListEntry entry{};
        ASSERT_EQ(entryAt(&entry, 0), TD_OK);
        ASSERT_EQ(connect(entry.deviceId), TD_OK);
        ASSERT_EQ(eventMode(entry.deviceId, 1, 1, &SignalKeyEvent, nullptr), TD_OK);
        mover.Move(move);
        EXPECT_EQ(WaitForSingleObject(g_keyEvent, 30000), WAIT_OBJECT_0);
        EXPECT_EQ(eventMode(entry.deviceId, 0, 0, nullptr, nullptr), TD_OK);
        FreeLibrary(dll);
        EXPECT_TRUE(DllUnloads("TallidorUSB.dll"));
    }
    CloseHandle(g_keyEvent);
}

}  // namespace
