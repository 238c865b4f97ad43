// The record of one reader, and the exchange lock that makes it safe to share.
//
// The lock order of the core, outermost first, and what each lock guards (the
// other files name their locks and point here; docs/architecture.md repeats
// it for readers of the map):
//
//  1. The scan lock (ScanLock, discovery.cpp; recursive): one scan at a time.
//     While it is held, a reader's exchange lock is taken only by a try.
//  2. A reader's exchange lock (DeviceRecord::exchangeMutex; recursive, taken
//     through ExchangeLock, which first pauses the reader's event watcher so
//     that the operation gets its own replies): held by every operation that
//     talks to the reader or changes its connection, from its call frame to
//     its return, and by the event thread while it handles a report. A thread
//     that holds one reader's exchange lock takes another reader's only by a
//     try (otherwise TD_ERR_BUSY), and never waits for another thread while it
//     holds one.
//  3. A reader's watch slot mutex (WatchSlot::mutex, event_watch.h): the
//     running watch, the pauses exchanges ask of it and the reports handed on
//     between watches; held for a take of a report that is already waiting or
//     a wake, never while blocking on the reader or calling back. And its
//     entry mutex (DeviceRecord::entryMutex): `entry` and `devicePath`, which
//     callers copy while an exchange may change them; never held across I/O.
//  4. Leaves, never held while taking another lock, waiting or calling back:
//     the registry's list mutex (registry.cpp: the records, the links, the
//     count; never held during I/O), the ended watches' list
//     (event_watch.cpp) and the log's sinks (logger.h, held while a line is
//     written).
//
// No lock is held while waiting for a thread that may need it; the registry's
// lock is never held while a caller's callback runs; the key and end
// callbacks run with no library lock held; the monitor callback runs inside
// its transfer, under the reader's exchange lock (re-entrant, so it may call
// the library on the same thread).
//
// The device handle is used for transfers only under the exchange lock, or by
// the watcher while no exchange is paused on it; the watcher may wait for
// input on it while an exchange runs, so it is closed (under the exchange
// lock) only once the watcher has left its wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/event_watch.h"
#include "platform/device_io.h"
#include "tallidor_usb.h"

namespace td {

struct DeviceRecord {
    // Guarded by entryMutex; entry.connectionState is kept equal to `state`.
    DeviceListEntry entry{};
    std::string devicePath;  // empty once the reader is lost or cannot be opened
    mutable std::mutex entryMutex;
    // The connection state, readable without the mutex: every exchange
    // checks it several times.
    std::atomic<ConnectionState> state{0};

    // Fixed after discovery.
    int32_t deviceId = 0;
    int32_t outputReportLength = 0;
    int32_t inputReportLength = 0;

    // Written by the scan only, under the scan lock: the scan under way found it.
    bool foundByScan = false;
    // True while the record is in the registry's list; changed under the list's mutex.
    std::atomic<bool> registered{false};

    // Connection and exchange state; guarded by exchangeMutex.
    platform::Device* handle = nullptr;
    std::string reply;                         // this reader's reply text
    std::optional<KeyIdentity> rememberedKey;  // the last key the reader named
    std::recursive_mutex exchangeMutex;

    // Settings, read by whatever thread runs an exchange.
    std::atomic<MonitorCallback> monitor{nullptr};
    std::atomic<int32_t> debugMode{0};
    std::atomic<int32_t> eventMode{0};

    WatchSlot watch;  // the reader's event watch, if any

    DeviceRecord() = default;
    DeviceRecord(const DeviceRecord&) = delete;
    DeviceRecord& operator=(const DeviceRecord&) = delete;
    ~DeviceRecord();  // releases a handle still held
};

// Reads and writes of the fields callers can see.
ConnectionState StateOf(const DeviceRecord& record);
void SetState(DeviceRecord& record, ConnectionState state);
std::string PathOf(const DeviceRecord& record);
void EmptyPath(DeviceRecord& record);
DeviceListEntry EntryOf(const DeviceRecord& record);

// Closes the record's handle, if any, once the watcher has left its wait on
// it. Caller holds exchangeMutex.
void CloseRecordHandle(DeviceRecord& record);

// Releases the handle and marks the record LOST or CLOSED with an empty
// path, after a transfer found the reader gone. Caller holds exchangeMutex.
void DropConnection(DeviceRecord& record, ConnectionState newState);

// How ExchangeLock may wait for a reader's lock.
enum class LockWait {
    AsAllowed,  // waits, unless this thread holds another reader's lock: then only tries
    TryOnly,    // never waits (the scan, which holds the scan lock)
};

// A reader's exchange lock, taken after pausing the reader's watcher. Check
// owns(): it is false when the lock was busy and could only be tried.
class ExchangeLock {
  public:
    explicit ExchangeLock(DeviceRecord& record, LockWait wait = LockWait::AsAllowed);
    ~ExchangeLock();
    ExchangeLock(ExchangeLock&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
    ExchangeLock(const ExchangeLock&) = delete;
    ExchangeLock& operator=(const ExchangeLock&) = delete;
    ExchangeLock& operator=(ExchangeLock&&) = delete;

    bool owns() const { return record_ != nullptr; }

  private:
    DeviceRecord* record_;
};

// Whether the calling thread holds any reader's exchange lock (it runs inside
// a monitor callback, say). Such a thread must not wait for another thread.
bool HoldsAnExchangeLock();

// A reader pinned for one operation: the record stays alive and its exchange
// lock held for as long as this object lives. Everything that talks to the
// reader works on it, never on the device ID.
class PinnedReader {
  public:
    PinnedReader(std::shared_ptr<DeviceRecord> record, ExchangeLock lock)
        : owner_(std::move(record)), lock_(std::move(lock)) {}

    DeviceRecord& record() const { return *owner_; }
    const std::shared_ptr<DeviceRecord>& shared() const { return owner_; }

  private:
    std::shared_ptr<DeviceRecord> owner_;
    ExchangeLock lock_;
};

// Pins the record: null when its lock could not be had without waiting
// where waiting is not allowed (TD_ERR_BUSY for the caller).
std::optional<PinnedReader> PinRecord(std::shared_ptr<DeviceRecord> record, LockWait wait = LockWait::AsAllowed);

}  // namespace td
