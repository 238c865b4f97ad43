// The call frame of every operation on a connected reader.
#pragma once

#include <memory>
#include <optional>

#include "registry/device_record.h"

namespace td {

// Existence, lookup and connection check of a device ID: TD_OK,
// TD_ERR_DEVICE_NOT_FOUND or TD_ERR_NOT_CONNECTED, stored as the last error.
ErrorCode RequireOpenConnection(int32_t deviceId);

// The frame's checks followed by the second lookup, with the reader's
// exchange lock taken: `code` is TD_OK and `record` set, or `code` is the
// failure (RequireOpenConnection's, stored; or TD_ERR_DEVICE_NOT_FOUND when
// the record went in between, not stored).
struct DeviceFrame {
    ErrorCode code = TD_OK;
    std::shared_ptr<DeviceRecord> record;
    std::optional<ExchangeLock> lock;
};
DeviceFrame EnterDeviceFrame(int32_t deviceId);

}  // namespace td
