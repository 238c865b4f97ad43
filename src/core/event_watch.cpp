// Event watching: the event threads, their handshake with exchanges, their
// end, and the threads that ended on their own.
#include "core/event_watch.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "core/channel.h"
#include "core/key_identity.h"
#include "core/registry.h"
#include "platform/system.h"
#include "protocol/key_reply.h"
#include "protocol/transfer_failures.h"
#include "support/immortal.h"

namespace td {

struct EventWatch {
    int32_t deviceId = 0;
    std::atomic<KeyEventCallback> keyCallback{nullptr};
    std::atomic<EventEndCallback> endCallback{nullptr};
    std::atomic<WatchEnd> end{WatchEnd::NotYet};
    std::atomic<bool> endNotified{false};  // the end callback has been called
    std::atomic<bool> finished{false};     // the thread has left its procedure
    bool handedOver = false;               // in the ended list, joined by someone else
    bool holdsLibrary = false;             // the thread keeps the library loaded (platform::HoldLibrary)
    std::thread thread;
    std::vector<uint8_t> buffer;  // the watcher's own input report
    KeyIdentity identity{};       // this thread's event identity record
};

namespace {

// A read that fails at once while the connection stays open is tried again
// after this pause, so a failing reader does not keep a processor busy.
constexpr uint32_t kRetryPauseMs = 10;

// ---- Threads handed over to be joined later --------------------------------

struct EndedWatches {
    std::mutex mutex;
    std::vector<std::shared_ptr<EventWatch>> watches;
};

void HandOver(const std::shared_ptr<EventWatch>& watch) {
    auto& ended = Immortal<EndedWatches>();
    std::lock_guard lock(ended.mutex);
    watch->handedOver = true;
    ended.watches.push_back(watch);
}

// Joins the handed-over threads that have left their procedure.
void ReapEndedWatches() {
    std::vector<std::shared_ptr<EventWatch>> finished;
    {
        auto& ended = Immortal<EndedWatches>();
        std::lock_guard lock(ended.mutex);
        std::erase_if(ended.watches, [&](const std::shared_ptr<EventWatch>& kept) {
            if (!kept->finished.load() || kept->thread.get_id() == std::this_thread::get_id()) return false;
            finished.push_back(kept);
            return true;
        });
    }
    for (auto& watch : finished) {
        if (watch->thread.joinable()) watch->thread.join();
    }
}

// ---- The watcher's side of the handshake -------------------------------------

enum class WatchStep { Wait, KeptReport, Stop, ConnectionClosed };

// Waits until no exchange runs or waits and no watch before this one is still
// leaving its wait or holds a report it took (or this watch is told to end).
// A report that such a watch kept is then this one's, in its buffer, before
// anything newer. Otherwise marks the watcher as waiting for input on the
// handle it gives. One waiter at a time, so that one wake always reaches it.
WatchStep BeginWatchWait(DeviceRecord& record, EventWatch& watch, platform::Device*& handle, size_t& received) {
    WatchSlot& slot = record.watch;
    std::unique_lock lock(slot.mutex);
    slot.changed.wait(lock, [&] {
        return (slot.pauseRequests == 0 && slot.waitingOn == nullptr && !slot.reportInHand) ||
               watch.end.load() != WatchEnd::NotYet;
    });
    if (watch.end.load() != WatchEnd::NotYet) return WatchStep::Stop;
    if (!slot.keptReport.empty()) {
        received = std::min(slot.keptReport.size(), watch.buffer.size());
        std::copy_n(slot.keptReport.begin(), received, watch.buffer.begin());
        slot.keptReport.clear();
        slot.reportInHand = true;
        return WatchStep::KeptReport;
    }
    // No exchange runs or waits, so nobody changes the connection now; the
    // handle stays open until the watcher lets go in EndWatchWait.
    if (StateOf(record) != TD_STATE_OPEN || record.handle == nullptr) return WatchStep::ConnectionClosed;
    handle = record.handle;
    slot.waitingOn = handle;
    return WatchStep::Wait;
}

enum class WaitEnd { Taken, LeftAlone, NothingThere };

// Ends the wait. When input is waiting and no exchange is paused on the
// reader, takes the report while still holding the slot's mutex, so no
// exchange can start a transfer meanwhile.
WaitEnd EndWatchWait(WatchSlot& slot, EventWatch& watch, platform::IoResult waited, size_t& received) {
    std::lock_guard lock(slot.mutex);
    platform::Device* const handle = slot.waitingOn;
    slot.waitingOn = nullptr;
    slot.changed.notify_all();
    if (waited != platform::IoResult::Done || slot.pauseRequests != 0 || watch.end.load() != WatchEnd::NotYet) {
        return WaitEnd::LeftAlone;
    }
    received = 0;
    const bool taken = platform::TakeWaitingReport(handle, watch.buffer.data(), watch.buffer.size(), &received);
    slot.reportInHand = taken;
    return taken ? WaitEnd::Taken : WaitEnd::NothingThere;
}

// The report in hand has been handled or kept for the next watch.
void LetGoOfReport(WatchSlot& slot) {
    std::lock_guard lock(slot.mutex);
    slot.reportInHand = false;
    slot.changed.notify_all();
}

// ---- Handling a report ------------------------------------------------------

enum class ReportOutcome { ReadOn, RetryLater, KeyEvent, ReaderGone };

// The end callback, at most once per watch; none once it has been cleared.
void NotifyEnd(EventWatch& watch) {
    if (watch.endNotified.exchange(true)) return;
    if (const EventEndCallback callback = watch.endCallback.load()) callback(watch.deviceId);
}

// Handles one finished read under the reader's exchange lock. A watch that
// ends by itself is taken off the record into `ended`; a key event comes with
// the key callback to call.
ReportOutcome TakeReport(const std::shared_ptr<DeviceRecord>& shared, EventWatch& watch, platform::IoResult io,
                         size_t received, std::shared_ptr<EventWatch>& ended, KeyEventCallback& keyCallback) {
    auto pinned = PinRecord(shared);  // this thread holds no other lock, so it waits
    DeviceRecord& record = *shared;
    if (watch.end.load() != WatchEnd::NotYet) {
        // Told to end while the report came: it is kept for the next watch.
        if (io == platform::IoResult::Done) {
            std::lock_guard lock(record.watch.mutex);
            record.watch.keptReport.assign(watch.buffer.begin(),
                                           watch.buffer.begin() + static_cast<std::ptrdiff_t>(received));
        }
        return ReportOutcome::ReadOn;
    }
    record.reply.clear();  // each report is read on its own, never behind what an exchange left
    const ErrorCode code = CompleteRead(*pinned, io, watch.buffer.data(), received);
    if (io != platform::IoResult::Done) {
        if (MeaningOf(io).watcherSeesGone) return ReportOutcome::ReaderGone;
        return StateOf(record) == TD_STATE_OPEN ? ReportOutcome::RetryLater : ReportOutcome::ReaderGone;
    }
    if (code != TD_OK) return ReportOutcome::ReadOn;  // debug mode: no report reaches the callbacks

    if (watch.keyCallback.load() == nullptr) {
        // Without a key callback the first report ends the watch, with the
        // end callback if there is one; unless a switch from inside the
        // monitor callback has just ended it, and perhaps attached a watch of
        // its own. Only switches attach watches, under this lock, so while
        // this one has not been told to end it is the record's.
        if (watch.end.load() == WatchEnd::NotYet) ended = DetachWatch(record, WatchEnd::WithEndCallback);
        return ReportOutcome::ReadOn;
    }
    if (record.reply.empty()) return ReportOutcome::ReadOn;
    const ParsedKeyReply parsed = ParseKeyReply(record.reply, record.rememberedKey);
    record.reply.clear();
    record.rememberedKey = parsed.rememberedKey;
    watch.identity = parsed.identity;
    // A report that names no key (a late "Eventmode on", say) is dropped.
    if (IsKeyIdentityEmpty(&watch.identity)) return ReportOutcome::ReadOn;
    // Loaded under the lock, after the monitor callback: a switch from inside
    // it has cleared the callback, and a switch after it lets the event
    // through (a switch that waits for this thread returns after the call).
    keyCallback = watch.keyCallback.load();
    return ReportOutcome::KeyEvent;
}

// The reader went while watched: the end callback once, then the reader
// leaves the registry, unless someone else already ends the watch.
void EndWithReaderGone(const std::shared_ptr<DeviceRecord>& record, EventWatch& watch) {
    if (watch.end.load() == WatchEnd::Silently) return;
    NotifyEnd(watch);
    if (watch.end.load() == WatchEnd::NotYet) RemoveRecord(record);
}

// What a handled report asks of the watcher: false to end the watch.
bool ActOn(const std::shared_ptr<DeviceRecord>& record, EventWatch& watch, platform::IoResult io, size_t received) {
    std::shared_ptr<EventWatch> ended;
    KeyEventCallback keyCallback = nullptr;
    const ReportOutcome outcome = TakeReport(record, watch, io, received, ended, keyCallback);
    if (io == platform::IoResult::Done) LetGoOfReport(record->watch);
    // A watch that ended by itself is handed over at once, so that an unload
    // finds the thread while its end callback still runs.
    FinishWatch(ended);
    switch (outcome) {
        case ReportOutcome::ReadOn:
            return true;
        case ReportOutcome::RetryLater:
            platform::Sleep(kRetryPauseMs);
            return true;
        case ReportOutcome::KeyEvent:
            if (keyCallback != nullptr) keyCallback(watch.deviceId, &watch.identity);
            return true;
        case ReportOutcome::ReaderGone:
            EndWithReaderGone(record, watch);
            return false;
    }
    return true;
}

void WatchReader(const std::shared_ptr<DeviceRecord>& record, EventWatch& watch) {
    for (;;) {
        platform::Device* handle = nullptr;
        size_t received = 0;
        const WatchStep step = BeginWatchWait(*record, watch, handle, received);
        if (step == WatchStep::Stop) break;
        if (step == WatchStep::ConnectionClosed) return EndWithReaderGone(record, watch);
        if (step == WatchStep::KeptReport) {
            if (!ActOn(record, watch, platform::IoResult::Done, received)) return;
            continue;
        }

        // The wait has no limit and holds no lock; an exchange on the reader,
        // or the end of the watch, wakes it.
        const platform::IoResult waited = platform::WaitForInput(handle);
        const WaitEnd end = EndWatchWait(record->watch, watch, waited, received);
        if (waited == platform::IoResult::Interrupted) continue;
        if (waited != platform::IoResult::Done) {
            if (!ActOn(record, watch, waited, 0)) return;
        } else if (end == WaitEnd::Taken) {
            if (!ActOn(record, watch, platform::IoResult::Done, received)) return;
        } else if (end == WaitEnd::NothingThere) {
            platform::Sleep(kRetryPauseMs);  // said to be waiting, but gone: no busy loop
        }
        // Input left alone is an exchange's; the loop waits for it to end.
    }
    // Told to end: only a reader that went, or a watch that ended by itself,
    // calls the end callback.
    if (watch.end.load() == WatchEnd::WithEndCallback) NotifyEnd(watch);
}

// The thread procedure of a watched reader.
void EventThread(std::shared_ptr<DeviceRecord> record, std::shared_ptr<EventWatch> watch) {
    WatchReader(record, *watch);
    watch->finished.store(true);
    const bool holdsLibrary = watch->holdsLibrary;
    record.reset();
    watch.reset();
    // The last act: after the hold goes, the library may be unloaded.
    if (holdsLibrary) platform::ExitThreadReleasingLibrary();
}

}  // namespace

void PauseWatcher(WatchSlot& slot) {
    std::lock_guard lock(slot.mutex);
    ++slot.pauseRequests;
    if (slot.waitingOn != nullptr) platform::WakeRead(slot.waitingOn);
}

void KeepWatcherOffHandle(WatchSlot& slot) {
    std::unique_lock lock(slot.mutex);
    if (slot.waitingOn == nullptr) return;
    platform::WakeRead(slot.waitingOn);
    slot.changed.wait(lock, [&] { return slot.waitingOn == nullptr; });
}

void ResumeWatcher(WatchSlot& slot) {
    std::lock_guard lock(slot.mutex);
    --slot.pauseRequests;
    if (slot.pauseRequests == 0) slot.changed.notify_all();
}

ErrorCode StartWatch(const std::shared_ptr<DeviceRecord>& record, KeyEventCallback keyCallback,
                     EventEndCallback endCallback) {
    auto watch = std::make_shared<EventWatch>();
    watch->deviceId = record->deviceId;
    watch->keyCallback.store(keyCallback);
    watch->endCallback.store(endCallback);
    watch->buffer.resize(static_cast<size_t>(std::max(record->inputReportLength, 4)));
    record->eventMode.store(1);
    watch->holdsLibrary = platform::HoldLibrary();
    try {
        // Published under the slot's mutex, which the thread takes first, so
        // the thread sees its own handle set.
        std::lock_guard lock(record->watch.mutex);
        watch->thread = std::thread(EventThread, record, watch);
        record->watch.watch = watch;
    } catch (const std::system_error&) {
        if (watch->holdsLibrary) platform::ReleaseLibrary();
        record->eventMode.store(0);
        return TD_ERR_UNKNOWN;
    }
    return TD_OK;
}

std::shared_ptr<EventWatch> DetachWatch(DeviceRecord& record, WatchEnd how) {
    WatchSlot& slot = record.watch;
    std::lock_guard lock(slot.mutex);
    std::shared_ptr<EventWatch> watch = std::move(slot.watch);
    slot.watch.reset();
    if (!watch) return nullptr;
    WatchEnd expected = WatchEnd::NotYet;
    watch->end.compare_exchange_strong(expected, how);
    if (how == WatchEnd::Silently) {
        watch->keyCallback.store(nullptr);
        watch->endCallback.store(nullptr);
    }
    // A watch ended from its own thread is handed over while the slot's mutex
    // is still held, so the unload, which takes the same mutex to stop the
    // record's watch, always finds the thread in one place or the other.
    if (watch->thread.get_id() == std::this_thread::get_id()) HandOver(watch);
    if (slot.waitingOn != nullptr) platform::WakeRead(slot.waitingOn);
    slot.changed.notify_all();
    return watch;
}

void FinishWatch(const std::shared_ptr<EventWatch>& watch) {
    if (!watch || !watch->thread.joinable()) return;
    // A thread inside an exchange (a monitor callback) must not wait: the
    // watcher may be waiting for the very lock it holds.
    if (HoldsAnExchangeLock()) {
        if (!watch->handedOver) HandOver(watch);
        return;
    }
    // A handed-over thread is joined by whoever reaps or unloads; meanwhile
    // clear up threads that ended before.
    if (!watch->handedOver) watch->thread.join();
    ReapEndedWatches();
}

void StopWatch(DeviceRecord& record, WatchEnd how) {
    FinishWatch(DetachWatch(record, how));
}

void JoinEndedWatches() {
    std::vector<std::shared_ptr<EventWatch>> watches;
    {
        auto& ended = Immortal<EndedWatches>();
        std::lock_guard lock(ended.mutex);
        watches.swap(ended.watches);
    }
    for (auto& watch : watches) {
        if (!watch->thread.joinable()) continue;
        if (watch->holdsLibrary) {
            watch->thread.detach();
        } else if (watch->thread.get_id() != std::this_thread::get_id()) {
            watch->thread.join();
        }
    }
}

}  // namespace td
