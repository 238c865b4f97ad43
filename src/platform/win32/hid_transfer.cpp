// Opening a device and moving reports: overlapped file I/O with the
// connection's own events, one read and one write at a time (each lane's
// gate). No transfer is left outstanding when a function returns: a wait that
// times out, or is woken, cancels the transfer (CancelIo, which cancels only
// what the calling thread started) and waits for the cancellation to finish,
// so the buffer and the control block are free again. A transfer that
// completed while it was being cancelled counts as done, so no report is
// lost. A transfer that fails with a code that does not say the device has
// gone is taken for an unplug when the device no longer answers through the
// handle.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/device_io.h"
#include "platform/system.h"
#include "platform/win32/hid_functions.h"
#include "platform/win32/win32_device.h"

namespace td::platform {

IoResult FailureOf(DWORD error) {
    switch (error) {
        case ERROR_DEVICE_NOT_CONNECTED:
            return IoResult::NotConnected;
        case ERROR_FILE_NOT_FOUND:
            return IoResult::NotFound;
        default:
            return IoResult::Failed;
    }
}

bool DeviceStillAnswers(HANDLE file) {
    const HidFunctions* hid = SystemHid();
    if (hid == nullptr) return true;  // cannot ask: the failure keeps its own meaning
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    return hid->getAttributes(file, &attributes) != FALSE;
}

IoResult TransferFailure(const Device& device, DWORD error) {
    const IoResult result = FailureOf(error);
    if (result == IoResult::Failed && !device.stillAnswers(device.file)) return IoResult::NotConnected;
    return result;
}

namespace {

// Holds a lane's gate for one transfer.
class GateHold {
  public:
    explicit GateHold(TransferLane& lane) : lane_(lane) { EnterCriticalSection(&lane_.gate); }
    ~GateHold() { LeaveCriticalSection(&lane_.gate); }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

