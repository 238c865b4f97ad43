// The process's DeviceRegistry: the list of known readers, newest first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "registry/device_record.h"

namespace td {

// Creates the registry (process attach) and releases it (process detach).
void CreateRegistry();
void ReleaseRegistry();

// The record whose entry carries this ID (TD_OK stored), or null
// (TD_ERR_DEVICE_NOT_FOUND stored).
std::shared_ptr<DeviceRecord> FindDeviceRecord(int32_t deviceId);
// The same without storing the last error.
std::shared_ptr<DeviceRecord> LookupRecord(int32_t deviceId);
// The record with exactly this device path, or null.
std::shared_ptr<DeviceRecord> FindRecordByPath(const std::string& path);
// A snapshot of the list, newest first.
std::vector<std::shared_ptr<DeviceRecord>> SnapshotRecords();
// Whether the record is still in the list.
bool IsRegistered(const DeviceRecord& record);

// The reader count, as tdUSBGetNumberOfDevices reports it.
int32_t ReaderCount();
void SetReaderCount(int32_t count);

// Enters a reader found by discovery (greets it with "evl"); a record with the
// same path is marked seen instead. TD_ERR_UNKNOWN for a missing template.
ErrorCode AddDeviceRecord(std::unique_ptr<DeviceRecord> templateRecord);
// Takes the reader with this ID out and releases it, after stopping its
// watcher and closing its connection.
ErrorCode RemoveDeviceRecord(int32_t deviceId);
// The same for this very record (not whichever record has its ID now).
ErrorCode RemoveRecord(const std::shared_ptr<DeviceRecord>& record);

// List primitives of the maintenance operations. LinkUnlessKnown links the
// record in at the head, or returns the registered record with the same path
// and links nothing; Unlink takes this very record out and recounts.
std::shared_ptr<DeviceRecord> LinkUnlessKnown(const std::shared_ptr<DeviceRecord>& record);
void CountAddedReader();
bool Unlink(const DeviceRecord& record);

// The ID tdUSBGetFreeDeviceID gives.
int32_t FreeDeviceId();

}  // namespace td
