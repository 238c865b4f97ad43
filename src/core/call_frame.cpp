// The call frame shared by every operation on a connected reader.
#include "core/call_frame.h"

#include "core/diagnostics.h"
#include "core/error_model.h"
#include "core/registry.h"

namespace td {

DeviceFrame::DeviceFrame(int32_t deviceId) {
    std::shared_ptr<DeviceRecord> record = LookupRecord(deviceId);
    if (!record) {
        code_ = StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        return;
    }
    if (StateOf(*record) != TD_STATE_OPEN) {
        code_ = StoreLastError(TD_ERR_NOT_CONNECTED);
        return;
    }
    StoreLastError(TD_OK);
    // The record is pinned from here on: a scan that removes it and hands its
    // ID to another reader meanwhile cannot redirect this call.
    if (auto pinned = PinRecord(std::move(record))) reader_.emplace(std::move(*pinned));
    if (!reader_) {
        code_ = TD_ERR_BUSY;
        NoteFailureReason(kReaderBusyReason);
    } else if (!reader_->record().registered.load()) {
        code_ = TD_ERR_DEVICE_NOT_FOUND;
    } else if (StateOf(reader_->record()) != TD_STATE_OPEN) {
        code_ = TD_ERR_NOT_CONNECTED;
    }
    if (code_ != TD_OK) {
        reader_.reset();
        return;
    }
    caller_ = ContextOf(reader_->record());
}

}  // namespace td
