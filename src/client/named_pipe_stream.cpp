// The connection to the daemon on Windows: a byte-mode named pipe, opened
// for overlapped I/O, each direction with an event of its own, and an event
// that wakes the reader. Plain kernel32 and advapi32 calls: the DLL's import
// table stays as it is.
//
// Who is at the other end of the default pipe: any program can create a
// pipe of that name before the service does, and would be handed the EEPROM
// password. So on the default pipe the server's process must be the running
// tallidord service's, as the service control manager reports it; a pipe
// named in TALLIDOR_USB_PIPE is the user's own choice (a console daemon) and
// is not checked.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>

#include "client/daemon_stream.h"
#include "core/diagnostics.h"
#include "platform/system.h"

namespace td::client {
namespace {

constexpr const char* kDefaultPipeName = R"(\\.\pipe\tallidord)";
constexpr const wchar_t* kServiceName = L"tallidord";
constexpr const char* kPipePrefix = R"(\\.\pipe\)";
constexpr size_t kMostPipeNameBytes = 256;  // the system's bound on a pipe's name

DWORD MillisecondsUntil(StreamClock::time_point deadline) {
    if (deadline == StreamClock::time_point::max()) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - StreamClock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left);
}

std::wstring Wide(const std::string& utf8) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (units <= 0) return {};
    std::wstring wide(size_t(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), wide.data(), units);
    return wide;
}

bool IsPipeName(const std::string& name) {
    if (name.size() <= std::strlen(kPipePrefix) || name.size() > kMostPipeNameBytes) return false;
    for (size_t i = 0; kPipePrefix[i] != '\0'; ++i) {
        if (std::towlower(static_cast<unsigned char>(name[i])) != std::towlower(kPipePrefix[i])) return false;
    }
    return true;
}

// The process ID of the running tallidord service; 0 when it is not running
// (or not installed, or the service control manager cannot be asked).
DWORD ServiceProcessId() {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return 0;
    DWORD processId = 0;
    if (const SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                 &needed) &&
            status.dwCurrentState == SERVICE_RUNNING) {
            processId = status.dwProcessId;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return processId;
}

