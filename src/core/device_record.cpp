// The reader's record: fields callers see and the exchange lock.
#include "core/device_record.h"

#include "core/diagnostics.h"

namespace td {
namespace {

// How many readers' exchange locks this thread holds (re-entries included).
thread_local int t_heldExchangeLocks = 0;

}  // namespace

DeviceRecord::~DeviceRecord() {
    if (handle != nullptr) platform::CloseDevice(handle);
}

ConnectionState StateOf(const DeviceRecord& record) {
    return record.state.load();
}

// Both copies of the state change inside one hold of entryMutex, so two callers cannot leave the
// entry and the atomic with different values.
void SetState(DeviceRecord& record, ConnectionState state) {
    const MutexLock lock(record.entryMutex);
    record.entry.connectionState = state;
    record.state.store(state);
}

std::string PathOf(const DeviceRecord& record) {
    const MutexLock lock(record.entryMutex);
    return record.devicePath;
}

void EmptyPath(DeviceRecord& record) {
    const MutexLock lock(record.entryMutex);
    record.devicePath.clear();
}

DeviceListEntry EntryOf(const DeviceRecord& record) {
    const MutexLock lock(record.entryMutex);
    return record.entry;
}

CallerContext ContextOf(const DeviceRecord& record) {
    return CallerContext{&record.debugMode, &record.monitor};
}

void CloseRecordHandle(DeviceRecord& record) {
    // A null handle means already closed, so a repeated call does nothing; the destructor tests
    // the same field.
    if (record.handle == nullptr) return;
    StopReadingHandle(record.input);
    platform::CloseDevice(record.handle);
    record.handle = nullptr;
}

void DropConnection(DeviceRecord& record, ConnectionState newState) {
    // Written before the close, while the thread's last noted I/O failure is still the one that
    // lost the reader.
    if (newState == TD_STATE_LOST) {
        DiagnoseWithIoFailure(DiagnosticLevel::Warnings, "device %d: reader lost", record.deviceId);
    }
    CloseRecordHandle(record);
    const MutexLock lock(record.entryMutex);
    record.entry.connectionState = newState;
    record.state.store(newState);
    record.devicePath.clear();
}

ExchangeLock::ExchangeLock(DeviceRecord& record, LockWait wait) : record_(&record) {
    // A thread inside another reader's exchange (its monitor callback) never
    // waits here: two such threads would wait for each other.
    const bool tryOnly = wait == LockWait::TryOnly || t_heldExchangeLocks > 0;
    // Nothing has been taken yet when this refuses, so clearing record_ is the whole clean-up.
    if (!BeginExchange(record.input, tryOnly)) {
        record_ = nullptr;
        return;
    }
    bool locked = false;
    try {
        if (tryOnly) {
            locked = record.exchangeMutex.try_lock();  // succeeds for a lock this thread holds
        } else {
            record.exchangeMutex.lock();
            locked = true;
        }
    } catch (...) {
        // A destructor does not run for a constructor that throws, so the exchange begun above has
        // to be ended here.
        EndExchange(record.input);
        throw;
    }
    if (!locked) {
        EndExchange(record.input);
        record_ = nullptr;
        return;
    }
    // Counted only once the mutex is held; the destructor takes one off under the same condition,
    // record_ not null.
    ++t_heldExchangeLocks;
}

ExchangeLock::~ExchangeLock() {
    if (record_ == nullptr) return;
    --t_heldExchangeLocks;
    // The reverse of the constructor's order: the mutex goes first, then the slot learns that the
    // exchange is over.
    record_->exchangeMutex.unlock();
    EndExchange(record_->input);
}

bool HoldsAnExchangeLock() {
    return t_heldExchangeLocks > 0;
}

std::optional<PinnedReader> PinRecord(std::shared_ptr<DeviceRecord> record, LockWait wait) {
    ExchangeLock lock(*record, wait);
    if (!lock.owns()) return std::nullopt;
    // Moving the shared_ptr leaves the record at its address, so the lock's raw pointer stays
    // good. PinnedReader declares owner_ before lock_, so the lock is released before the
    // reference is.
    return PinnedReader(std::move(record), std::move(lock));
}

}  // namespace td
