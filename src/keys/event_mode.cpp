// Event mode: the reader reports keys put on and taken off by itself, and one
// thread per watched reader hands the reports to the caller's callbacks.
#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "frame/call_frame.h"
#include "frame/error_model.h"
#include "frame/logger.h"
#include "keys/key_identity.h"
#include "registry/registry.h"
#include "transport/channel.h"

namespace td {
namespace {

constexpr uint32_t kEventReplyTimeoutMs = 1000;
constexpr uint32_t kSettleAfterStartMs = 1000;
// A read that fails at once while the connection stays open is tried again
// after this pause, so a failing reader does not keep a processor busy.
constexpr uint32_t kRetryPauseMs = 10;

// What the watcher does after a report came in.
enum class ReportOutcome { ReadOn, RetryLater, KeyEvent, ReaderGone };

// The end callback, at most once per watch; none once it has been cleared.
void NotifyEnd(EventWatch& watch) {
    if (watch.endNotified.exchange(true)) return;
    if (const EventEndCallback callback = watch.endCallback.load()) callback(watch.deviceId);
}

// Handles one finished read under the reader's exchange lock. A watch that
// ends by itself is taken off the record into `ended`.
ReportOutcome TakeReport(DeviceRecord& record, EventWatch& watch, platform::IoResult io, size_t received,
                         std::shared_ptr<EventWatch>& ended) {
    ExchangeLock lock(record);
    // Told to end while the report came: the next BeginWatchRead says so.
    if (watch.end.load() != WatchEnd::None) return ReportOutcome::ReadOn;
    std::string& reply = ReplyText(record);
    reply.clear();  // each report is read on its own, never behind what an exchange left
    const ErrorCode code = CompleteRead(record, io, watch.buffer.data(), received);
    if (io == platform::IoResult::NotConnected || io == platform::IoResult::NotFound) return ReportOutcome::ReaderGone;
    if (io != platform::IoResult::Done) {
        return StateOf(record) == TD_STATE_OPEN ? ReportOutcome::RetryLater : ReportOutcome::ReaderGone;
    }
    if (code != TD_OK) return ReportOutcome::ReadOn;  // debug mode: no report reaches the callbacks

    if (watch.keyCallback.load() == nullptr) {
        // Without a key callback the first report ends the watch, with the
        // end callback if there is one. Only a switch-on attaches watches,
        // under this lock, so the record's watch is this one or none.
        ended = DetachWatch(record, WatchEnd::Gone);
        return ReportOutcome::ReadOn;
    }
    if (reply.empty()) return ReportOutcome::ReadOn;
    if (ParseKeyReply(reply.c_str(), watch.deviceId, &watch.identity) != TD_OK) return ReportOutcome::ReadOn;
    // A report that names no key (a late "Eventmode on", say) is dropped.
    return IsKeyIdentityEmpty(&watch.identity) ? ReportOutcome::ReadOn : ReportOutcome::KeyEvent;
}

// The reader went while watched: the end callback once, then the reader
// leaves the registry, unless someone else already ends the watch.
void EndWithReaderGone(const std::shared_ptr<DeviceRecord>& record, EventWatch& watch) {
    if (watch.end.load() == WatchEnd::Quiet) return;
    NotifyEnd(watch);
    if (watch.end.load() == WatchEnd::None) RemoveRecord(record);
}

void WatchReader(const std::shared_ptr<DeviceRecord>& record, const std::shared_ptr<EventWatch>& watch) {
    for (;;) {
        std::shared_ptr<EventWatch> ended;
        platform::Device* handle = nullptr;
        const WatchStep step = BeginWatchRead(*record, *watch, handle);
        if (step == WatchStep::Stop) break;
        if (step == WatchStep::ConnectionClosed) return EndWithReaderGone(record, *watch);

        // The read waits without limit, holding no lock; an exchange on the
        // reader, or the end of the watch, wakes it.
        size_t received = 0;
        const platform::IoResult io = platform::ReadReport(handle, watch->buffer.data(), watch->buffer.size(), received,
                                                           watch->readTimeout, true);
        EndWatchRead(*record);
        if (io == platform::IoResult::Interrupted) continue;

        const ReportOutcome outcome = TakeReport(*record, *watch, io, received, ended);
        // A watch that ended by itself is handed over for joining at once, so
        // that an unload finds the thread while its end callback still runs.
        JoinWatch(ended);
        switch (outcome) {
            case ReportOutcome::ReadOn:
                break;
            case ReportOutcome::RetryLater:
                platform::Sleep(kRetryPauseMs);
                break;
            case ReportOutcome::KeyEvent:
                // Loaded afresh: a switch-off may have cleared it meanwhile.
                if (const KeyEventCallback callback = watch->keyCallback.load()) {
                    callback(watch->deviceId, &watch->identity);
                }
                break;
            case ReportOutcome::ReaderGone:
                return EndWithReaderGone(record, *watch);
        }
    }
    // Told to end: only a reader that went, or a watch that ended by itself,
    // calls the end callback.
    if (watch->end.load() == WatchEnd::Gone) NotifyEnd(*watch);
}

// The thread procedure of a watched reader.
void EventThread(std::shared_ptr<DeviceRecord> record, std::shared_ptr<EventWatch> watch) {
    WatchReader(record, watch);
    watch->finished.store(true);
    const bool holdsLibrary = watch->holdsLibrary;
    record.reset();
    watch.reset();
    // The last act: after the hold goes, the library may be unloaded.
    if (holdsLibrary) platform::ExitThreadReleasingLibrary();
}

// Starts a watch on the reader. Caller holds the exchange lock, so the thread
// waits in its first BeginWatchRead until the caller's exchange is over.
ErrorCode StartWatch(const std::shared_ptr<DeviceRecord>& record, KeyEventCallback keyCallback,
                     EventEndCallback endCallback) {
    auto watch = std::make_shared<EventWatch>();
    watch->deviceId = record->deviceId;
    watch->keyCallback.store(keyCallback);
    watch->endCallback.store(endCallback);
    watch->readTimeout = platform::kWaitForever;
    watch->buffer.resize(static_cast<size_t>(std::max(record->inputReportLength, 4)));
    record->eventMode.store(1);
    watch->holdsLibrary = platform::HoldLibrary();
    try {
        // Published under the watch mutex, which the thread takes first, so
        // the thread sees its own handle set.
        std::lock_guard lock(record->watchMutex);
        watch->thread = std::thread(EventThread, record, watch);
        record->watch = watch;
    } catch (const std::system_error&) {
        if (watch->holdsLibrary) platform::ReleaseLibrary();
        record->eventMode.store(0);
        return TD_ERR_UNKNOWN;
    }
    return TD_OK;
}

struct SwitchResult {
    ErrorCode code = TD_OK;
    std::shared_ptr<EventWatch> previous;  // the watch this switch stopped, to be waited for
    bool started = false;
};

// Everything of a switch that runs under the reader's exchange lock.
SwitchResult SwitchEventMode(int32_t deviceId, bool enable, bool startThread, KeyEventCallback keyCallback,
                             EventEndCallback endCallback) {
    SwitchResult result;
    DeviceFrame frame = EnterDeviceFrame(deviceId);
    if (frame.code != TD_OK) {
        result.code = frame.code;
        return result;
    }
    DeviceRecord& record = *frame.record;

    // A running watch ends before the command goes out, whether the switch
    // turns event mode off or on again: its callbacks are cleared at once.
    result.previous = DetachWatch(record, WatchEnd::Quiet);
    if (!enable) record.eventMode.store(0);

    std::string& reply = ReplyText(record);
    ErrorCode code = SendCommand(deviceId, enable ? "evs" : "evl");
    if (code == TD_OK) code = ReadReply(deviceId, kEventReplyTimeoutMs);
    if (code == TD_OK && !ReplyContains(record, enable ? "Eventmode on" : "Eventmode off")) code = TD_ERR_READ;
    reply.clear();
    if (code != TD_OK) {
        result.code = code;
        return result;
    }

    if (enable && startThread) {
        result.code = StartWatch(frame.record, keyCallback, endCallback);
        result.started = result.code == TD_OK;
        return result;
    }
    // Switched off, or on with nothing to watch the reader.
    record.eventMode.store(0);
    return result;
}

}  // namespace
}  // namespace td

using namespace td;

extern "C" TD_API int32_t TD_CALL tdUSBSetEventmode(int32_t deviceId, int32_t enable, int32_t startThread,
                                                    KeyEventCallback keyCallback, EventEndCallback endCallback) {
    return RunExport([&]() -> int32_t {
        LogMessage(1, "Eventmode set\n");
        const SwitchResult result = SwitchEventMode(deviceId, enable != 0, startThread != 0, keyCallback, endCallback);
        // With the lock released: the stopped thread may need it to finish.
        JoinWatch(result.previous);
        if (result.started) platform::Sleep(kSettleAfterStartMs);
        return StoreLastError(result.code);
    });
}
