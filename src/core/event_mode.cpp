// Event mode: the reader reports keys put on and taken off by itself; the
// switch that turns it on (with an event thread, keys/event_watch.h) or off.
#include <memory>

#include "core/channel.h"
#include "core/diagnostics.h"
#include "core/event_mode.h"
#include "core/event_watch.h"

namespace td {
namespace {

constexpr uint32_t kEventReplyTimeoutMs = 1000;
constexpr uint32_t kSettleAfterStartMs = 1000;

struct SwitchResult {
    ErrorCode code = TD_OK;
    std::shared_ptr<EventWatch> previous;  // the watch this switch stopped, to be finished
    bool started = false;
};

// Everything of a switch that runs under the reader's exchange lock.
SwitchResult SwitchEventMode(PinnedReader& reader, const CallerContext& caller, bool enable, bool startThread,
                             KeyEventCallback keyCallback, EventEndCallback endCallback) {
    SwitchResult result;
    DeviceRecord& record = reader.record();

    // A running watch ends before the command goes out, whether the switch
    // turns event mode off or on again: its callbacks are cleared at once.
    result.previous = DetachWatch(record, WatchEnd::Silently);
    if (!enable) record.eventMode.store(0);

    ErrorCode code = TD_OK;
    {
        Exchange exchange(reader, caller);
        code = exchange.Send(enable ? "evs" : "evl");
        if (code == TD_OK) code = exchange.Read(kEventReplyTimeoutMs);
        if (code == TD_OK && !exchange.ReplyContains(enable ? "Eventmode on" : "Eventmode off")) code = TD_ERR_READ;
    }
    if (code != TD_OK) {
        result.code = code;
        return result;
    }

    if (enable && startThread) {
        result.code = StartWatch(reader.shared(), keyCallback, endCallback);
        result.started = result.code == TD_OK;
        return result;
    }
    // Switched off, or on with nothing to watch the reader.
    record.eventMode.store(0);
    return result;
}

}  // namespace
ErrorCode SetEventMode(std::optional<PinnedReader>& pinned, const CallerContext& caller, bool enable, bool startThread,
                       KeyEventCallback keyCallback, EventEndCallback endCallback, AfterStart afterStart) {
    const int32_t deviceId = pinned->record().deviceId;
    const SwitchResult result = SwitchEventMode(*pinned, caller, enable, startThread, keyCallback, endCallback);
    pinned.reset();
    if (result.code == TD_OK)
        Diagnose(DiagnosticLevel::Information, "device %d: event mode %s", deviceId, enable ? "on" : "off");
    // With the lock released: the stopped thread may need it to finish.
    // From inside a callback the thread is not waited for.
    FinishWatch(result.previous);
    if (result.started && afterStart == AfterStart::Settle) platform::Sleep(kSettleAfterStartMs);
    return result.code;
}

}  // namespace td
