// The daemon's readers in this process: the scan that asks the daemon, the
// connections, the watches, and the re-attach after the daemon's restart.
#include "client/daemon_readers.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include "core/diagnostics.h"
#include "core/registry.h"
#include "platform/device_io.h"
#include "platform/system.h"

namespace td::client {
namespace {

using wire::MessageType;

// A watch whose reader the daemon lost while it was down is retried at this
// pace until the daemon accepts again.
constexpr std::chrono::milliseconds kReattachRetry{100};
// A switch-on that starts a watch returns this long after the daemon's watch
// started (its reply came), as a direct switch-on returns this long after its
// thread started. The daemon's worker does not wait it: the reader's other
// clients go on meanwhile.
constexpr std::chrono::milliseconds kSettleAfterStart{1000};

// The daemon's reader that stands for a record of the process's: the same
// device path, or where no path matches, the same serial number if only one
// reader has it (not "0", which readers share until they are given one).
const wire::ReaderEntry* MatchOf(const DeviceRecord& record, const std::vector<wire::ReaderEntry>& readers) {
    const std::string path = PathOf(record);
    for (const auto& reader : readers) {
        if (!path.empty() && reader.devicePath == path) return &reader;
    }
    const DeviceListEntry entry = EntryOf(record);
    if (entry.serialNumber[0] == '\0' || std::strcmp(entry.serialNumber, "0") == 0) return nullptr;
    const wire::ReaderEntry* match = nullptr;
    for (const auto& reader : readers) {
        if (std::strcmp(reader.entry.serialNumber, entry.serialNumber) != 0) continue;
        if (match != nullptr) return nullptr;
        match = &reader;
    }
    return match;
}

int32_t ResultOf(const wire::DaemonMessage& message) {
    if (const auto* result = std::get_if<wire::ResultReply>(&message)) return result->result;
    return TD_ERR_UNKNOWN;
}

}  // namespace

DaemonReaders::DaemonReaders(const DaemonAddress& address) : ownerPid_(getpid()) {
    link_.emplace(address, LinkEvents{
                               [this](const wire::KeyEvent& event) { OnKeyEvent(event); },
                               [this](const wire::WatchEnded& ended) {
                                   // A daemon that stops keeps the watch: it comes back with the daemon.
                                   if (ended.reason != wire::WatchEndReason::DaemonStopping) {
                                       OnWatchEnded(ended.readerKey, ended.reason == wire::WatchEndReason::ReaderGone);
                                   }
                               },
                               [this](const wire::ReaderGone& gone) { OnWatchEnded(gone.readerKey, true); },
                               [this] { OnLost(); },
                               [this](const wire::MonitorReport& report) { OnWatchReport(report); },
                           });
}

ConnectOutcome DaemonReaders::FirstConnect() {
    const MutexLock lock(attachMutex_);
    uint64_t generation = 0;
    const ConnectOutcome outcome = link_->Connect(generation);
    if (outcome == ConnectOutcome::Connected) attachedGeneration_ = generation;
    return outcome;
}

namespace {

// A watch of the parent's, in a forked child: its thread is not in this
// process, and its mutex and condition variable may be marked as held or
// waited on by it, so the object is kept for ever; destroying it could wait
// for that thread without end.
void Abandon(const std::shared_ptr<RemoteWatch>& watch) {
    watch->Abandon();
    new std::shared_ptr<RemoteWatch>(watch);
}

}  // namespace

void DaemonReaders::SettleAfterFork() {
    if (ownerPid_.load() == getpid()) return;
    ownerPid_.store(getpid());
    std::vector<std::shared_ptr<RemoteWatch>> inherited;
    {
        const MutexLock lock(watchMutex_);
        for (auto& [record, watch] : watches_) {
            record->eventMode.store(0);
            inherited.push_back(watch);
        }
        watches_.clear();
        for (auto& watch : endedWatches_) inherited.push_back(watch);
        endedWatches_.clear();
        linkLost_ = false;
        reattacherRunning_ = false;
    }
    for (const auto& watch : inherited) Abandon(watch);
    if (reattacher_.joinable()) new (&reattacher_) std::thread();
    SyncListening();
}

ErrorCode DaemonReaders::EnsureAttached() {
    SettleAfterFork();
    const MutexLock lock(attachMutex_);
    uint64_t generation = 0;
    const ConnectOutcome outcome = link_->Connect(generation);
    if (outcome != ConnectOutcome::Connected) {
        NoteFailureReason(ConnectOutcomeText(outcome));
        return TD_ERR_TIMEOUT;
    }
    if (generation == attachedGeneration_) return TD_OK;
    return ReattachLocked(generation);
}

ErrorCode DaemonReaders::Call(const wire::Request& request, wire::DaemonMessage& reply, MonitorCallback monitor) {
    const ErrorCode code = EnsureAttached();
    if (code != TD_OK) return code;
    return link_->Call(request, reply, monitor);
}

std::vector<wire::ReaderEntry> DaemonReaders::AskReaders(ErrorCode& code) {
    wire::DaemonMessage message;
    code = link_->Call(wire::PlainRequest{MessageType::Enumerate}, message);
    if (code != TD_OK) return {};
    auto* list = std::get_if<wire::EnumerateReply>(&message);
    if (list == nullptr || list->result != TD_OK) {
        code = TD_ERR_UNKNOWN;
        return {};
    }
    return std::move(list->readers);
}

// The daemon came back: every reader of the process is matched to one of the
// new daemon's, or lost; what was open is opened again, what was watched is
// watched again and its key compared with the one last reported.
ErrorCode DaemonReaders::ReattachLocked(uint64_t generation) {
    ErrorCode code = TD_OK;
    const std::vector<wire::ReaderEntry> readers = AskReaders(code);
    if (code != TD_OK) return code;
    for (const auto& record : SnapshotRecords()) {
        const wire::ReaderEntry* match = MatchOf(*record, readers);
        std::shared_ptr<RemoteWatch> watch;
        {
            const MutexLock lock(watchMutex_);
            const auto found = watches_.find(record);
            if (found != watches_.end()) watch = found->second;
        }
        if (match == nullptr) {
            Diagnose(DiagnosticLevel::Warnings, "device %d: the reader daemon came back without this reader",
                     record->deviceId);
            MarkGone(*record);
            EndWatchOf(*record);
            continue;
        }
        record->daemonReaderKey.store(match->readerKey);
        const wire::ReaderCall call{match->readerKey, false, false};
        wire::DaemonMessage reply;
        if (StateOf(*record) == TD_STATE_OPEN) {
            code = link_->Call(wire::ReaderRequest{MessageType::Open, call}, reply);
            if (code != TD_OK) return code;
            if (ResultOf(reply) != TD_OK) {
                MarkGone(*record);
                continue;
            }
        }
        if (!watch) continue;
        code = link_->Call(wire::EventModeRequest{call, true, true}, reply);
        if (code != TD_OK) return code;
        if (ResultOf(reply) != TD_OK) {
            EndWatchOf(*record);
            continue;
        }
        code = link_->Call(wire::KeyRequest{MessageType::QueryKey, call, std::nullopt}, reply);
        if (code != TD_OK) return code;
        if (const auto* key = std::get_if<wire::QueryKeyReply>(&reply); key != nullptr && key->result == TD_OK) {
            watch->PushResumeCheck(key->identity);
        }
    }
    attachedGeneration_ = generation;
    Diagnose(DiagnosticLevel::Information, "the reader daemon is back; the readers are attached again");
    return TD_OK;
}

void DaemonReaders::Enumerate() {
    std::vector<std::shared_ptr<DeviceRecord>> notFound;
    {
        const MutexLock scan(scanMutex_);
        ErrorCode code = EnsureAttached();
        std::vector<wire::ReaderEntry> readers;
        if (code == TD_OK) readers = AskReaders(code);
        if (code != TD_OK) {
            // The list stays as it was: a daemon that is down changes nothing.
            Diagnose(DiagnosticLevel::Warnings, "scan: the reader daemon gives no list of readers");
            return;
        }
        for (const auto& record : SnapshotRecords()) record->foundByScan = false;
        for (const auto& reader : readers) {
            if (const auto known = FindRecordByPath(reader.devicePath)) {
                known->foundByScan = true;
                known->daemonReaderKey.store(reader.readerKey);
                continue;
            }
            auto record = std::make_shared<DeviceRecord>();
            record->deviceId = FreeDeviceId();
            record->daemonReaderKey.store(reader.readerKey);
            record->foundByScan = true;
            {
                const MutexLock lock(record->entryMutex);
                record->entry = reader.entry;
                record->entry.deviceId = record->deviceId;
                record->devicePath = reader.devicePath;
            }
            SetState(*record, TD_STATE_CLOSED);
            AddDeviceRecord(record);
        }
        for (const auto& record : SnapshotRecords()) {
            if (!record->foundByScan) notFound.push_back(record);
        }
    }
    for (const auto& record : notFound) {
        EndWatchOf(*record);
        RemoveRecord(record);
    }
    SetReaderCount(static_cast<int32_t>(SnapshotRecords().size()));
    Diagnose(DiagnosticLevel::Information, "scan: %d readers of the daemon in the list", ReaderCount());
}

ErrorCode DaemonReaders::Open(int32_t deviceId) {
    ErrorCode code = TD_OK;
    auto reader = PinById(deviceId, code);
    if (!reader) return code;
    DeviceRecord& record = reader->record();
    const ConnectionState state = StateOf(record);
    if (state == TD_STATE_OPEN) return TD_OK;
    if (state == TD_STATE_LOST) NoteFailureReason("the reader was lost; the next scan enters it anew");
    if (state != TD_STATE_CLOSED) return TD_ERR_CANNOT_CONNECT;
    wire::DaemonMessage reply;
    code = Call(wire::ReaderRequest{MessageType::Open, {record.daemonReaderKey.load(), false, false}}, reply, nullptr);
    if (code != TD_OK) return code;
    const int32_t result = ResultOf(reply);
    if (result == TD_ERR_BUSY) return TD_ERR_BUSY;
    if (result != TD_OK) {
        EmptyPath(record);
        return TD_ERR_CANNOT_CONNECT;
    }
    SetState(record, TD_STATE_OPEN);
    Diagnose(DiagnosticLevel::Information, "device %d: connected through the reader daemon", deviceId);
    return TD_OK;
}

// A watched reader's watch ends first, with its end callback, as when a
// reader of the process's own loses its connection under its watch.
ErrorCode DaemonReaders::Close(int32_t deviceId) {
    SettleAfterFork();
    ErrorCode code = TD_OK;
    auto reader = PinById(deviceId, code);
    if (!reader) return code;
    DeviceRecord& record = reader->record();
    if (StateOf(record) != TD_STATE_OPEN) return TD_ERR_NO_DEVICE;
    const wire::ReaderCall call{record.daemonReaderKey.load(), false, false};
    wire::DaemonMessage reply;
    const std::shared_ptr<RemoteWatch> watch = TakeWatch(record);
    if (watch) {
        code = Call(wire::EventModeRequest{call, false, false}, reply, nullptr);
        if (code != TD_OK) {
            {
                const MutexLock lock(watchMutex_);
                watches_.emplace(reader->shared(), watch);
            }
            SyncListening();
            return code;
        }
    }
    code = Call(wire::ReaderRequest{MessageType::Close, call}, reply, nullptr);
    if (code != TD_OK) return code;
    SetState(record, TD_STATE_CLOSED);
    record.eventMode.store(0);
    reader.reset();
    if (watch) {
        watch->EndWithCallback();
        EndWatch(watch);
    }
    Diagnose(DiagnosticLevel::Information, "device %d: disconnected from the reader daemon", deviceId);
    return TD_OK;
}

void DaemonReaders::MarkGone(DeviceRecord& record) {
    if (StateOf(record) == TD_STATE_OPEN || StateOf(record) == TD_STATE_CLOSED) SetState(record, TD_STATE_LOST);
    EmptyPath(record);
    record.eventMode.store(0);
}

ErrorCode DaemonReaders::SetEventMode(std::optional<PinnedReader>& pinned, const CallerContext& caller, bool enable,
                                      bool startThread, KeyEventCallback keyCallback, EventEndCallback endCallback) {
    SettleAfterFork();
    DeviceRecord& record = pinned->record();
    const int32_t deviceId = record.deviceId;
    // A running watch ends before the request goes out; its callbacks are cleared at once.
    const std::shared_ptr<RemoteWatch> previous = TakeWatch(record);
    if (previous) previous->StopSilently();
    if (!enable) record.eventMode.store(0);

    std::shared_ptr<RemoteWatch> watch;
    if (enable && startThread) {
        // In place before the request, so that no event the daemon sends after its switch is missed.
        watch = std::make_shared<RemoteWatch>(pinned->shared(), keyCallback, endCallback);
        {
            const MutexLock lock(watchMutex_);
            watches_.emplace(pinned->shared(), watch);
            if (!reattacherRunning_) StartReattacher();
        }
        SyncListening();
    }
    const wire::ReaderCall call{record.daemonReaderKey.load(), caller.InDebugMode(), caller.Monitor() != nullptr};
    wire::DaemonMessage reply;
    ErrorCode code = Call(wire::EventModeRequest{call, enable, watch != nullptr}, reply, caller.Monitor());
    const auto switchedAt = std::chrono::steady_clock::now();
    if (code == TD_OK) code = ResultOf(reply);
    if (code == TD_OK && watch) {
        if (Call(wire::KeyRequest{MessageType::QueryKey, {call.readerKey, false, false}, std::nullopt}, reply,
                 nullptr) == TD_OK) {
            if (const auto* key = std::get_if<wire::QueryKeyReply>(&reply); key != nullptr && key->result == TD_OK) {
                watch->SeedKeyState(key->identity);
            }
        }
        if (!watch->Start()) code = TD_ERR_UNKNOWN;
    }
    const bool started = code == TD_OK && watch != nullptr;
    if (watch && !started) {
        {
            const MutexLock lock(watchMutex_);
            watches_.erase(pinned->shared());
        }
        SyncListening();
    }
    record.eventMode.store(started ? 1 : 0);
    if (code == TD_OK)
        Diagnose(DiagnosticLevel::Information, "device %d: event mode %s", deviceId, enable ? "on" : "off");
    // With the pin let go: the stopped watch's callback may be waiting for this reader.
    pinned.reset();
    EndWatch(previous);
    if (started) std::this_thread::sleep_until(switchedAt + kSettleAfterStart);
    return code;
}

std::shared_ptr<RemoteWatch> DaemonReaders::TakeWatch(const DeviceRecord& record) {
    std::shared_ptr<RemoteWatch> watch;
    {
        const MutexLock lock(watchMutex_);
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            if (it->first.get() != &record) continue;
            watch = std::move(it->second);
            watches_.erase(it);
            break;
        }
    }
    if (watch) SyncListening();
    return watch;
}

