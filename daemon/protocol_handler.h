// The protocol's part of the daemon: each client's frames read and
// checked, the handshake, and the requests served on the readers through
// the seam, one worker thread per reader. It runs on the event loop's
// thread; the workers post what they have to say back to it.
//
// A client names a reader by the daemon's reader key (a u32 given to each
// reader when the daemon first sees it, never used again in the daemon's
// life). The daemon keeps each reader's connection once a client opened it;
// a client's own Open and Close say whether its calls may use the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/call_frame.h"
#include "core/device_record.h"
#include "client_channel.h"
#include "holder_rule.h"
#include "loop_wake.h"
#include "loop_work.h"
#include "protocol/daemon_wire.h"
#include "protocol/reader_session.h"
#include "reader_observer.h"
#include "virtual_readers.h"

namespace tallidord {

// A client whose unsent key events would pass this many is dropped (its
// others and the other clients go on); counted in frames of the longest
// event, so that it holds at least this many.
inline constexpr size_t kEventQueueEvents = 1024;

// What a client's requests send from the readers' workers, shared with the
// loop's thread: under `mutex`, so that a request's Monitor frames, its
// reply and the keep-alive keep their order whichever thread sends them.
struct ClientLane {
    std::mutex mutex;
    std::set<uint32_t> running;  // requests submitted and not answered
    size_t posted = 0;           // frames handed to the loop's thread and not sent yet: the later ones follow
};

// Work of a requester that is not a client (the MQTT commands), on the
// reader's worker with its session and the reader's remembered key.
using RequesterWork = std::function<void(td::ReaderSession&, const td::CallerContext&, td::RememberedKey&)>;

class ProtocolHandler final : public ClientHandler {
  public:
    explicit ProtocolHandler(VirtualReaders& virtualReaders);
    ~ProtocolHandler() override;  // Stop, if it was not called
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // An observer of every reader besides the clients (before Attach; it
    // outlives the handler's Stop). It counts as one watcher of each reader.
    void SetObserver(ReaderObserver* observer) { observer_ = observer; }
    // Joins the loop: its channel to the clients, and the handler's own
    // wake-ups (the workers' posts, the keep-alive timer) watched by it.
    // Then looks for the readers.
    void Attach(ServingLoop& loop);
    // Looks for the readers again (from any thread: a reader came, went or
    // was moved). Calls while a rescan waits to start are that rescan.
    void Rescan();
    // The daemon's end, before the clients are closed: every watch ended
    // (WatchEnded, daemon stopping).
    void Stopping();
    // After the clients are closed, while the loop still lives: event mode
    // off, every connection closed, the workers ended. What they post after
    // it is never run.
    void Stop();

    // A request of the requester that is not a client (from any thread):
    // one more client of the reader, under an id no client has, held to the
    // holder rule as a client's call of `type` is and queued on the reader's
    // worker behind the clients' requests, so that it never interleaves with
    // them. `done` comes on the loop's thread: TD_OK once `work` ran, or the
    // code it was not run for (TD_ERR_BUSY, TD_ERR_DEVICE_NOT_FOUND...). A
    // request posted once the loop ended is never run.
    void RunForRequester(uint32_t readerKey, td::wire::MessageType type, RequesterWork work,
                         std::function<void(int32_t)> done);

    void OnConnected(const ClientInfo& client) override;
    size_t OnBytes(ClientId client, std::span<const uint8_t> pending) override;
    void OnClosed(ClientId client) override;

  private:
    struct Watch {
        bool events = true;      // KeyEvent frames wanted (SetEventMode's watch)
        bool debugMode = false;  // SetWatchOptions: debug mode passes no event on
        bool monitor = false;    // SetWatchOptions: the event's reports as Monitor frames before it
    };
    // What a reader's worker and the loop both read: under `mutex`.
    struct ReaderShared {
        std::mutex mutex;
        std::set<ClientId> openBy;
        std::map<ClientId, Watch> watchers;
        std::map<ClientId, size_t> queuedOf;  // each client's requests on the worker and not answered
    };
    // A key event with the reports the watch read for it.
    struct WatchedEvent {
        td::wire::KeyEvent event;
        std::vector<td::wire::MonitorReport> reports;
    };
    struct Reader {
        uint32_t key = 0;
        std::shared_ptr<td::DeviceRecord> record;
        int32_t deviceId = 0;
        std::string devicePath;
        std::shared_ptr<ReaderShared> shared = std::make_shared<ReaderShared>();
        std::unique_ptr<ReaderWorker> worker = std::make_unique<ReaderWorker>();
        ClientId holder = 0;
        std::chrono::steady_clock::time_point holderHeard;
        uint32_t sequence = 0;
        std::vector<WatchedEvent> heldBack;  // for the watchers but the holder, while it holds the reader
        ClientId heldBackFrom = 0;           // the holder they went to at once
    };
    struct Client {
        ClientInfo info;
        std::shared_ptr<ClientLane> lane = std::make_shared<ClientLane>();
        td::wire::FrameReader frames{td::wire::kMaxRequestLength};
        bool greeted = false;
        bool dropped = false;  // closed by the handler: its further frames are not read
    };
    struct Found {  // a scan's view of one record
        std::shared_ptr<td::DeviceRecord> record;
        std::string devicePath;
    };

