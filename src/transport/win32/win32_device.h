// An open device of the Win32 platform layer.
#pragma once

#include <windows.h>

#include "transport/platform.h"

namespace td::platform {

// A failed transfer's system error as the core sees it: the device is gone
// (ERROR_DEVICE_NOT_CONNECTED), its path does not exist (ERROR_FILE_NOT_FOUND),
// or anything else.
IoResult FailureOf(DWORD error);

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
    uint8_t lookahead[1024];
    DWORD lookaheadLength = 0;
};

}  // namespace td::platform
