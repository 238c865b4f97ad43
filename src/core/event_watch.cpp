// Event watching: the event threads, what they do with a key report, their
// end, and the threads that ended on their own.
#include "core/event_watch.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "core/channel.h"
#include "core/diagnostics.h"
#include "core/key_identity.h"
#include "core/reader_input.h"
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
    std::string text;             // the text of the key report in hand
    KeyIdentity identity{};       // this thread's event identity record
};

namespace {

// A read that fails at once while the connection stays open is tried again
// after this pause, so a failing reader does not keep a processor busy.
constexpr uint32_t kRetryPauseMs = 10;

// ---- Threads handed over to be joined later --------------------------------

struct EndedWatches {
    Mutex mutex;
    std::vector<std::shared_ptr<EventWatch>> watches GUARDED_BY(mutex);
};

void HandOver(const std::shared_ptr<EventWatch>& watch) {
    auto& ended = Immortal<EndedWatches>();
    const MutexLock lock(ended.mutex);
    watch->handedOver = true;
    ended.watches.push_back(watch);
}

// Joins the handed-over threads that have left their procedure.
void ReapEndedWatches() {
    std::vector<std::shared_ptr<EventWatch>> finished;
    {
        auto& ended = Immortal<EndedWatches>();
        const MutexLock lock(ended.mutex);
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

// ---- Handling a report ------------------------------------------------------

enum class ReportOutcome { ReadOn, RetryLater, KeyEvent, ReaderGone };

// The end callback, at most once per watch; none once it has been cleared.
void NotifyEnd(EventWatch& watch) {
    if (watch.endNotified.exchange(true)) return;
    if (const EventEndCallback callback = watch.endCallback.load()) callback(watch.deviceId);
}

// What the text of a report the thread handles asks for, once it is in
// `watch.text`: a key event with the key callback to call, or none. A watch
// that ends by itself is taken off the record into `ended`.
ReportOutcome KeyEventOf(DeviceRecord& record, EventWatch& watch, std::shared_ptr<EventWatch>& ended,
                         KeyEventCallback& keyCallback) {
    if (watch.keyCallback.load() == nullptr) {
        // Without a key callback the first report ends the watch, with the
        // end callback if there is one; unless a switch from inside the
        // monitor callback has just ended it, and perhaps attached a watch of
        // its own. Only switches attach watches, under the reader's lock, so
        // while this one has not been told to end it is the record's.
        if (watch.end.load() == WatchEnd::NotYet) ended = DetachWatch(record, WatchEnd::WithEndCallback);
        return ReportOutcome::ReadOn;
    }
    if (watch.text.empty()) return ReportOutcome::ReadOn;
    const ParsedKeyReply parsed = ParseKeyReply(watch.text, record.rememberedKey);
    record.rememberedKey = parsed.rememberedKey;
    watch.identity = parsed.identity;
    // A report that names no key (a late "Eventmode on", say) is dropped.
    if (IsKeyIdentityEmpty(&watch.identity)) return ReportOutcome::ReadOn;
    // Loaded after the monitor callback: a switch from inside it has cleared
    // the callback, and a switch after it lets the event through (a switch
    // that waits for this thread returns after the call).
    keyCallback = watch.keyCallback.load();
    return ReportOutcome::KeyEvent;
}

// A report the thread holds while no monitor is set: no exchange was on when
// it took the report and none begins until it lets go (core/reader_input.h),
// and nothing calls back before then, so it has the record to itself without
// the reader's lock, which would keep nobody out.
ReportOutcome TakeHeldReport(DeviceRecord& record, EventWatch& watch, size_t received,
                             std::shared_ptr<EventWatch>& ended, KeyEventCallback& keyCallback) {
    if (watch.end.load() != WatchEnd::NotYet) return ReportOutcome::ReadOn;
    watch.text.clear();
    // The monitor was found unset; one set from now on sees the next report.
    const std::atomic<MonitorCallback> noMonitor{nullptr};
    const CallerContext caller{&record.debugMode, &noMonitor};
    if (TakeReportText(record, caller, watch.buffer.data(), received, watch.text) != TD_OK) {
        return ReportOutcome::ReadOn;  // debug mode: no report reaches the callbacks
    }
    return KeyEventOf(record, watch, ended, keyCallback);
}

// Handles one finished read: a report with a monitor to call, or a failure,
// under the reader's exchange lock; a report without one as TakeHeldReport.
ReportOutcome TakeReport(const std::shared_ptr<DeviceRecord>& shared, EventWatch& watch, platform::IoResult io,
                         size_t received, std::shared_ptr<EventWatch>& ended, KeyEventCallback& keyCallback) {
    DeviceRecord& record = *shared;
    if (io == platform::IoResult::Done && record.monitor.load() == nullptr) {
        return TakeHeldReport(record, watch, received, ended, keyCallback);
    }
    auto pinned = PinRecord(shared);  // this thread holds no other lock, so it waits
    // The exchange that may have been given the failure is over now.
    if (io != platform::IoResult::Done) ClearFailure(record.input);
    // Told to end while the report came: switched off, it calls nothing.
    if (watch.end.load() != WatchEnd::NotYet) return ReportOutcome::ReadOn;
    watch.text.clear();  // each report is read on its own
    // Each report the thread handles is under the settings the process has then.
    const ErrorCode code = CompleteRead(*pinned, ContextOf(record), io, watch.buffer.data(), received, watch.text);
    if (io != platform::IoResult::Done) {
        if (MeaningOf(io).watcherSeesGone) return ReportOutcome::ReaderGone;
        return StateOf(record) == TD_STATE_OPEN ? ReportOutcome::RetryLater : ReportOutcome::ReaderGone;
    }
    if (code != TD_OK) return ReportOutcome::ReadOn;  // debug mode: no report reaches the callbacks
    return KeyEventOf(record, watch, ended, keyCallback);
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
    if (io == platform::IoResult::Done) LetGoOfReport(record->input);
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
        const EventInput input = NextEventInput(record->input, &watch, watch.buffer.data(), watch.buffer.size());
        switch (input.kind) {
            case EventInput::Kind::Ended:
                // Only a reader that went, or a watch that ended by itself,
                // calls the end callback.
                if (watch.end.load() == WatchEnd::WithEndCallback) NotifyEnd(watch);
                return;
            case EventInput::Kind::HandleClosed:
                return EndWithReaderGone(record, watch);
            case EventInput::Kind::Report:
            case EventInput::Kind::Failure:
                if (!ActOn(record, watch, input.io, input.received)) return;
                break;
        }
    }
}

// How a watch ended, for the diagnostics.
const char* EndText(WatchEnd end) {
    if (end == WatchEnd::NotYet) return "the reader went";
    return end == WatchEnd::Silently ? "switched off" : "with its end callback";
}

// The thread procedure of a watched reader.
void EventThread(std::shared_ptr<DeviceRecord> record, std::shared_ptr<EventWatch> watch) {
    BecomeEventThreadOf(watch.get());
    Diagnose(DiagnosticLevel::Information, "device %d: the event thread starts", watch->deviceId);
    WatchReader(record, *watch);
    Diagnose(DiagnosticLevel::Information, "device %d: the event thread ends (%s)", watch->deviceId,
             EndText(watch->end.load()));
    watch->finished.store(true);
    const bool holdsLibrary = watch->holdsLibrary;
    record.reset();
    watch.reset();
    // The last act: after the hold goes, the library may be unloaded.
    if (holdsLibrary) platform::ExitThreadReleasingLibrary();
}

}  // namespace

ErrorCode StartWatch(const std::shared_ptr<DeviceRecord>& record, KeyEventCallback keyCallback,
                     EventEndCallback endCallback) {
    auto watch = std::make_shared<EventWatch>();
    watch->deviceId = record->deviceId;
    watch->keyCallback.store(keyCallback);
    watch->endCallback.store(endCallback);
    watch->buffer.resize(static_cast<size_t>(std::max(record->inputReportLength, 4)));
    InputSlot& slot = record->input;
    {
        const MutexLock lock(slot.mutex);
        slot.queue.Reserve(watch->buffer.size());
    }
    record->eventMode.store(1);
    watch->holdsLibrary = platform::HoldLibrary();
    try {
        // Published under the slot's mutex, which the thread takes first, so
        // the thread sees itself as the running watch.
        const MutexLock lock(slot.mutex);
        watch->thread = std::thread(EventThread, record, watch);
        slot.watch = watch;
        slot.watchedHandle = record->handle;
        // The switch that starts the watch has sent its command, which an
        // exchange without a watch notes nowhere: what the thread reads while
        // the switch (and any exchange it runs inside of) is on is a reply.
        slot.commandSent = true;
        slot.readByExchangesOnly.store(false, std::memory_order_release);
    } catch (const std::system_error&) {
        if (watch->holdsLibrary) platform::ReleaseLibrary();
        record->eventMode.store(0);
        return TD_ERR_UNKNOWN;
    }
    return TD_OK;
}

std::shared_ptr<EventWatch> DetachWatch(DeviceRecord& record, WatchEnd how) {
    InputSlot& slot = record.input;
    const MutexLock lock(slot.mutex);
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
    slot.watchedHandle = nullptr;
    if (slot.readingOn != nullptr) platform::WakeRead(slot.readingOn);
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

int32_t EventThreadDevice() {
    const EventWatch* watch = OwnWatch();
    return watch == nullptr ? -1 : watch->deviceId;
}

void JoinEndedWatches() {
    std::vector<std::shared_ptr<EventWatch>> watches;
    {
        auto& ended = Immortal<EndedWatches>();
        const MutexLock lock(ended.mutex);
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
