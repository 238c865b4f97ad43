// The call frame of every operation on a connected reader.
#pragma once

#include <optional>

#include "core/device_record.h"

namespace td {

// The frame's outcome: the pinned reader, or the code the operation returns.
struct DeviceFrame {
    ErrorCode code = TD_OK;
    std::optional<PinnedReader> reader;
};

// Checks once that a record carries the ID (TD_ERR_DEVICE_NOT_FOUND) and that
// its connection is open (TD_ERR_NOT_CONNECTED), and stores that outcome,
// TD_OK included, as the last error. Then pins the record: takes its
// exchange lock (TD_ERR_BUSY, not stored, when the calling thread holds
// another reader's lock and this one is busy) and checks again under it that
// the record is still registered (TD_ERR_DEVICE_NOT_FOUND: the reader went,
// and its ID may be another reader's by now) and still open
// (TD_ERR_NOT_CONNECTED). Codes found under the lock are not stored.
DeviceFrame EnterDeviceFrame(int32_t deviceId);

}  // namespace td
