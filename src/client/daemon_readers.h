// The readers of the daemon, as this process sees them: its device IDs,
// connection states and watches stand for the daemon's readers, found by a
// scan that asks the daemon, and named on the wire by the daemon's reader
// keys. After the daemon comes back (a new connection), the process's
// readers are matched to the new daemon's by device path (the serial number
// where the path is not found), their connections opened and their watches
// started again, before any other request goes out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client/daemon_link.h"
#include "client/remote_watch.h"
#include "core/device_record.h"
#include "protocol/reader_session.h"
#include "support/thread_annotations.h"

namespace td::client {

class DaemonReaders final : public ReaderBackend {
  public:
    explicit DaemonReaders(const DaemonAddress& address);
    DaemonReaders(const DaemonReaders&) = delete;
    DaemonReaders& operator=(const DaemonReaders&) = delete;
    ~DaemonReaders() = default;  // never destroyed: Detach stops what runs

    // The first connection of the process, which decides its mode.
    ConnectOutcome FirstConnect();

    void Enumerate() override;
    ErrorCode Open(int32_t deviceId) override;
    ErrorCode Close(int32_t deviceId) override;

    // One request, the connection brought up and the readers re-attached
    // first when needed: TD_ERR_TIMEOUT when the daemon cannot be reached.
    ErrorCode Call(const wire::Request& request, wire::DaemonMessage& reply, MonitorCallback monitor);

    // The daemon said the reader is gone: the process's record of it is lost.
    void MarkGone(DeviceRecord& record);

    // Event mode of a pinned reader (ReaderSession::SetEventMode).
    ErrorCode SetEventMode(std::optional<PinnedReader>& pinned, const CallerContext& caller, bool enable,
                           bool startThread, KeyEventCallback keyCallback, EventEndCallback endCallback);

    // The process detach: watches end without callbacks, the connection closes.
    void Detach();

  private:
    // In a forked child: the parent's watch threads and reattacher are not
    // in this process; they are let go of, never joined.
    void SettleAfterFork();
    ErrorCode EnsureAttached();
    ErrorCode ReattachLocked(uint64_t generation) REQUIRES(attachMutex_);
    std::vector<wire::ReaderEntry> AskReaders(ErrorCode& code);

    std::shared_ptr<RemoteWatch> TakeWatch(const DeviceRecord& record);
    void EndWatch(const std::shared_ptr<RemoteWatch>& watch);
    // The watch of a reader that went, taken off and ended with its end callback.
    void EndWatchOf(const DeviceRecord& record);
    void ReapEndedWatches();
    std::shared_ptr<DeviceRecord> WatchedRecordOf(uint32_t readerKey);

    // The link's sinks, on the thread that reads its socket (its receiver, or a call's thread).
    void OnKeyEvent(const wire::KeyEvent& event);
    void OnWatchReport(const wire::MonitorReport& report);
    void OnWatchEnded(uint32_t readerKey, bool readerGone);
    void OnLost();
    void KeepReattaching();
    // Tells the link whether any watch wants the daemon's events, and wakes
    // the reattacher when the last watch went.
    void SyncListening();
    void StartReattacher() REQUIRES(watchMutex_);

    std::optional<DaemonLink> link_;
    std::atomic<pid_t> ownerPid_;

    Mutex attachMutex_;  // held while the process's readers are matched to a new daemon's
    uint64_t attachedGeneration_ GUARDED_BY(attachMutex_) = 0;

    Mutex scanMutex_;  // one scan at a time, as in direct mode

    Mutex watchMutex_;  // a leaf: never held while calling the daemon or back
    std::map<std::shared_ptr<DeviceRecord>, std::shared_ptr<RemoteWatch>> watches_ GUARDED_BY(watchMutex_);
    std::vector<std::shared_ptr<RemoteWatch>> endedWatches_ GUARDED_BY(watchMutex_);
    bool linkLost_ GUARDED_BY(watchMutex_) = false;
    bool detached_ GUARDED_BY(watchMutex_) = false;
    bool listening_ GUARDED_BY(watchMutex_) = false;  // what the link was last told (Listen)
    std::condition_variable lostChanged_;
    // Brings watches back after the daemon's restart; runs while there are
    // watches (keeping the library loaded where the unload cannot wait for it).
    std::thread reattacher_;
    bool reattacherRunning_ GUARDED_BY(watchMutex_) = false;
    bool reattacherHoldsLibrary_ = false;
};

}  // namespace td::client
