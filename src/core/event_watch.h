// Event watching: one thread per watched reader reads everything the reader
// sends (core/reader_input.h: the replies go to the exchange under way) and
// hands key events to the caller's callbacks. This module owns the thread,
// its start and end, and the threads that ended on their own until someone
// joins them. The reader's record holds only its input slot.
#pragma once

#include <cstdint>
#include <memory>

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

// Starts a watch on the reader, whose exchange lock the caller holds (what
// the thread reads while the caller's exchange is on is that exchange's).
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

// The device ID of the reader whose event thread the calling thread is; -1
// on any other thread. For a monitor callback, which is told no device: what it
// keeps of a watch's reports belongs with that watch, never with the thread
// (a thread_local with a destructor on a thread the library starts and ends
// is not sound under every runtime).
int32_t EventThreadDevice();

// Waits for every thread that was handed over (unload). A thread that holds
// the library loaded is let go instead: it no longer runs the library's code,
// and waiting for it under the unload could deadlock.
void JoinEndedWatches();

}  // namespace td
