// The DeviceRegistry: the list of known readers and the queries over it.
#include "core/registry.h"

#include <cstring>
#include <algorithm>
#include <mutex>

#include "core/diagnostics.h"
#include "support/immortal.h"

namespace td {
namespace {

// The list is guarded by `mutex`, a leaf of the lock order (core/device_record.h).
struct DeviceRegistry {
    Mutex mutex;
    std::vector<std::shared_ptr<DeviceRecord>> records GUARDED_BY(mutex);  // newest first
    int32_t readerCount GUARDED_BY(mutex) = 0;
};

DeviceRegistry& Registry() {
    return Immortal<DeviceRegistry>();
}

// The predicate runs with the list's mutex held, a leaf of the lock order, so it must take no
// other lock. The first match is the newest record, and the returned pointer keeps it alive after
// the mutex is let go.
template <typename Predicate>
std::shared_ptr<DeviceRecord> FindIf(Predicate predicate) {
    DeviceRegistry& registry = Registry();
    const MutexLock lock(registry.mutex);
    for (const auto& record : registry.records) {
        if (predicate(*record)) return record;
    }
    return nullptr;
}

}  // namespace

void CopyEntryFields(const DeviceListEntry& from, DeviceListEntry& to) {
    std::memcpy(to.serialNumber, from.serialNumber, sizeof to.serialNumber);
    to.connectionState = from.connectionState;
    // The reserved fields are written as zero, whatever the source entry holds in them.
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

void ReleaseRegistry() {
    // Declared outside the locked block, so the list's references are dropped only after the mutex
    // is let go and no record is destroyed under it.
    std::vector<std::shared_ptr<DeviceRecord>> records;
    {
        DeviceRegistry& registry = Registry();
        const MutexLock lock(registry.mutex);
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
        const MutexLock lock(record->entryMutex);
        // A record with an empty path matches nothing, not even an empty argument.
        if (!record->devicePath.empty() && record->devicePath == path) return record;
    }
    return nullptr;
}

std::vector<std::shared_ptr<DeviceRecord>> SnapshotRecords() {
    DeviceRegistry& registry = Registry();
    const MutexLock lock(registry.mutex);
    return registry.records;
}

int32_t ReaderCount() {
    DeviceRegistry& registry = Registry();
    const MutexLock lock(registry.mutex);
    return registry.readerCount;
}

// The count is stored apart from the list, so it can differ from the number of records until the
// next add or unlink adjusts it.
void SetReaderCount(int32_t count) {
    DeviceRegistry& registry = Registry();
    const MutexLock lock(registry.mutex);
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
    {
        DeviceRegistry& registry = Registry();
        const MutexLock lock(registry.mutex);
        // A count set while the list was empty is discarded: after SetReaderCount(3) on an empty
        // list, the first record added gives 1, not 4.
        if (registry.records.empty()) registry.readerCount = 0;
        registry.records.insert(registry.records.begin(), record);
        record->registered.store(true);
        ++registry.readerCount;
    }
    Diagnose(DiagnosticLevel::Information, "device %d: a reader at %s, serial number \"%.50s\"", record->deviceId,
             PathOf(*record).c_str(), EntryOf(*record).serialNumber);
}

// Matches by address, so another record with the same ID or path stays linked.
bool UnlinkRecord(const DeviceRecord& record) {
    DeviceRegistry& registry = Registry();
    const MutexLock lock(registry.mutex);
    auto& records = registry.records;
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->get() != &record) continue;
        (*it)->registered.store(false);
        records.erase(it);
        // The last record out forces the count to 0, and the clamp keeps a count already set to 0
        // from going negative while records remain.
        registry.readerCount = records.empty() ? 0 : std::max(0, registry.readerCount - 1);
        return true;
    }
    return false;
}

// Keeps the candidate unlike each ID seen so far: on a clash it jumps to the bound, one above the
// highest seen. The result is free but depends on list order and need not be the lowest: IDs 0, 5
// give 1, while 5, 0 give 6. An empty list gives 0. Nothing is reserved, so repeated calls return
// the same ID until the list changes.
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
