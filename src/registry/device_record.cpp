// The reader's record: fields callers see, the exchange lock and the
// handshake between exchanges and the reader's event watcher.
#include "registry/device_record.h"

#include <algorithm>

namespace td {

DeviceRecord::~DeviceRecord() {
    if (handle != nullptr) platform::CloseDevice(handle);
}

ConnectionState StateOf(const DeviceRecord& record) {
    std::lock_guard lock(record.entryMutex);
    return record.entry.connectionState;
}

void SetState(DeviceRecord& record, ConnectionState state) {
    std::lock_guard lock(record.entryMutex);
    record.entry.connectionState = state;
}

std::string PathOf(const DeviceRecord& record) {
    std::lock_guard lock(record.entryMutex);
    return record.devicePath;
}

void EmptyPath(DeviceRecord& record) {
    std::lock_guard lock(record.entryMutex);
    record.devicePath.clear();
}

DeviceListEntry EntryOf(const DeviceRecord& record) {
    std::lock_guard lock(record.entryMutex);
    return record.entry;
}

void DropConnection(DeviceRecord& record, ConnectionState newState) {
    if (record.handle != nullptr) {
        platform::CloseDevice(record.handle);
        record.handle = nullptr;
    }
    std::lock_guard lock(record.entryMutex);
    record.entry.connectionState = newState;
    record.devicePath.clear();
}

// ---- Exchanges pause the watcher ----------------------------------------

namespace {

void PauseWatcher(DeviceRecord& record) {
    std::unique_lock lock(record.watchMutex);
    ++record.pauseRequests;
    if (!record.watcherInRead) return;
    // The watcher is blocked in its read on this handle; wake it and wait
    // until it has let go of the handle.
    platform::Device* const handle = record.handle;
    if (handle != nullptr) platform::WakeRead(handle);
    record.watchChanged.wait(lock, [&] { return !record.watcherInRead; });
}

void ResumeWatcher(DeviceRecord& record) {
    std::lock_guard lock(record.watchMutex);
    --record.pauseRequests;
    if (record.pauseRequests == 0) record.watchChanged.notify_all();
}

}  // namespace

ExchangeLock::ExchangeLock(DeviceRecord& record) : record_(&record) {
    PauseWatcher(record);
    try {
        record.exchangeLock.lock();
    } catch (...) {
        ResumeWatcher(record);
        throw;
    }
}

ExchangeLock::~ExchangeLock() {
    if (record_ == nullptr) return;
    record_->exchangeLock.unlock();
    ResumeWatcher(*record_);
}

// ---- The watcher's side ----------------------------------------------------

WatchStep BeginWatchRead(DeviceRecord& record, EventWatch& watch, platform::Device*& handle) {
    std::unique_lock lock(record.watchMutex);
    record.watchChanged.wait(lock, [&] { return record.pauseRequests == 0 || watch.end.load() != WatchEnd::None; });
    if (watch.end.load() != WatchEnd::None) return WatchStep::Stop;
    // No exchange runs or waits, so nobody changes the connection until the
    // watcher lets go again in EndWatchRead.
    if (StateOf(record) != TD_STATE_OPEN || record.handle == nullptr) return WatchStep::ConnectionClosed;
    handle = record.handle;
    record.watcherInRead = true;
    return WatchStep::Read;
}

void EndWatchRead(DeviceRecord& record) {
    std::lock_guard lock(record.watchMutex);
    record.watcherInRead = false;
    record.watchChanged.notify_all();
}

// ---- Ending a watch ------------------------------------------------------------

namespace {

struct EndedWatches {
    std::mutex mutex;
    std::vector<std::shared_ptr<EventWatch>> watches;
};

EndedWatches& Ended() {
    static EndedWatches* ended = new EndedWatches();  // outlives every thread
    return *ended;
}

// A watch ended from inside its own thread is registered while the record's
// watch mutex is still held, so the unload, which takes the same mutex to
// stop the record's watch, always finds the thread in one place or the other.
void RegisterEndedWatch(const std::shared_ptr<EventWatch>& watch) {
    auto& ended = Ended();
    std::lock_guard lock(ended.mutex);
    ended.watches.push_back(watch);
}

// Joins the registered threads that have left their procedure.
void ReapEndedWatches() {
    std::vector<std::shared_ptr<EventWatch>> finished;
    {
        auto& ended = Ended();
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

}  // namespace

std::shared_ptr<EventWatch> DetachWatch(DeviceRecord& record, WatchEnd how) {
    std::shared_ptr<EventWatch> watch;
    {
        std::lock_guard lock(record.watchMutex);
        watch = std::move(record.watch);
        record.watch.reset();
        if (!watch) return nullptr;
        WatchEnd expected = WatchEnd::None;
        watch->end.compare_exchange_strong(expected, how);
        if (how == WatchEnd::Quiet) {
            watch->keyCallback.store(nullptr);
            watch->endCallback.store(nullptr);
        }
        if (watch->thread.get_id() == std::this_thread::get_id()) RegisterEndedWatch(watch);
        if (record.watcherInRead && record.handle != nullptr) platform::WakeRead(record.handle);
        record.watchChanged.notify_all();
    }
    return watch;
}

void JoinWatch(const std::shared_ptr<EventWatch>& watch) {
    if (!watch || !watch->thread.joinable()) return;
    if (watch->thread.get_id() == std::this_thread::get_id()) {
        // A thread cannot wait for itself: the unload joins it (DetachWatch
        // registered it); meanwhile clear up threads that ended before.
        ReapEndedWatches();
        return;
    }
    watch->thread.join();
}

void StopWatch(DeviceRecord& record, WatchEnd how) {
    JoinWatch(DetachWatch(record, how));
}

void JoinEndedWatches() {
    std::vector<std::shared_ptr<EventWatch>> watches;
    {
        auto& ended = Ended();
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
