// The call frame shared by every operation on a connected reader.
#include "core/call_frame.h"

#include "core/diagnostics.h"
#include "core/error_model.h"
#include "core/registry.h"

namespace td {

DeviceFrame EnterDeviceFrame(int32_t deviceId) {
    DeviceFrame frame;
    std::shared_ptr<DeviceRecord> record = LookupRecord(deviceId);
    if (!record) {
        frame.code = StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        return frame;
    }
    if (StateOf(*record) != TD_STATE_OPEN) {
        frame.code = StoreLastError(TD_ERR_NOT_CONNECTED);
        return frame;
    }
    StoreLastError(TD_OK);
    // The record is pinned from here on: a scan that removes it and hands its
    // ID to another reader meanwhile cannot redirect this call.
    if (auto pinned = PinRecord(std::move(record))) frame.reader.emplace(std::move(*pinned));
    if (!frame.reader) {
        frame.code = TD_ERR_BUSY;
        NoteFailureReason(kReaderBusyReason);
    } else if (!frame.reader->record().registered.load()) {
        frame.code = TD_ERR_DEVICE_NOT_FOUND;
    } else if (StateOf(frame.reader->record()) != TD_STATE_OPEN) {
        frame.code = TD_ERR_NOT_CONNECTED;
    }
    if (frame.code != TD_OK) frame.reader.reset();
    return frame;
}

}  // namespace td
