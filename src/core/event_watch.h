// Event watching: one thread per watched reader reads the reports the reader
// sends by itself and hands key events to the caller's callbacks. This module
// owns the thread, its start and end, the handshake that lets an exchange on
// the watched reader get its own replies, and the threads that ended on
// their own until someone joins them. The reader's record holds only its slot.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/device_io.h"
#include "tallidor_usb.h"

namespace td {

struct DeviceRecord;
struct EventWatch;  // one event thread and what it owns (event_watch.cpp)

// How a watch is told to end.
enum class WatchEnd {
    NotYet,           // running
    Silently,         // switched off, replaced or unloading: no callback
    WithEndCallback,  // the reader went, or the watch had no key callback: the end callback once
};

// The watch slot of a reader's record; its mutex's place in the lock order:
// core/device_record.h.
struct WatchSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<EventWatch> watch;      // the running watch, or none
    int pauseRequests = 0;                  // exchanges running on the reader or waiting to
    platform::Device* waitingOn = nullptr;  // set while the watcher waits for input on this handle
    // A watcher took a report off the bus and has not yet handled it or kept
    // it: the next watch waits, so reports reach the callbacks in order.
    bool reportInHand = false;
    std::vector<uint8_t> keptReport;  // taken by a watch that was told to end, for the next one
};

// The exchange's side of the handshake. The watcher waits for input without
// taking it and takes a report only while no exchange is paused on it, under
// the slot's mutex. So an exchange pauses the watcher before it takes the
// reader's lock (and wakes its wait) without waiting for the watcher to wake:
// its transfers may run while the watcher's wait is still ending. It resumes
// the watcher after letting go of the lock.
void PauseWatcher(WatchSlot& slot);
void ResumeWatcher(WatchSlot& slot);

// Before the reader's handle is closed: wakes the watcher's wait and waits
// until it has left it (the watcher needs no lock for that). Caller holds
// the reader's exchange lock.
void KeepWatcherOffHandle(WatchSlot& slot);

// Starts a watch on the reader, whose exchange lock the caller holds (the
// thread waits for its first read until the caller's exchange is over).
// TD_ERR_UNKNOWN when the thread cannot be started.
ErrorCode StartWatch(const std::shared_ptr<DeviceRecord>& record, KeyEventCallback keyCallback,
                     EventEndCallback endCallback);

// Takes the watch off the record, marks how it ends (unless already marked)
// and wakes its thread. Returns it for FinishWatch; null when there was none.
// May be called with or without the reader's exchange lock held.
std::shared_ptr<EventWatch> DetachWatch(DeviceRecord& record, WatchEnd how);

// Waits for a detached watch's thread to end. A thread that may not wait
// (the watch's own thread, or one that holds a reader's exchange lock: the
// watcher may need that lock to finish) hands it over to be joined later.
void FinishWatch(const std::shared_ptr<EventWatch>& watch);

// Both, for the removal paths.
void StopWatch(DeviceRecord& record, WatchEnd how);

// Waits for every thread that was handed over (unload). A thread that holds
// the library loaded is let go instead: it no longer runs the library's code,
// and waiting for it under the unload could deadlock.
void JoinEndedWatches();

}  // namespace td
