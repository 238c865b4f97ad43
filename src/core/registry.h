// The process's DeviceRegistry: the list of known readers, newest first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/device_record.h"

namespace td {

// Empties the registry (process detach): the records go once the last
// thread using one lets go. The registry itself lives as long as the process.
void ReleaseRegistry();

// The record whose entry carries this ID, or null.
std::shared_ptr<DeviceRecord> LookupRecord(int32_t deviceId);
// The record with exactly this device path, or null.
std::shared_ptr<DeviceRecord> FindRecordByPath(const std::string& path);
// A snapshot of the list, newest first.
std::vector<std::shared_ptr<DeviceRecord>> SnapshotRecords();

// The reader count, as tdUSBGetNumberOfDevices reports it.
int32_t ReaderCount();
void SetReaderCount(int32_t count);

// Links a reader found by discovery in at the head and counts it; a record
// with the same path is marked found instead and nothing is linked.
void AddDeviceRecord(const std::shared_ptr<DeviceRecord>& record);
// Takes this very record out and releases it, after stopping its watcher and
// closing its connection. TD_ERR_DEVICE_NOT_FOUND when it was not in the list.
ErrorCode RemoveRecord(const std::shared_ptr<DeviceRecord>& record);
// The list step of RemoveRecord: takes this very record out and recounts;
// false when it was not in the list.
bool UnlinkRecord(const DeviceRecord& record);

// The lookup and lock of connect and disconnect, which run no call frame: the
// code to return when the record cannot be had (-11, or -10 from inside
// another reader's exchange when this one is busy).
std::optional<PinnedReader> PinById(int32_t deviceId, ErrorCode& code);

// Why a call gives TD_ERR_BUSY, for the diagnostics.
inline constexpr char kReaderBusyReason[] =
    "another thread is using the reader, and this thread holds another reader's exchange (a call from a monitor "
    "callback)";

// Opening and closing a record's connection; the caller holds its exchange
// lock. Connecting gives TD_OK (also when already open), or
// TD_ERR_CANNOT_CONNECT; disconnecting TD_OK, or TD_ERR_NO_DEVICE when the
// connection is not open.
ErrorCode ConnectRecord(PinnedReader& reader);
ErrorCode DisconnectRecord(PinnedReader& reader);

// Copies the fields callers see and leaves the two filler areas alone.
void CopyEntryFields(const DeviceListEntry& from, DeviceListEntry& to);

// The ID tdUSBGetFreeDeviceID gives.
int32_t FreeDeviceId();

}  // namespace td
