// The record of one reader, and the exchange lock that makes it safe to share.
//
// The lock order of the core, outermost first, and what each lock guards (the
// other files name their locks and point here; docs/architecture.md repeats
// it for readers of the map):
//
//  1. The scan lock (ScanLock, discovery.cpp; recursive): one scan at a time.
//     While it is held, a reader's exchange lock is taken only by a try.
//  2. A reader's exchange lock (DeviceRecord::exchangeMutex; recursive, taken
//     through ExchangeLock, which first tells the reader's input slot that an
//     exchange begins, so that what a watched reader sends from then on is
//     the exchange's): held by every operation that talks to the reader or
//     changes its connection, from its call frame to its return, and by the
//     event thread while it handles a failed read or a report it shows a
//     monitor callback (without a monitor, the report in hand keeps every
//     exchange from beginning, and the lock is not taken). A thread that holds one
//     reader's exchange lock takes another reader's only by a try (otherwise
//     TD_ERR_BUSY), and never waits for another thread while it holds one,
//     but for an event thread to leave a read it has been woken from.
//  3. A reader's input slot mutex (InputSlot::mutex, reader_input.h): the
//     running watch, the handle it reads, the exchanges under way, the report
//     queue; held for a take from the queue or a wake, never while blocking
//     on the reader or calling back. And its entry mutex
//     (DeviceRecord::entryMutex): `entry` and `devicePath`, which callers
//     copy while an exchange may change them; never held across I/O.
//  4. Leaves, never held while taking another lock, waiting or calling back:
//     the registry's list mutex (registry.cpp: the records, the links, the
//     count; never held during I/O) and the ended watches' list
//     (event_watch.cpp).
//
// No lock is held while waiting for a thread that may need it; the registry's
// lock is never held while a caller's callback runs; the key and end
// callbacks run with no library lock held; the monitor callback runs inside
// its transfer, under the reader's exchange lock (re-entrant, so it may call
// the library on the same thread).
//
// While a reader is watched its event thread is the only reader of the
// handle, and exchanges only write to it; the handle is closed (under the
// exchange lock) only once the event thread has left its read.
//
// The fields the slot, entry, list and ended-watches mutexes guard carry
// clang's thread-safety annotations (support/thread_annotations.h), checked
// by the style stage's build. The exchange lock's fields (`handle`,
// `rememberedKey`, `replyStorage`) are not: the lock is recursive and is held through a
// PinnedReader across calls, which the analysis cannot follow; a function
// that takes a PinnedReader& holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/reader_input.h"
#include "platform/device_io.h"
#include "protocol/reader_session.h"
#include "tallidor_usb.h"

namespace td {

struct DeviceRecord {
    // entry.connectionState is kept equal to `state`.
    mutable Mutex entryMutex;
    DeviceListEntry entry GUARDED_BY(entryMutex){};
    std::string devicePath GUARDED_BY(entryMutex);  // empty once the reader is lost or cannot be opened
    // The connection state, readable without the mutex: every exchange
    // checks it several times.
    std::atomic<ConnectionState> state{0};

    // Fixed after discovery.
    int32_t deviceId = 0;
    int32_t outputReportLength = 0;
    int32_t inputReportLength = 0;

    // The daemon's name for the reader, when this process reaches it through
    // the daemon (client/); 0 for a reader this process opens itself. Changed
    // only under the exchange lock (a new daemon gives new names).
    std::atomic<uint32_t> daemonReaderKey{0};

    // Written by the scan only, under the scan lock: the scan under way found it.
    bool foundByScan = false;
    // True while the record is in the registry's list; changed under the list's mutex.
    std::atomic<bool> registered{false};

    // Connection and exchange state; guarded by exchangeMutex (held by
    // whoever has the record pinned).
    platform::Device* handle = nullptr;
    std::optional<KeyIdentity> rememberedKey;  // the last key the reader named
    // The reply text's storage, kept from one exchange to the next
    // (core/channel.h); in use while an exchange gathers its reply in it.
    std::string replyStorage;
    bool replyStorageInUse = false;
    std::recursive_mutex exchangeMutex;

    // The process's settings for the reader, read into a CallerContext when
    // a call pins it.
    std::atomic<MonitorCallback> monitor{nullptr};
    std::atomic<int32_t> debugMode{0};
    std::atomic<int32_t> eventMode{0};

    InputSlot input;  // who reads the reader's input: its event watch, if any, or the exchange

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
// Where the record keeps its debug mode and monitor, as the context of its calls.
CallerContext ContextOf(const DeviceRecord& record);

// Closes the record's handle, if any, once the event thread has left its
// read of it. Caller holds exchangeMutex.
void CloseRecordHandle(DeviceRecord& record);

// Releases the handle and marks the record LOST or CLOSED with an empty
// path, after a transfer found the reader gone. Caller holds exchangeMutex.
void DropConnection(DeviceRecord& record, ConnectionState newState);

// How ExchangeLock may wait for a reader's lock.
enum class LockWait {
    AsAllowed,  // waits, unless this thread holds another reader's lock: then only tries
    TryOnly,    // never waits (the scan, which holds the scan lock)
};

// A reader's exchange lock, taken once the reader's input slot knows of the
// exchange. Check owns(): it is false when the lock was busy and could only
// be tried.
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
