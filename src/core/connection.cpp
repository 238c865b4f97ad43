// Opening and closing a reader's connection.
#include "core/diagnostics.h"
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
    if (!reader) NoteFailureReason(kReaderBusyReason);
    return reader;
}

ErrorCode ConnectRecord(PinnedReader& reader) {
    DeviceRecord& record = reader.record();
    const ConnectionState state = StateOf(record);
    if (state == TD_STATE_OPEN && record.handle != nullptr) return TD_OK;
    if (state == TD_STATE_LOST) NoteFailureReason("the reader was lost; the next scan enters it anew");
    if (state != TD_STATE_CLOSED) return TD_ERR_CANNOT_CONNECT;
    // Each connection has its own completion state inside the platform
    // handle, so nothing else is prepared here.
    const std::string path = PathOf(record);
    platform::Device* const handle = platform::OpenDevice(path, platform::Access::ReadWrite);
    if (handle == nullptr) {
        // With its path emptied the record cannot be opened again; the next
        // scan enters the reader anew.
        EmptyPath(record);
        return TD_ERR_CANNOT_CONNECT;
    }
    record.handle = handle;
    SetState(record, TD_STATE_OPEN);
    Diagnose(DiagnosticLevel::Information, "device %d: connected to %s", record.deviceId, path.c_str());
    return TD_OK;
}

ErrorCode DisconnectRecord(PinnedReader& reader) {
    DeviceRecord& record = reader.record();
    if (StateOf(record) != TD_STATE_OPEN) return TD_ERR_NO_DEVICE;
    if (record.handle != nullptr) {
        CloseRecordHandle(record);  // cancels what is pending first
    }
    SetState(record, TD_STATE_CLOSED);
    Diagnose(DiagnosticLevel::Information, "device %d: disconnected", record.deviceId);
    return TD_OK;
}

}  // namespace td