// The event of one direction's overlapped operations, reset before each.
struct Overlapped {
    Overlapped() { io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() {
        if (io.hEvent != nullptr) CloseHandle(io.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    OVERLAPPED* Fresh() {
        const HANDLE event = io.hEvent;
        io = OVERLAPPED{};
        io.hEvent = event;
        ResetEvent(event);
        return &io;
    }
    OVERLAPPED io{};
};

class NamedPipeStream final : public DaemonStream {
  public:
    NamedPipeStream() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~NamedPipeStream() override {
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
        if (wake_ != nullptr) CloseHandle(wake_);
    }

    ConnectOutcome Connect(const DaemonAddress& address, StreamClock::time_point deadline) override {
        if (wake_ == nullptr || read_.io.hEvent == nullptr || write_.io.hEvent == nullptr) {
            return ConnectOutcome::Refused;
        }
        const std::wstring name = Wide(address.socketPath);
        if (name.empty()) return ConnectOutcome::Absent;
        for (;;) {
            // Read, write-data and write-attribute rights, not GENERIC_WRITE:
            // that holds FILE_CREATE_PIPE_INSTANCE, which the daemon's pipe
            // grants its own account only, so every other user would be
            // refused (wine grants every right, so its tests cannot show it).
            // Identification only: the server may learn who the client is,
            // never act as it.
            pipe_ = CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                nullptr);
            if (pipe_ != INVALID_HANDLE_VALUE) break;
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ConnectOutcome::Absent;
            if (error != ERROR_PIPE_BUSY) return ConnectOutcome::Refused;
            // Every instance is taken: wait for one, within the time left.
            const DWORD left = MillisecondsUntil(deadline);
            if (left == 0 || !WaitNamedPipeW(name.c_str(), left)) {
                return GetLastError() == ERROR_FILE_NOT_FOUND ? ConnectOutcome::Absent : ConnectOutcome::Unresponsive;
            }
        }
        if (address.isDefault) {
            ULONG serverId = 0;
            const DWORD serviceId = ServiceProcessId();
            if (!GetNamedPipeServerProcessId(pipe_, &serverId) || serviceId == 0 || serverId != serviceId) {
                if (serviceId == 0) {
                    Diagnose(DiagnosticLevel::Warnings,
                             "%s is not the daemon's pipe: the tallidord service is not running; nothing was sent",
                             address.socketPath.c_str());
                } else {
                    Diagnose(DiagnosticLevel::Warnings,
                             "%s is not the daemon's pipe: its server is process %lu, the tallidord service is "
                             "process %lu; nothing was sent",
                             address.socketPath.c_str(), static_cast<unsigned long>(serverId),
                             static_cast<unsigned long>(serviceId));
                }
                return ConnectOutcome::Impostor;
            }
        }
        return ConnectOutcome::Connected;
    }

    bool WriteAll(std::span<const uint8_t> bytes, StreamClock::time_point deadline) override {
        while (!bytes.empty()) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
            OVERLAPPED* const io = write_.Fresh();
            DWORD written = 0;
            if (!WriteFile(pipe_, bytes.data(), chunk, nullptr, io) && GetLastError() != ERROR_IO_PENDING) return false;
            if (!Finish(io, MillisecondsUntil(deadline), written) || written == 0) return false;
            bytes = bytes.subspan(written);
        }
        return true;
    }

    ReadStatus Read(std::span<uint8_t> buffer, size_t& got, StreamClock::time_point deadline) override {
        for (;;) {
            OVERLAPPED* const io = read_.Fresh();
            const DWORD size = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
            if (!ReadFile(pipe_, buffer.data(), size, nullptr, io)) {
                const DWORD error = GetLastError();
                if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return ReadStatus::Closed;
                if (error != ERROR_IO_PENDING) return ReadStatus::Failed;
            }
            const HANDLE events[] = {io->hEvent, wake_};
            const DWORD waited = WaitForMultipleObjects(2, events, FALSE, MillisecondsUntil(deadline));
            if (waited != WAIT_OBJECT_0) CancelIoEx(pipe_, io);
            DWORD transferred = 0;
            if (!GetOverlappedResult(pipe_, io, &transferred, TRUE)) {
                const DWORD error = GetLastError();
                if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return ReadStatus::Closed;
                if (error != ERROR_OPERATION_ABORTED) return ReadStatus::Failed;
            } else if (transferred > 0) {
                // What came before a cancel is the stream's: it is kept, and a wake holds for the next read.
                if (waited == WAIT_OBJECT_0 + 1) SetEvent(wake_);
                got = transferred;
                return ReadStatus::Data;
            }
            if (waited == WAIT_OBJECT_0 + 1) return ReadStatus::Woken;
            if (waited == WAIT_TIMEOUT) return ReadStatus::TimedOut;
            if (waited != WAIT_OBJECT_0) return ReadStatus::Failed;
        }
    }

    void Wake() override { SetEvent(wake_); }

    // The pipe closes when the stream goes: another thread may still be
    // reading it until then.
    void Shutdown() override {}

    bool PeerOpen() override {
        DWORD available = 0;
        return PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr) != FALSE;
    }

    void Forget() override {}  // Windows has no fork

  private:
    // Waits for one overlapped operation; cancelled (and false) when the time runs out.
    bool Finish(OVERLAPPED* io, DWORD milliseconds, DWORD& transferred) {
        if (WaitForSingleObject(io->hEvent, milliseconds) != WAIT_OBJECT_0) {
            CancelIoEx(pipe_, io);
            GetOverlappedResult(pipe_, io, &transferred, TRUE);
            return false;
        }
        return GetOverlappedResult(pipe_, io, &transferred, FALSE) != FALSE;
    }

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE wake_;
    Overlapped read_;
    Overlapped write_;
};

}  // namespace

const char* const kAddressKind = "pipe";

DaemonAddress AddressFromEnvironment() {
    std::string named;
    const platform::EnvironmentValue value = platform::ReadEnvironment("TALLIDOR_USB_PIPE", kMostPipeNameBytes, named);
    if (value == platform::EnvironmentValue::Set && IsPipeName(named)) return {named, false};
    if (value != platform::EnvironmentValue::Unset) {
        Diagnose(DiagnosticLevel::Warnings,
                 "TALLIDOR_USB_PIPE is not a pipe name (\\\\.\\pipe\\...) of at most %u bytes; the daemon is looked "
                 "for at %s",
                 static_cast<unsigned>(kMostPipeNameBytes), kDefaultPipeName);
    }
    return {kDefaultPipeName, true};
}

std::unique_ptr<DaemonStream> NewDaemonStream() {
    return std::make_unique<NamedPipeStream>();
}

}  // namespace td::client