    void Drop(Client& client, const char* reason);
    void OnFrame(Client& client, td::wire::Frame& frame);
    void OnHello(Client& client, td::wire::Frame& frame);
    void Dispatch(Client& client, uint32_t requestId, std::shared_ptr<td::wire::Request> request);
    void DispatchOnReader(Client& client, uint32_t requestId, std::shared_ptr<td::wire::Request> request,
                          Reader& reader);
    bool HolderRefuses(ClientId client, OperationClass operation, Reader& reader);
    void Submit(Reader& reader, ClientId client, uint32_t requestId, std::function<td::wire::DaemonMessage()> job);
    // `work` on the reader's worker, then `after` (if any) on the loop's
    // thread, in the client's order among its requests on the reader.
    void Queue(Reader& reader, ClientId client, std::function<void()> work, std::function<void()> after);
    // Whether the client has requests on the reader's worker not answered yet.
    static bool HasQueued(const Reader& reader, ClientId client);
    void RunRequesterWork(Reader& reader, td::wire::MessageType type, RequesterWork work,
                          std::function<void(int32_t)> done);
    std::function<td::wire::DaemonMessage()> ReaderJob(const Client& asker, uint32_t requestId,
                                                       std::shared_ptr<td::wire::Request> request, Reader& reader);
    // On the loop's thread: the reply, in its turn among the client's frames
    // sent from the workers, and the request no longer running.
    void Reply(ClientId client, uint32_t requestId, const td::wire::DaemonMessage& message);
    void SendFrame(ClientId client, uint32_t requestId, const td::wire::DaemonMessage& message);

    void Scan(ClientId client, uint32_t requestId);
    void ApplyScan(const std::vector<Found>& found);
    void ReaderWent(Reader& reader);
    td::wire::EnumerateReply ReaderList() const;
    td::wire::StatusReply Status(const Client& asker) const;
    int32_t ObeySimOrder(const td::wire::SimOrderRequest& order);

    static void TD_CALL KeyEventArrived(int32_t deviceId, KeyIdentity* identity);
    static void TD_CALL WatchEndedByCore(int32_t deviceId);
    // Event mode on, with the daemon's watch; returns once the watch runs.
    static int32_t StartWatching(int32_t deviceId, td::DeviceFrame& frame, const td::CallerContext& context);
    static void TD_CALL KeepWatchReport(const uint8_t* report, int32_t length, int32_t direction);
    std::vector<td::wire::MonitorReport> TakeWatchReports(int32_t deviceId);
    Reader* ReaderOfDevice(int32_t deviceId);
    void DeliverEvent(Reader& reader, const WatchedEvent& event);
    // To every watcher that wants events but `except` (0: none), or to `only`.
    void SendEvent(Reader& reader, const WatchedEvent& event, ClientId except, ClientId only);
    void EndWatches(Reader& reader, td::wire::WatchEndReason reason);
    void WatchForObserver(Reader& reader);
    void SwitchOffIfUnwatched(Reader& reader);
    void Release(Reader& reader);

    void KeepAlive();
    void ArmKeepAlive();

    VirtualReaders& virtualReaders_;
    ReaderObserver* observer_ = nullptr;
    ClientChannel* channel_ = nullptr;
    LoopPost post_;
    // The reports each watched reader's event thread read since its last key
    // event, by device: kept with the watch, not on the thread the core
    // starts and ends (mingw's runtime may free a thread_local before its
    // destructor runs, as such a thread ends).
    std::mutex watchReportsMutex_;
    std::unordered_map<int32_t, std::vector<td::wire::MonitorReport>> watchReports_;
    LoopTimer keepAlive_;
    bool keepAliveArmed_ = false;
    std::unique_ptr<ReaderWorker> scanner_ = std::make_unique<ReaderWorker>();  // scans, off the loop's thread
    bool stopped_ = false;
    std::atomic<bool> rescanWaiting_{false};  // a rescan posted or queued and not started

    std::unordered_map<ClientId, Client> clients_;
    std::map<uint32_t, Reader> readers_;  // by reader key
    uint32_t nextReaderKey_ = 1;
    std::vector<std::unique_ptr<ReaderWorker>> retired_;  // of readers gone: ended at Stop
};

}  // namespace tallidord
