// Entering readers into the registry and taking them out again.
#include "frame/error_model.h"
#include "registry/registry.h"
#include "transport/channel.h"

namespace td {

ErrorCode AddDeviceRecord(std::unique_ptr<DeviceRecord> templateRecord) {
    if (!templateRecord) return StoreLastError(TD_ERR_UNKNOWN);
    std::shared_ptr<DeviceRecord> record(std::move(templateRecord));
    record->keyCache.reset();
    if (const auto known = LinkUnlessKnown(record)) {
        known->seenMark = 0;
        return StoreLastError(TD_OK);
    }
    // Greet the new reader so that it starts out of event mode. What it
    // answers is not examined.
    const int32_t deviceId = record->deviceId;
    {
        ExchangeLock lock(*record);
        tdUSBConnectToDevice(deviceId);
        record->reply.clear();
        SendCommand(deviceId, "evl");
        ReadReply(deviceId, 1000);
        tdUSBDisconnectFromDevice(deviceId);
    }
    CountAddedReader();
    return StoreLastError(TD_OK);
}

ErrorCode RemoveRecord(const std::shared_ptr<DeviceRecord>& record) {
    // A watcher is stopped first, with no lock held: it calls the end
    // callback once on its way out.
    StopWatch(*record, WatchEnd::Gone);
    {
        ExchangeLock lock(*record);
        if (StateOf(*record) == TD_STATE_OPEN && IsRegistered(*record)) tdUSBDisconnectFromDevice(record->deviceId);
        if (record->handle != nullptr) {
            // A reader lost while open may still hold its handle.
            platform::CloseDevice(record->handle);
            record->handle = nullptr;
        }
    }
    if (!Unlink(*record)) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
    return TD_OK;
}

ErrorCode RemoveDeviceRecord(int32_t deviceId) {
    const auto record = FindDeviceRecord(deviceId);
    if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
    return RemoveRecord(record);
}

}  // namespace td
