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

// One direction of a connection: one transfer at a time in it.
struct TransferLane {
    HANDLE completion = nullptr;  // manual reset: signalled when this lane's transfer completes
    OVERLAPPED overlapped{};
    CRITICAL_SECTION gate;  // held by every transfer of the lane
    bool gateReady = false;
};

// One connection: the file opened for overlapped I/O, and the events of its
// own (no other connection shares them). A read and a write may run at once,
// each in its own lane (a watched reader's event thread reads while an
// exchange writes).
struct Device {
    HANDLE file = INVALID_HANDLE_VALUE;
    TransferLane reads;
    TransferLane writes;
    HANDLE wake = nullptr;  // auto reset: set by WakeRead, taken by the interruptible read it wakes
    // Asked when a transfer fails with a code that does not tell whether the
    // device has gone; a stand-in for a device answers for itself.
    bool (*stillAnswers)(HANDLE file) = DeviceStillAnswers;
};

// A failed transfer's outcome: as FailureOf says, except that any other
// failure on a device that no longer answers means it is no longer connected.
IoResult TransferFailure(const Device& device, DWORD error);

}  // namespace td::platform
