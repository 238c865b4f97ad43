// An open device of the Win32 platform layer.
#pragma once

#include <windows.h>

namespace td::platform {

// One connection: the file opened for overlapped I/O, and the events of its
// own (no other connection shares them).
struct Device {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE completion = nullptr;  // manual reset: signalled when this connection's transfer completes
    HANDLE wake = nullptr;        // auto reset: set by WakeRead, taken by the interruptible read it wakes
    OVERLAPPED overlapped{};      // one transfer at a time
};

}  // namespace td::platform
