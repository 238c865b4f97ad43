// Taking readers out of the registry.
#include "core/event_watch.h"
#include "core/registry.h"

#include "core/diagnostics.h"

namespace td {

ErrorCode RemoveRecord(const std::shared_ptr<DeviceRecord>& record) {
    // A watcher is stopped first, with no lock of this reader held: it calls
    // the end callback once on its way out.
    StopWatch(*record, WatchEnd::WithEndCallback);
    {
        // From inside another reader's exchange the lock is only tried; a
        // busy reader then leaves the list without its connection closed
        // here: its handle goes with the record, once its user lets go.
        auto reader = PinRecord(record);
        if (reader) {
            if (StateOf(*record) == TD_STATE_OPEN && record->registered.load()) DisconnectRecord(*reader);
            CloseRecordHandle(*record);  // a reader lost while open may still hold its handle
        }
    }
    // Unlinking takes the list's mutex only, so it never waits for a reader.
    if (!UnlinkRecord(*record)) return TD_ERR_DEVICE_NOT_FOUND;
    Diagnose(DiagnosticLevel::Information, "device %d: leaves the list", record->deviceId);
    return TD_OK;
}

}  // namespace td