  private:
    TransferLane& lane_;
};

bool PrepareLane(TransferLane& lane) {
    InitializeCriticalSection(&lane.gate);
    lane.gateReady = true;
    lane.completion = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    return lane.completion != nullptr;
}

void ReleaseLane(TransferLane& lane) {
    if (lane.gateReady) DeleteCriticalSection(&lane.gate);
    if (lane.completion != nullptr) CloseHandle(lane.completion);
}

void ReleaseDevice(Device* device) {
    ReleaseLane(device->reads);
    ReleaseLane(device->writes);
    if (device->file != INVALID_HANDLE_VALUE) CloseHandle(device->file);
    if (device->wake != nullptr) CloseHandle(device->wake);
    delete device;
}

// Starts the transfer on a fresh control block. True when it completed at
// once or is pending; false with `error` set when it failed at once.
template <typename Start>
bool Begin(TransferLane& lane, Start start, DWORD& error) {
    ResetEvent(lane.completion);
    lane.overlapped = OVERLAPPED{};
    lane.overlapped.hEvent = lane.completion;
    SetLastError(0);
    if (start(&lane.overlapped)) return true;
    error = GetLastError();
    return error == ERROR_IO_PENDING;
}

// A transfer that failed with the system's `error`, noted for the
// diagnostics as `call` (IoCall::None: not noted).
IoResult Failed(const Device& device, IoCall call, DWORD error) {
    if (call != IoCall::None) NoteIoFailure(call, int32_t(error));
    return TransferFailure(device, error);
}

// The outcome of a transfer that has finished, by completion or by
// cancellation.
IoResult Outcome(const Device& device, TransferLane& lane, IoCall call, DWORD& transferred, bool cancelled) {
    if (GetOverlappedResult(device.file, &lane.overlapped, &transferred, TRUE)) return IoResult::Done;
    const DWORD error = GetLastError();
    if (cancelled && error == ERROR_OPERATION_ABORTED) {
        if (call != IoCall::None) NoteIoFailure(call, 0, "timed out");
        return IoResult::TimedOut;
    }
    return Failed(device, call, error);
}

// Runs one transfer of the lane to its end: done, failed, timed out or (with
// `wake`) woken; in the last two cases the transfer has been cancelled. A
// failure and a time-out are noted as `call`; a wake is none.
template <typename Start>
IoResult Transfer(const Device& device, TransferLane& lane, IoCall call, Start start, uint32_t timeoutMs, HANDLE wake,
                  DWORD& transferred) {
    transferred = 0;
    DWORD error = 0;
    if (!Begin(lane, start, error)) return Failed(device, call, error);
    const HANDLE events[2] = {lane.completion, wake};
    const DWORD count = wake != nullptr ? 2 : 1;
    // The completion comes first, so a finished transfer is never taken for a wake.
    const DWORD waited = WaitForMultipleObjects(count, events, FALSE, timeoutMs == kWaitForever ? INFINITE : timeoutMs);
    if (waited == WAIT_OBJECT_0) return Outcome(device, lane, call, transferred, false);
    CancelIo(device.file);
    const bool woken = waited == WAIT_OBJECT_0 + 1;
    const IoResult result = Outcome(device, lane, woken ? IoCall::None : call, transferred, true);
    if (result == IoResult::TimedOut && woken) return IoResult::Interrupted;
    return result;
}

// A read; `call` as for Transfer.
IoResult Read(Device* device, IoCall call, uint8_t* buffer, size_t length, size_t& bytesRead, uint32_t timeoutMs,
              bool interruptible) {
    const GateHold hold(device->reads);
    DWORD received = 0;
    const auto start = [&](OVERLAPPED* overlapped) {
        return ReadFile(device->file, buffer, DWORD(length), nullptr, overlapped) != FALSE;
    };
    const IoResult result =
        Transfer(*device, device->reads, call, start, timeoutMs, interruptible ? device->wake : nullptr, received);
    bytesRead = received;
    return result;
}

}  // namespace

Device* OpenDevice(const std::string& path, Access access) {
    const DWORD rights = access == Access::ReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    // No sharing: while this handle is open nobody else can open the device.
    const HANDLE file = CreateFileA(path.c_str(), rights, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        NoteIoFailure(IoCall::Open, int32_t(GetLastError()), nullptr, path);
        return nullptr;
    }
    auto* device = new (std::nothrow) Device;
    if (device == nullptr) {
        CloseHandle(file);
        return nullptr;
    }
    device->file = file;
    const bool lanesReady = PrepareLane(device->reads) && PrepareLane(device->writes);
    device->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!lanesReady || device->wake == nullptr) {
        ReleaseDevice(device);
        return nullptr;
    }
    // A named pipe stands in for a device in tests; like a HID device it must
    // hand over one report per read.
    if (GetFileType(file) == FILE_TYPE_PIPE) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(file, &mode, nullptr, nullptr)) {
            ReleaseDevice(device);
            return nullptr;
        }
    }
    return device;
}

void CloseDevice(Device* device) {
    if (device == nullptr) return;
    CancelIo(device->file);
    ReleaseDevice(device);
}

IoResult WriteReport(Device* device, const uint8_t* report, size_t length, uint32_t timeoutMs) {
    const GateHold hold(device->writes);
    DWORD written = 0;
    const auto start = [&](OVERLAPPED* overlapped) {
        return WriteFile(device->file, report, DWORD(length), nullptr, overlapped) != FALSE;
    };
    return Transfer(*device, device->writes, IoCall::Write, start, timeoutMs, nullptr, written);
}

IoResult ReadReport(Device* device, uint8_t* buffer, size_t length, size_t& bytesRead, uint32_t timeoutMs,
                    bool interruptible) {
    return Read(device, IoCall::Read, buffer, length, bytesRead, timeoutMs, interruptible);
}

// A read that finds nothing waiting is no failure: nothing is noted.
bool TakeWaitingReport(Device* device, uint8_t* buffer, size_t length, size_t* bytesRead) {
    size_t received = 0;
    const bool taken = Read(device, IoCall::None, buffer, length, received, 0, false) == IoResult::Done;
    if (bytesRead != nullptr) *bytesRead = received;
    return taken;
}

void WakeRead(Device* device) {
    SetEvent(device->wake);
}

void Sleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

std::chrono::steady_clock::duration TimeoutDuration(uint32_t milliseconds) {
    return std::chrono::milliseconds(milliseconds);
}

}  // namespace td::platform
