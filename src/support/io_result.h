// The outcome of a transfer or wait, as the platform layers report it and the
// failure table reads it.
#pragma once

namespace td {

// Outcome of a transfer or wait. The three failures are kept apart because
// the core treats them differently.
enum class IoResult {
    Done,          // the transfer completed
    TimedOut,      // the time-out passed; nothing is left outstanding
    Interrupted,   // an interruptible read was woken by WakeRead
    NotConnected,  // the device is no longer connected (unplugged)
    NotFound,      // the device or its path does not exist
    Failed,        // any other failure
};

}  // namespace td
