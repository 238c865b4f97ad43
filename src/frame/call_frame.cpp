// The call frame shared by every operation on a connected reader.
#include "frame/call_frame.h"

#include "frame/error_model.h"
#include "registry/registry.h"

namespace td {

// Turns a device ID into a locked record: existence, registry entry and open state are checked in
// that order, and the first failure ends the entry.
ErrorCode RequireOpenConnection(int32_t deviceId) {
    if (tdUSBDoesDeviceExist(deviceId) != TD_OK) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
    const auto record = FindDeviceRecord(deviceId);
    if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
    if (StateOf(*record) != TD_STATE_OPEN) return StoreLastError(TD_ERR_NOT_CONNECTED);
    return StoreLastError(TD_OK);
}

DeviceFrame EnterDeviceFrame(int32_t deviceId) {
    DeviceFrame frame;
    frame.code = RequireOpenConnection(deviceId);
    if (frame.code != TD_OK) return frame;
    frame.record = FindDeviceRecord(deviceId);
    if (!frame.record) {
        frame.code = TD_ERR_DEVICE_NOT_FOUND;
        return frame;
    }
    // Built in place inside the frame; declared after the record there, the lock is destroyed
    // first, while the frame still holds the record.
    frame.lock.emplace(*frame.record);
    return frame;
}

}  // namespace td
