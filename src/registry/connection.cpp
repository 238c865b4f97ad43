// Opening and closing a reader's connection.
#include <cstring>

#include "frame/error_model.h"
#include "frame/logger.h"
#include "registry/registry.h"

using namespace td;

extern "C" {

TD_API int32_t TD_CALL tdUSBConnectToDevice(int32_t deviceId) {
    return RunExport([&]() -> int32_t {
        const auto record = FindDeviceRecord(deviceId);
        if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        ExchangeLock lock(*record);
        const ConnectionState state = StateOf(*record);
        if (state == TD_STATE_OPEN && record->handle != nullptr) return StoreLastError(TD_OK);
        if (state != TD_STATE_CLOSED) return StoreLastError(TD_ERR_CANNOT_CONNECT);
        // Each connection has its own completion state inside the platform
        // handle, so nothing else is prepared here.
        platform::Device* const handle = platform::OpenDevice(PathOf(*record), platform::Access::ReadWrite);
        if (handle == nullptr) {
            // With its path emptied the record cannot be opened again; the
            // next scan enters the reader anew.
            EmptyPath(*record);
            return StoreLastError(TD_ERR_CANNOT_CONNECT);
        }
        record->handle = handle;
        SetState(*record, TD_STATE_OPEN);
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBDisconnectFromDevice(int32_t deviceId) {
    return RunExport([&]() -> int32_t {
        const auto record = FindDeviceRecord(deviceId);
        char message[100];
        tdUSBGetErrorString(record ? TD_OK : TD_ERR_DEVICE_NOT_FOUND, message, sizeof message);
        LogMessage(1, "get by id: %s\n", message);
        if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        ExchangeLock lock(*record);
        if (StateOf(*record) != TD_STATE_OPEN) return StoreLastError(TD_ERR_NO_DEVICE);
        if (record->handle != nullptr) {
            platform::CloseDevice(record->handle);  // cancels what is pending first
            record->handle = nullptr;
            LogMessage(1, "Closing handle %d\n", 0);
        }
        SetState(*record, TD_STATE_CLOSED);
        return StoreLastError(TD_OK);
    });
}

}  // extern "C"