void DaemonReaders::SyncListening() {
    bool wanted = false;
    {
        const MutexLock lock(watchMutex_);
        wanted = !watches_.empty();
        if (wanted == listening_) return;
        listening_ = wanted;
    }
    if (!wanted) lostChanged_.notify_all();
    // Transitions alternate, so the link's count comes out right in whatever order two threads' calls reach it.
    link_->Listen(wanted);
}

// The previous reattacher, which left when the last watch went, is joined
// first; one that keeps the library loaded is let go of instead (it may be
// in the act of ending, which needs nothing of this).
void DaemonReaders::StartReattacher() {
    if (reattacher_.joinable()) {
        if (reattacherHoldsLibrary_) {
            reattacher_.detach();
        } else {
            reattacher_.join();
        }
    }
    reattacherHoldsLibrary_ = platform::HoldLibrary();
    try {
        reattacher_ = std::thread([this, holds = reattacherHoldsLibrary_] {
            KeepReattaching();
            if (holds) platform::ExitThreadReleasingLibrary();
        });
        reattacherRunning_ = true;
    } catch (const std::system_error&) {
        if (reattacherHoldsLibrary_) platform::ReleaseLibrary();
    }
}

// Waits for a watch that was told to end, unless the calling thread may not
// wait: its own callback, or a thread inside an exchange (a monitor
// callback). Those are joined later.
void DaemonReaders::EndWatch(const std::shared_ptr<RemoteWatch>& watch) {
    if (!watch) return;
    if (watch->IsOwnThread() || HoldsAnExchangeLock()) {
        const MutexLock lock(watchMutex_);
        endedWatches_.push_back(watch);
        return;
    }
    watch->Join();
    ReapEndedWatches();
}

