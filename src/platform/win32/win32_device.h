// An open device of the Win32 platform layer.
#pragma once

#include <windows.h>

#include "platform/device_io.h"

namespace td::platform {

// A failed transfer's system error as the core sees it: the device is gone
// (ERROR_DEVICE_NOT_CONNECTED), its path does not exist (ERROR_FILE_NOT_FOUND),
// or anything else.
IoResult FailureOf(DWORD error);

// Whether a HID device still answers through this handle: its attributes can
// still be read. (Once a reader is unplugged, wine fails every call on the
// handle with ERROR_ACCESS_DENIED, this one included.)
bool DeviceStillAnswers(HANDLE file);

// One connection: the file opened for overlapped I/O, and the events of its
// own (no other connection shares them).
struct Device {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE completion = nullptr;  // manual reset: signalled when this connection's transfer completes
    HANDLE wake = nullptr;        // auto reset: set by WakeRead, taken by the interruptible read it wakes
    OVERLAPPED overlapped{};      // one transfer at a time
    // Held by every transfer, so that one runs at a time; WaitForInput holds
    // it for the whole of its wait, since waiting means a read here.
    CRITICAL_SECTION gate;
    bool gateReady = false;
    // The report a WaitForInput read, handed out by the next read or take.
    uint8_t lookahead[kMaxReportLength];
    DWORD lookaheadLength = 0;
    // Asked when a transfer fails with a code that does not tell whether the
    // device has gone; a stand-in for a device answers for itself.
    bool (*stillAnswers)(HANDLE file) = DeviceStillAnswers;
};

// A failed transfer's outcome: as FailureOf says, except that any other
// failure on a device that no longer answers means it is no longer connected.
IoResult TransferFailure(const Device& device, DWORD error);

}  // namespace td::platform
