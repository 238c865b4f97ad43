// What a transfer that failed at once means, by the platform's failure kind:
// the one table of the library, with each path's deliberate difference.
#pragma once

#include "support/io_result.h"
#include "tallidor_usb.h"

namespace td {

struct FailureMeaning {
    IoResult kind;
    // A text command's write or read: the code, and whether the record
    // becomes LOST (the reader is gone; its handle is released at once).
    ErrorCode commandCode;
    bool commandLosesReader;
    // A bootloader frame's write: the request is gone with the connection
    // whatever the kind, so every failure but a time-out closes it; only an
    // unplugged reader is LOST.
    ErrorCode frameCode;
    ConnectionState frameLeaves;  // TD_STATE_OPEN: the connection stays as it was
    // The event watcher: the reader counts as gone (end callback, removal);
    // otherwise the watcher reads again while the connection stays open.
    bool watcherSeesGone;
};

inline constexpr FailureMeaning kFailureMeanings[] = {
    {IoResult::TimedOut, TD_ERR_TIMEOUT, false, TD_ERR_TIMEOUT, TD_STATE_OPEN, false},
    {IoResult::NotConnected, TD_ERR_DEVICE_NOT_FOUND, true, TD_ERR_NOT_CONNECTED, TD_STATE_LOST, true},
    {IoResult::NotFound, TD_ERR_UNKNOWN, false, TD_ERR_NOT_CONNECTED, TD_STATE_CLOSED, true},
    {IoResult::Failed, TD_ERR_UNKNOWN, false, TD_ERR_NOT_CONNECTED, TD_STATE_CLOSED, false},
    // An interrupted read is the watcher's own; anywhere else it is a failure.
    {IoResult::Interrupted, TD_ERR_UNKNOWN, false, TD_ERR_NOT_CONNECTED, TD_STATE_CLOSED, false},
};

// The meaning of a failure kind (Done is not one).
inline const FailureMeaning& MeaningOf(IoResult kind) {
    for (const auto& meaning : kFailureMeanings) {
        if (meaning.kind == kind) return meaning;
    }
    return kFailureMeanings[3];  // any other failure
}

}  // namespace td
