// The record of one reader, and the locks that make it safe to share.
//
// Lock rules (see the THREADS section of the README):
//  - exchangeLock: held by every operation that talks to the reader or
//    changes its connection, from its call frame to its return. Re-entrant.
//    Taken through ExchangeLock, which first pauses the reader's event
//    watcher so that the operation gets its own replies.
//  - entryMutex: guards `entry` and `devicePath`, which callers copy while
//    an exchange may be changing them. Never held across I/O.
//  - watchMutex: guards `watch`, `pauseRequests` and `watcherInRead`.
// The device handle is used only under exchangeLock, or by the watcher
// between BeginWatchRead and EndWatchRead; it is closed only under
// exchangeLock while the watcher is paused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tallidor_usb.h"
#include "transport/platform.h"

namespace td {

// Why an event watch was told to end.
enum class WatchEnd {
    None,   // not told to end
    Quiet,  // switched off, replaced or unloading: no callback
    Gone,   // the reader went: the end callback once, then no more
};

// One event thread and what it owns.
struct EventWatch {
    int32_t deviceId = 0;
    std::atomic<KeyEventCallback> keyCallback{nullptr};
    std::atomic<EventEndCallback> endCallback{nullptr};
    uint32_t readTimeout = platform::kWaitForever;
    std::atomic<WatchEnd> end{WatchEnd::None};
    std::atomic<bool> endNotified{false};  // the end callback has been called
    std::atomic<bool> finished{false};     // the thread has left its procedure
    bool holdsLibrary = false;             // the thread keeps the library loaded (platform::HoldLibrary)
    std::thread thread;
    std::vector<uint8_t> buffer;  // the watcher's own input report
    KeyIdentity identity{};       // this thread's event identity record
};

struct DeviceRecord {
    // Guarded by entryMutex.
    DeviceListEntry entry{};
    std::string devicePath;  // empty once the reader is lost or cannot be opened
    mutable std::mutex entryMutex;

    // Fixed after discovery.
    int32_t deviceId = 0;
    int32_t outputReportLength = 0;
    int32_t inputReportLength = 0;

    // Scan bookkeeping; written by the scan only.
    uint8_t seenMark = 0;

    // Connection and exchange state; guarded by exchangeLock.
    platform::Device* handle = nullptr;
    std::vector<uint8_t> readBuffer;  // one input report
    size_t bytesRead = 0;
    std::string reply;  // this reader's reply text
    std::optional<KeyIdentity> keyCache;
    std::recursive_mutex exchangeLock;

    // Settings, read by whatever thread runs an exchange.
    std::atomic<MonitorCallback> monitor{nullptr};
    std::atomic<int32_t> debugMode{0};
    std::atomic<int32_t> eventMode{0};

    // The event watcher; guarded by watchMutex.
    std::shared_ptr<EventWatch> watch;
    int pauseRequests = 0;
    bool watcherInRead = false;
    std::mutex watchMutex;
    std::condition_variable watchChanged;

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

// Releases the handle and marks the record LOST or CLOSED with an empty
// path, after a transfer found the reader gone. Caller holds exchangeLock.
void DropConnection(DeviceRecord& record, ConnectionState newState);

// The exchange lock, taken after pausing the reader's watcher.
class ExchangeLock {
  public:
    explicit ExchangeLock(DeviceRecord& record);
    ~ExchangeLock();
    ExchangeLock(ExchangeLock&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
    ExchangeLock(const ExchangeLock&) = delete;
    ExchangeLock& operator=(const ExchangeLock&) = delete;
    ExchangeLock& operator=(ExchangeLock&&) = delete;

  private:
    DeviceRecord* record_;
};

// ---- For the event watcher --------------------------------------------

// What the watcher is to do next.
enum class WatchStep { Read, Stop, ConnectionClosed };

// Waits until no exchange runs or waits (or the watch is told to end), then
// marks the watcher as reading. Read: read from `handle` and call
// EndWatchRead afterwards. Stop: the watch was told to end. ConnectionClosed:
// the record's connection is no longer open.
WatchStep BeginWatchRead(DeviceRecord& record, EventWatch& watch, platform::Device*& handle);
void EndWatchRead(DeviceRecord& record);

// Takes the watch off the record, marks how it ends (unless already marked)
// and wakes its thread. Returns it for JoinWatch; null when there was none.
// May be called with or without exchangeLock held.
std::shared_ptr<EventWatch> DetachWatch(DeviceRecord& record, WatchEnd how);
// Waits for the watch's thread to end; from the thread itself it only
// hands the thread to the unload. Call with no library lock held.
void JoinWatch(const std::shared_ptr<EventWatch>& watch);
// Both, for the removal paths.
void StopWatch(DeviceRecord& record, WatchEnd how);
// Waits for every thread whose watch ended from inside itself (unload). A
// thread that holds the library is let go instead: it no longer runs the
// library's code, and waiting for it under the unload could deadlock.
void JoinEndedWatches();

}  // namespace td
