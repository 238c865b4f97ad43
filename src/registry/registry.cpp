// The DeviceRegistry and the exported queries and settings over it.
#include "registry/registry.h"

#include <cstring>
#include <algorithm>
#include <mutex>

#include "frame/error_model.h"

namespace td {
namespace {

// The list is guarded by `mutex`, which is never held during I/O, while
// waiting, or while taking a reader's lock.
struct DeviceRegistry {
    std::mutex mutex;
    std::vector<std::shared_ptr<DeviceRecord>> records;  // newest first
    // Kept apart from records.size(): a new reader is linked first and counted only after its
    // greeting, so the list can briefly be longer than this number.
    int32_t readerCount = 0;
};

// Created at process attach, released at process detach. A plain pointer:
// nothing here may be torn down by static destructors before the detach.
DeviceRegistry* g_registry = nullptr;

// Returns the first match, so the newest record wins. The predicate runs with the list mutex held,
// and that mutex is not recursive: a predicate must not call anything that takes it again, such as
// ReaderCount. The returned shared_ptr keeps the record alive even if another thread unlinks it
// meanwhile.
template <typename Predicate>
std::shared_ptr<DeviceRecord> FindIf(Predicate predicate) {
    if (g_registry == nullptr) return nullptr;
    std::lock_guard lock(g_registry->mutex);
    for (const auto& record : g_registry->records) {
        if (predicate(*record)) return record;
    }
    return nullptr;
}

// Copies the fields callers see and leaves the two filler areas alone.
void CopyEntryFields(const DeviceListEntry& from, DeviceListEntry& to) {
    std::memcpy(to.serialNumber, from.serialNumber, sizeof to.serialNumber);
    to.connectionState = from.connectionState;
    // Callers see zero in both reserved fields, whatever the record holds.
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

// A repeated call keeps the existing list.
void CreateRegistry() {
    if (g_registry == nullptr) g_registry = new DeviceRegistry();
}

void ReleaseRegistry() {
    DeviceRegistry* registry = g_registry;
    // Cleared before the delete, so lookups made while the records are being destroyed find no
    // registry and return null.
    g_registry = nullptr;
    delete registry;  // records still used by another thread live on through their owners
}

std::shared_ptr<DeviceRecord> LookupRecord(int32_t deviceId) {
    return FindIf([&](const DeviceRecord& record) { return record.deviceId == deviceId; });
}

std::shared_ptr<DeviceRecord> FindDeviceRecord(int32_t deviceId) {
    auto record = LookupRecord(deviceId);
    StoreLastError(record ? TD_OK : TD_ERR_DEVICE_NOT_FOUND);
    return record;
}

std::shared_ptr<DeviceRecord> FindRecordByPath(const std::string& path) {
    return FindIf([&](const DeviceRecord& record) {
        // Takes entryMutex inside the list mutex, as LinkUnlessKnown does through PathOf. Code
        // that holds an entryMutex must therefore not call into the registry, or the two orders
        // could deadlock.
        std::lock_guard lock(record.entryMutex);
        // A record whose path was emptied after a loss or a failed open matches nothing, not even
        // an empty search path.
        return !record.devicePath.empty() && record.devicePath == path;
    });
}

// Callers walk the copy without the list mutex, so they may take other locks or call back into the
// registry. The copy keeps its records alive but may hold some that have since been unlinked.
std::vector<std::shared_ptr<DeviceRecord>> SnapshotRecords() {
    if (g_registry == nullptr) return {};
    std::lock_guard lock(g_registry->mutex);
    return g_registry->records;
}

bool IsRegistered(const DeviceRecord& record) {
    // Compares addresses, not IDs, because another record may carry the same ID by now.
    return FindIf([&](const DeviceRecord& candidate) { return &candidate == &record; }) != nullptr;
}

int32_t ReaderCount() {
    if (g_registry == nullptr) return 0;
    std::lock_guard lock(g_registry->mutex);
    return g_registry->readerCount;
}

void SetReaderCount(int32_t count) {
    if (g_registry == nullptr) return;
    std::lock_guard lock(g_registry->mutex);
    g_registry->readerCount = count;
}

// Links `record` in at the head unless a record has the same path; returns
// the record that has it then (already registered) or null (linked in).
std::shared_ptr<DeviceRecord> LinkUnlessKnown(const std::shared_ptr<DeviceRecord>& record) {
    // With no registry the record itself comes back, so AddDeviceRecord treats it as known and
    // skips the greeting.
    if (g_registry == nullptr) return record;
    std::lock_guard lock(g_registry->mutex);
    const std::string path = PathOf(*record);
    for (const auto& known : g_registry->records) {
        if (PathOf(*known) == path) return known;
    }
    // An empty list restarts the count, dropping whatever SetReaderCount may have left there.
    if (g_registry->records.empty()) g_registry->readerCount = 0;
    g_registry->records.insert(g_registry->records.begin(), record);
    return nullptr;
}

// Separate from LinkUnlessKnown because the greeting in between does I/O, which must not run under
// the list mutex.
void CountAddedReader() {
    if (g_registry == nullptr) return;
    std::lock_guard lock(g_registry->mutex);
    ++g_registry->readerCount;
}

// Drops only the list's reference; the record is destroyed when its last owner lets go. False
// means it was not in the list, for instance because another thread removed it first.
bool Unlink(const DeviceRecord& record) {
    if (g_registry == nullptr) return false;
    std::lock_guard lock(g_registry->mutex);
    auto& records = g_registry->records;
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->get() != &record) continue;
        records.erase(it);
        // The clamp covers a record removed before it was counted: with a count of 0 and one other
        // record left, max(0, -1) keeps it at 0.
        g_registry->readerCount = records.empty() ? 0 : std::max(0, g_registry->readerCount - 1);
        return true;
    }
    return false;
}

// Gives 0 if no record has it, otherwise an ID above those in use, not always the lowest gap. For
// IDs 2, 0 the bound becomes 3 at the first record, and the second matches candidate 0 and moves
// it to 3, although 1 is free.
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
        // Checked before the pointer, so an unknown ID with a null entry reports the missing
        // device.
        if (tdUSBDoesDeviceExist(deviceId) != TD_OK) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        if (entry == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        // Clears the filler areas too, which CopyEntryFields would leave as the caller had them.
        std::memset(entry, 0, sizeof *entry);
        const auto record = FindDeviceRecord(deviceId);
        // The reader may have been removed since the first check; the entry then stays zeroed.
        if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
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
            // Slots past the end of the snapshot are zeroed whole, while filled slots keep the
            // caller's bytes in the filler areas.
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
        // This test guards the access below, since the count and the snapshot can differ. With two
        // readers, index 2 passes the count test (2 > 2 is false) and is stopped here.
        if (static_cast<size_t>(index) >= records.size()) return StoreLastError(TD_ERR_INDEX_OUT_OF_RANGE);
        CopyEntryFields(EntryOf(*records[index]), *entry);
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBEnableMonitoring(int32_t deviceId, MonitorCallback callback) {
    return RunExport([&]() -> int32_t {
        const auto record = FindDeviceRecord(deviceId);
        // FindDeviceRecord has already stored this error.
        if (!record) return TD_ERR_DEVICE_NOT_FOUND;
        // The field is atomic, so this takes no exchange lock and does not wait for a running
        // exchange. A null callback has the same effect as tdUSBDisableMonitoring.
        record->monitor.store(callback);
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBDisableMonitoring(int32_t deviceId) {
    return RunExport([&]() -> int32_t {
        const auto record = FindDeviceRecord(deviceId);
        if (!record) return TD_ERR_DEVICE_NOT_FOUND;
        record->monitor.store(nullptr);
        return StoreLastError(TD_OK);
    });
}

}  // extern "C"
