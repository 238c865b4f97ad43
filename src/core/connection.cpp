// Opening and closing a reader's connection.
#include "core/logger.h"
#include "core/registry.h"

namespace td {

std::optional<PinnedReader> PinById(int32_t deviceId, ErrorCode& code) {
    std::shared_ptr<DeviceRecord> record = LookupRecord(deviceId);
    if (!record) {
        code = TD_ERR_DEVICE_NOT_FOUND;
        return std::nullopt;
    }
    auto reader = PinRecord(std::move(record));
    code = reader ? TD_OK : TD_ERR_BUSY;
    return reader;
}

ErrorCode ConnectRecord(PinnedReader& reader) {
    DeviceRecord& record = reader.record();
    const ConnectionState state = StateOf(record);
    if (state == TD_STATE_OPEN && record.handle != nullptr) return TD_OK;
    if (state != TD_STATE_CLOSED) return TD_ERR_CANNOT_CONNECT;
    // Each connection has its own completion state inside the platform
    // handle, so nothing else is prepared here.
    platform::Device* const handle = platform::OpenDevice(PathOf(record), platform::Access::ReadWrite);
    if (handle == nullptr) {
        // With its path emptied the record cannot be opened again; the next
        // scan enters the reader anew.
        EmptyPath(record);
        return TD_ERR_CANNOT_CONNECT;
    }
    record.handle = handle;
    SetState(record, TD_STATE_OPEN);
    return TD_OK;
}

ErrorCode DisconnectRecord(PinnedReader& reader) {
    DeviceRecord& record = reader.record();
    if (StateOf(record) != TD_STATE_OPEN) return TD_ERR_NO_DEVICE;
    if (record.handle != nullptr) {
        CloseRecordHandle(record);  // cancels what is pending first
        LogMessage(1, "Closing handle %d\n", 0);
    }
    SetState(record, TD_STATE_CLOSED);
    return TD_OK;
}

}  // namespace td