void DaemonReaders::ReapEndedWatches() {
    std::vector<std::shared_ptr<RemoteWatch>> ended;
    {
        const MutexLock lock(watchMutex_);
        std::erase_if(endedWatches_, [&](const std::shared_ptr<RemoteWatch>& watch) {
            if (watch->IsOwnThread()) return false;
            ended.push_back(watch);
            return true;
        });
    }
    for (const auto& watch : ended) watch->Join();
}

std::shared_ptr<DeviceRecord> DaemonReaders::WatchedRecordOf(uint32_t readerKey) {
    const MutexLock lock(watchMutex_);
    for (const auto& [record, watch] : watches_) {
        if (record->daemonReaderKey.load() == readerKey) return record;
    }
    return nullptr;
}

void DaemonReaders::OnKeyEvent(const wire::KeyEvent& event) {
    const MutexLock lock(watchMutex_);
    for (const auto& [record, watch] : watches_) {
        if (record->daemonReaderKey.load() == event.readerKey) watch->PushEvent(event.identity);
    }
}

// The daemon says which watched reader a report is of only by the key event
// that follows it; with one watched reader that is the one.
void DaemonReaders::OnWatchReport(const wire::MonitorReport& report) {
    const MutexLock lock(watchMutex_);
    if (watches_.size() == 1) watches_.begin()->second->PushReport(report.report, report.sent);
}

