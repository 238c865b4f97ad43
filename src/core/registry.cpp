// The DeviceRegistry and the exported queries and settings over it.
#include "core/registry.h"

#include <cstring>
#include <algorithm>
#include <mutex>

#include "core/error_model.h"
#include "support/immortal.h"

namespace td {
namespace {

// The list is guarded by `mutex`, a leaf of the lock order: never held during
// I/O, while waiting, while taking any other lock or while calling back.
struct DeviceRegistry {
    std::mutex mutex;
    std::vector<std::shared_ptr<DeviceRecord>> records;  // newest first
    int32_t readerCount = 0;
};

DeviceRegistry& Registry() {
    return Immortal<DeviceRegistry>();
}

template <typename Predicate>
std::shared_ptr<DeviceRecord> FindIf(Predicate predicate) {
    DeviceRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    for (const auto& record : registry.records) {
        if (predicate(*record)) return record;
    }
    return nullptr;
}

// Copies the fields callers see and leaves the two filler areas alone.
void CopyEntryFields(const DeviceListEntry& from, DeviceListEntry& to) {
    std::memcpy(to.serialNumber, from.serialNumber, sizeof to.serialNumber);
    to.connectionState = from.connectionState;
    to.reserved = 0;
    std::memset(to.reservedText, 0, sizeof to.reservedText);
    to.vendorId = from.vendorId;
    to.productId = from.productId;
    to.versionNumber = from.versionNumber;
    std::memcpy(to.friendlyName, from.friendlyName, sizeof to.friendlyName);
    std::memcpy(to.deviceDescription, from.deviceDescription, sizeof to.deviceDescription);
    std::memcpy(to.productString, from.productString, sizeof to.productString);
    to.deviceId = from.deviceId;
}

}  // namespace

void ReleaseRegistry() {
    std::vector<std::shared_ptr<DeviceRecord>> records;
    {
        DeviceRegistry& registry = Registry();
        std::lock_guard lock(registry.mutex);
        records.swap(registry.records);
        registry.readerCount = 0;
        for (const auto& record : records) record->registered.store(false);
    }
    // Records still used by another thread live on through their owners.
}

std::shared_ptr<DeviceRecord> LookupRecord(int32_t deviceId) {
    return FindIf([&](const DeviceRecord& record) { return record.deviceId == deviceId; });
}

std::shared_ptr<DeviceRecord> FindRecordByPath(const std::string& path) {
    // Each record's path is read under its own mutex, with the list's let go.
    for (const auto& record : SnapshotRecords()) {
        std::lock_guard lock(record->entryMutex);
        if (!record->devicePath.empty() && record->devicePath == path) return record;
    }
    return nullptr;
}

std::vector<std::shared_ptr<DeviceRecord>> SnapshotRecords() {
    DeviceRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    return registry.records;
}

int32_t ReaderCount() {
    DeviceRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    return registry.readerCount;
}

void SetReaderCount(int32_t count) {
    DeviceRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    registry.readerCount = count;
}

void AddDeviceRecord(const std::shared_ptr<DeviceRecord>& record) {
    record->rememberedKey.reset();
    // Only the scan adds records, one scan at a time, so the list cannot gain
    // this path between the look and the link.
    if (const auto known = FindRecordByPath(PathOf(*record))) {
        known->foundByScan = true;
        return;
    }
    DeviceRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    if (registry.records.empty()) registry.readerCount = 0;
    registry.records.insert(registry.records.begin(), record);
    record->registered.store(true);
    ++registry.readerCount;
}

bool UnlinkRecord(const DeviceRecord& record) {
    DeviceRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    auto& records = registry.records;
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->get() != &record) continue;
        (*it)->registered.store(false);
        records.erase(it);
        registry.readerCount = records.empty() ? 0 : std::max(0, registry.readerCount - 1);
        return true;
    }
    return false;
}

int32_t FreeDeviceId() {
    int32_t candidate = 0;
    int32_t bound = 0;
    for (const auto& record : SnapshotRecords()) {
        const int32_t id = record->deviceId;
        if (id >= bound) bound = id + 1;
        if (id == candidate) candidate = bound;
    }
    return candidate;
}

}  // namespace td

using namespace td;

extern "C" {

TD_API int32_t TD_CALL tdUSBGetNumberOfDevices(void) {
    return RunExport([] { return ReaderCount(); });
}

TD_API int32_t TD_CALL tdUSBGetFreeDeviceID(void) {
    return RunExport([] { return FreeDeviceId(); });
}

TD_API int32_t TD_CALL tdUSBDoesDeviceExist(int32_t deviceId) {
    return RunExport([&] { return StoreLastError(LookupRecord(deviceId) ? TD_OK : TD_ERR_DEVICE_NOT_FOUND); });
}

TD_API int32_t TD_CALL tdUSBGetDevice(int32_t deviceId, DeviceListEntry* entry) {
    return RunExport([&]() -> int32_t {
        const auto record = LookupRecord(deviceId);
        if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        if (entry == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        std::memset(entry, 0, sizeof *entry);
        CopyEntryFields(EntryOf(*record), *entry);
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBGetDeviceList(DeviceListEntry* entries, int32_t capacity) {
    return RunExport([&]() -> int32_t {
        if (entries == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        const auto records = SnapshotRecords();
        if (capacity < ReaderCount()) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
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

TD_API int32_t TD_CALL tdUSBGetDeviceListIndex(DeviceListEntry* entry, int32_t index) {
    return RunExport([&]() -> int32_t {
        const auto records = SnapshotRecords();
        if (records.empty()) return StoreLastError(TD_ERR_NO_DEVICE);
        if (entry == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (index < 0 || index > ReaderCount()) return StoreLastError(TD_ERR_INDEX_OUT_OF_RANGE);
        if (static_cast<size_t>(index) >= records.size()) return StoreLastError(TD_ERR_INDEX_OUT_OF_RANGE);
        CopyEntryFields(EntryOf(*records[index]), *entry);
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBEnableMonitoring(int32_t deviceId, MonitorCallback callback) {
    return RunExport([&]() -> int32_t {
        const auto record = LookupRecord(deviceId);
        if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        record->monitor.store(callback);
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBDisableMonitoring(int32_t deviceId) {
    return RunExport([&]() -> int32_t {
        const auto record = LookupRecord(deviceId);
        if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        record->monitor.store(nullptr);
        return StoreLastError(TD_OK);
    });
}

}  // extern "C"
