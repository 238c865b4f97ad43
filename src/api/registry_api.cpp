// The exports over the registry: the readers known, the scan, connections
// and monitoring.
#include <cstring>

#include "api/export_guard.h"
#include "core/error_model.h"
#include "client/reader_choice.h"
#include "core/registry.h"

using namespace td;

extern "C" {

// Answers questions about the known readers from the registry's records and hands scanning,
// opening and closing to the backend that Readers() returns. No ReaderFrame is built, so listing
// and monitoring need a record but no open connection. The reader count and the free ID are
// returned as they come, without being stored here as the last error.
TD_API int32_t TD_CALL tdUSBGetNumberOfDevices(void) {
    return RunExport(__func__, [] { return ReaderCount(); });
}

TD_API int32_t TD_CALL tdUSBScanDevices(void) {
    return RunExport(__func__, []() -> int32_t {
        // The scan gives TD_OK whatever it finds; an exception is what turns the result into
        // TD_ERR_UNKNOWN.
        Readers().Enumerate();
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBGetDeviceList(DeviceListEntry* entries, int32_t capacity) {
    return RunExport(__func__, [&]() -> int32_t {
        if (entries == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        // The loop copies from this one snapshot, so readers that come or go meanwhile do not
        // shift the slots.
        const auto records = SnapshotRecords();
        if (capacity < ReaderCount()) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        // All slots up to the capacity are written: with 2 readers and a capacity of 5, slots 0
        // and 1 are filled and 2 to 4 are zeroed. The test against records.size() keeps the index
        // inside the snapshot even if the count has changed since.
        for (int32_t slot = 0; slot < capacity; ++slot) {
            if (static_cast<size_t>(slot) < records.size()) {
                CopyEntryFields(EntryOf(*records[slot]), entries[slot]);
            } else {
                std::memset(&entries[slot], 0, sizeof entries[slot]);
            }
        }
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBDoesDeviceExist(int32_t deviceId) {
    return RunExport(__func__, deviceId,
                     [&] { return StoreLastError(LookupRecord(deviceId) ? TD_OK : TD_ERR_DEVICE_NOT_FOUND); });
}

TD_API int32_t TD_CALL tdUSBGetDeviceListIndex(DeviceListEntry* entry, int32_t index) {
    return RunExport(__func__, [&]() -> int32_t {
        const auto records = SnapshotRecords();
        // An empty registry is reported first, even when the entry is null.
        if (records.empty()) return StoreLastError(TD_ERR_NO_DEVICE);
        if (entry == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (index < 0 || index > ReaderCount()) return StoreLastError(TD_ERR_INDEX_OUT_OF_RANGE);
        // This is the bound that protects the access below. With 2 readers, index 2 passes the
        // test against the count and is refused here; negative values are already gone, so the
        // cast keeps the value.
        if (static_cast<size_t>(index) >= records.size()) return StoreLastError(TD_ERR_INDEX_OUT_OF_RANGE);
        CopyEntryFields(EntryOf(*records[index]), *entry);
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBGetDevice(int32_t deviceId, DeviceListEntry* entry) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        const auto record = LookupRecord(deviceId);
        if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        if (entry == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        // Cleared first, so that whatever CopyEntryFields does not set reads as zero.
        std::memset(entry, 0, sizeof *entry);
        CopyEntryFields(EntryOf(*record), *entry);
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBGetFreeDeviceID(void) {
    return RunExport(__func__, [] { return FreeDeviceId(); });
}

TD_API int32_t TD_CALL tdUSBConnectToDevice(int32_t deviceId) {
    return RunExport(__func__, deviceId, [&]() -> int32_t { return StoreLastError(Readers().Open(deviceId)); });
}

TD_API int32_t TD_CALL tdUSBDisconnectFromDevice(int32_t deviceId) {
    return RunExport(__func__, deviceId, [&]() -> int32_t { return StoreLastError(Readers().Close(deviceId)); });
}

TD_API int32_t TD_CALL tdUSBEnableMonitoring(int32_t deviceId, MonitorCallback callback) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        const auto record = LookupRecord(deviceId);
        if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        // The callback is kept in the record after the call returns and replaces an earlier one.
        // Passing null has the same effect as tdUSBDisableMonitoring.
        record->monitor.store(callback);
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBDisableMonitoring(int32_t deviceId) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        const auto record = LookupRecord(deviceId);
        if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        record->monitor.store(nullptr);
        return StoreLastError(TD_OK);
    });
}

}  // extern "C"