void DaemonReaders::OnWatchEnded(uint32_t readerKey, bool readerGone) {
    const std::shared_ptr<DeviceRecord> record = WatchedRecordOf(readerKey);
    if (!record) return;
    if (readerGone) MarkGone(*record);
    EndWatchOf(*record);
}

void DaemonReaders::EndWatchOf(const DeviceRecord& record) {
    const std::shared_ptr<RemoteWatch> watch = TakeWatch(record);
    if (!watch) return;
    watch->EndWithCallback();
    const MutexLock lock(watchMutex_);
    endedWatches_.push_back(
        watch);  // joined by the next switch or the unload, never by the caller, who may be the receiver
}

void DaemonReaders::OnLost() {
    {
        const MutexLock lock(watchMutex_);
        linkLost_ = true;
    }
    lostChanged_.notify_all();
}

void DaemonReaders::KeepReattaching() {
    for (;;) {
        {
            UniqueLock lock(watchMutex_);
            while (!detached_ && !linkLost_ && !watches_.empty()) lostChanged_.wait(lock.native());
            if (detached_ || watches_.empty()) {
                reattacherRunning_ = false;
                return;
            }
        }
        const ErrorCode code = EnsureAttached();
        UniqueLock lock(watchMutex_);
        if (code == TD_OK) {
            linkLost_ = false;
        } else if (!detached_) {
            lostChanged_.wait_for(lock.native(), kReattachRetry);  // the pause before the next try; Detach wakes it
        }
    }
}

void DaemonReaders::Detach() {
    std::vector<std::shared_ptr<RemoteWatch>> watches;
    {
        const MutexLock lock(watchMutex_);
        detached_ = true;
        for (auto& [record, watch] : watches_) watches.push_back(watch);
        watches_.clear();
        for (auto& watch : endedWatches_) watches.push_back(watch);
        endedWatches_.clear();
    }
    lostChanged_.notify_all();
    const bool forkedChild = getpid() != ownerPid_.load();
    for (const auto& watch : watches) {
        watch->StopSilently();
        if (forkedChild) {
            Abandon(watch);
        } else {
            watch->LetGo();
        }
    }
    if (reattacher_.joinable()) {
        if (forkedChild) {
            new (&reattacher_) std::thread();
        } else if (reattacherHoldsLibrary_) {
            reattacher_.detach();
        } else {
            reattacher_.join();
        }
    }
    link_.reset();
}

}  // namespace td::client
