#include "protocol_handler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "core/call_frame.h"
#include "core/event_mode.h"
#include "core/event_watch.h"
#include "core/local_session.h"
#include "core/registry.h"
#include "diagnostics.h"
#include "reader_calls.h"

namespace tallidord {

using namespace td::wire;
using Clock = std::chrono::steady_clock;

namespace {

// The one handler of the process, for the core's callbacks, which carry no
// context of their own. Set before any worker starts.
ProtocolHandler* gHandler = nullptr;

constexpr size_t kLongestEventFrame = kLengthFieldBytes + kHeaderBytes + 4 + 4 + kIdentityBytes;

// The frame of a message, or none (with a diagnostic) for one over a bound.
std::vector<uint8_t> FrameOf(ClientId client, uint32_t requestId, const DaemonMessage& message) {
    std::vector<uint8_t> frame = EncodeDaemonMessage(requestId, message);
    if (frame.empty()) {
        Diagnose(Level::Failures, "a reply to client %llu broke a bound of the protocol; not sent",
                 static_cast<unsigned long long>(client));
    }
    return frame;
}

// From any thread: a frame for the client, sent at once unless frames
// handed to the loop's thread wait before it (then it is handed there too,
// behind them). `answered`: the request it answers, which stops running as
// it goes (0: none), so that no Working frame follows its reply.
void SendInLane(LoopPost& post, ClientChannel& channel, const std::shared_ptr<ClientLane>& lane, ClientId client,
                uint32_t answered, std::vector<uint8_t> frame) {
    std::lock_guard lock(lane->mutex);
    if (answered != 0) lane->running.erase(answered);
    if (frame.empty()) return;
    if (lane->posted == 0 && channel.SendAtOnce(client, frame)) return;
    ++lane->posted;
    post.Post([&channel, lane, client, frame = std::move(frame)] {
        std::lock_guard relock(lane->mutex);
        channel.Send(client, frame);
        --lane->posted;
    });
}

// Where a worker's monitor callback sends the reports of the request it
// runs: a client's lane, or the loop for the daemon's own requesters.
struct MonitorTarget {
    LoopPost* post;
    ClientChannel* channel;
    ClientId client;
    uint32_t requestId;
    std::shared_ptr<ClientLane> lane;
};
thread_local const MonitorTarget* tMonitorTarget = nullptr;

void TD_CALL ForwardMonitor(const uint8_t* report, int32_t length, int32_t direction) {
    const MonitorTarget* target = tMonitorTarget;
    if (target == nullptr || report == nullptr || length < 0) return;
    MonitorReport message{direction == 1, {report, report + std::min<size_t>(length, kMaxMonitorReportBytes)}};
    std::vector<uint8_t> frame = EncodeDaemonMessage(target->requestId, message);
    if (target->lane) {
        SendInLane(*target->post, *target->channel, target->lane, target->client, 0, std::move(frame));
        return;
    }
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(frame));
    target->post->Post(
        [channel = target->channel, client = target->client, shared] { channel->Send(client, *shared); });
}

// A request's call options as the seam's caller context, for as long as it runs.
struct CallSettings {
    explicit CallSettings(const ReaderCall& call, const MonitorTarget& target)
        : debugMode(call.debugMode ? 1 : 0), monitor(call.monitor ? &ForwardMonitor : nullptr) {
        tMonitorTarget = &target;
    }
    ~CallSettings() { tMonitorTarget = nullptr; }
    CallSettings(const CallSettings&) = delete;
    CallSettings& operator=(const CallSettings&) = delete;

    td::CallerContext Context() const { return {&debugMode, &monitor}; }

    std::atomic<int32_t> debugMode;
    std::atomic<MonitorCallback> monitor;
};

// The reports a watch's thread keeps for its next key event, at most.
constexpr size_t kWatchReportsKept = 8;

// The observer's place among a reader's watchers: an id the loop never
// gives a client (they count up from 2; 0 means no client here).
constexpr ClientId kObserverWatcher = std::numeric_limits<ClientId>::max();
// The requester that is not a client, as the holder rule and the worker's
// order know it.
constexpr ClientId kRequester = kObserverWatcher - 1;

bool Has(const std::set<ClientId>& clients, ClientId client) {
    return clients.find(client) != clients.end();
}

// Each client's key requests carry the key the reader last named to that
// client; the reader's own record follows the last key it named to any of
// them, so that its watch names the key of a report that names none (a key
// taken off) as the library does in one process.
void KeepNamedKey(const DaemonMessage& reply, td::RememberedKey& readerKey) {
    const td::RememberedKey* named = nullptr;
    if (const auto* key = std::get_if<QueryKeyReply>(&reply)) named = &key->remembered;
    if (const auto* key = std::get_if<KeyResultReply>(&reply)) named = &key->remembered;
    if (const auto* page = std::get_if<KeyPageReply>(&reply)) named = &page->remembered;
    if (named != nullptr && named->has_value()) readerKey = *named;
}

}  // namespace

ProtocolHandler::ProtocolHandler(VirtualReaders& virtualReaders) : virtualReaders_(virtualReaders) {
    gHandler = this;
}

ProtocolHandler::~ProtocolHandler() {
    Stop();
    gHandler = nullptr;
}

void ProtocolHandler::Attach(ServingLoop& loop) {
    channel_ = &loop;
    loop.Watch(post_.waitable(), [this] { post_.RunPosted(); });
    loop.Watch(keepAlive_.waitable(), [this] { KeepAlive(); });
    Rescan();
}

void ProtocolHandler::Rescan() {
    // A burst of changes makes one scan: one waits at a time, and the one
    // that waits sees every change made before it starts.
    if (rescanWaiting_.exchange(true)) return;
    post_.Post([this] { Scan(0, 0); });
}

// --- Clients and their frames ----------------------------------------------

void ProtocolHandler::OnConnected(const ClientInfo& info) {
    clients_.emplace(info.id, Client{info});
}

size_t ProtocolHandler::OnBytes(ClientId id, std::span<const uint8_t> pending) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) return pending.size();
    size_t taken = 0;
    while (taken < pending.size()) {
        Frame frame;
        const FrameReader::Step step = found->second.frames.Read(pending.subspan(taken), frame);
        taken += step.consumed;
        if (step.status == FrameReader::Status::Failed) {
            Diagnose(Level::Warnings, "client %llu sent what is not a frame (%.*s)",
                     static_cast<unsigned long long>(id),
                     static_cast<int>(WireErrorName(found->second.frames.error()).size()),
                     WireErrorName(found->second.frames.error()).data());
            Drop(found->second, "it sent bytes that are not a frame");
            return pending.size();
        }
        if (step.status == FrameReader::Status::FrameReady) {
            OnFrame(found->second, frame);
            if (found->second.dropped) return pending.size();
        }
    }
    return taken;
}

void ProtocolHandler::Drop(Client& client, const char* reason) {
    client.dropped = true;
    channel_->Close(client.info.id, reason);
}

void ProtocolHandler::OnFrame(Client& client, Frame& frame) {
    if (!client.greeted) {
        OnHello(client, frame);
        return;
    }
    auto request = std::make_shared<Request>();
    const WireError error = DecodeRequest(frame, *request);
    if (error == WireError::UnknownType) {
        SendFrame(client.info.id, frame.requestId, Unsupported{frame.type});
        return;
    }
    if (error != WireError::None || std::holds_alternative<Hello>(*request)) {
        const std::string_view name = error != WireError::None ? WireErrorName(error) : "a second Hello";
        Diagnose(Level::Warnings, "client %llu sent a request it may not send (%.*s)",
                 static_cast<unsigned long long>(client.info.id), static_cast<int>(name.size()), name.data());
        Drop(client, "it sent a malformed request");
        return;
    }
    Dispatch(client, frame.requestId, std::move(request));
}

void ProtocolHandler::OnHello(Client& client, Frame& frame) {
    Request request;
    const WireError error = DecodeRequest(frame, request);
    const auto* hello = std::get_if<Hello>(&request);
    if (error != WireError::None || hello == nullptr) {
        Drop(client, "it sent something other than Hello first");
        return;
    }
    client.greeted = true;
    SendFrame(client.info.id, frame.requestId,
              Welcome{kProtocolMajor, kProtocolMinor, hello->capabilities & kKnownCapabilities, TALLIDORD_VERSION});
    if (hello->major != kProtocolMajor) {
        Diagnose(Level::Warnings, "client %llu speaks protocol %u.%u, the daemon %u.%u",
                 static_cast<unsigned long long>(client.info.id), hello->major, hello->minor, kProtocolMajor,
                 kProtocolMinor);
        client.dropped = true;
        channel_->CloseWhenSent(client.info.id, "it speaks another major version of the protocol");
    }
}

void ProtocolHandler::OnClosed(ClientId id) {
    clients_.erase(id);
    for (auto& [key, reader] : readers_) {
        bool watched = false;
        {
            std::lock_guard lock(reader.shared->mutex);
            reader.shared->openBy.erase(id);
            watched = reader.shared->watchers.erase(id) != 0;
        }
        if (reader.holder == id) Release(reader);
        if (watched) SwitchOffIfUnwatched(reader);
    }
}

// --- Requests --------------------------------------------------------------

void ProtocolHandler::Dispatch(Client& client, uint32_t requestId, std::shared_ptr<Request> request) {
    const ClientId id = client.info.id;
    if (const ReaderCall* call = CallOf(*request)) {
        const auto found = readers_.find(call->readerKey);
        if (found == readers_.end()) {
            Reply(id, requestId, FailedReply(*request, TD_ERR_DEVICE_NOT_FOUND));
            return;
        }
        DispatchOnReader(client, requestId, std::move(request), found->second);
        return;
    }
    if (const auto* order = std::get_if<SimOrderRequest>(request.get())) {
        Reply(id, requestId, ResultReply{ReplyTo(MessageType::SimOrder), ObeySimOrder(*order)});
        return;
    }
    const auto& plain = std::get<PlainRequest>(*request);
    if (plain.type == MessageType::Status) {
        Reply(id, requestId, Status(client));
        return;
    }
    {
        std::lock_guard lock(client.lane->mutex);
        client.lane->running.insert(requestId);
    }
    ArmKeepAlive();
    Scan(id, requestId);
}

void ProtocolHandler::DispatchOnReader(Client& client, uint32_t requestId, std::shared_ptr<Request> request,
                                       Reader& reader) {
    const ClientId id = client.info.id;
    if (HolderRefuses(id, ClassOf(TypeOf(*request), ValueOf(*request)), reader)) {
        // Not run, but answered in its turn: after the client's requests
        // still queued on this reader, whose replies go out in their order.
        auto busy = std::make_shared<DaemonMessage>(FailedReply(*request, TD_ERR_BUSY));
        if (!HasQueued(reader, id)) {
            Reply(id, requestId, *busy);
        } else {
            Submit(reader, id, requestId, [busy] { return *busy; });
        }
        return;
    }
    Submit(reader, id, requestId, ReaderJob(client, requestId, std::move(request), reader));
}

bool ProtocolHandler::HolderRefuses(ClientId client, OperationClass operation, Reader& reader) {
    const auto now = Clock::now();
    HolderState state = HolderState::None;
    if (reader.holder == client) {
        state = HolderState::Caller;
    } else if (reader.holder != 0) {
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - reader.holderHeard);
        state = HolderStillHolds(static_cast<uint64_t>(quiet.count())) ? HolderState::Other : HolderState::OtherQuiet;
    }
    const HolderDecision decision = DecideHolder(operation, state);
    if (decision.busy) return true;
    if (state == HolderState::Caller) reader.holderHeard = now;
    switch (decision.change) {
        case HolderChange::CallerHolds:
            if (reader.holder != client) Release(reader);  // a quiet holder's events go out first
            reader.holder = client;
            reader.holderHeard = now;
            ArmKeepAlive();
            break;
        case HolderChange::Released:
            Release(reader);
            break;
        case HolderChange::Keep:
            break;
    }
    return false;
}

// The reply goes from the worker itself: no wake of the loop's thread
// stands between the reader's answer and the client.
void ProtocolHandler::Submit(Reader& reader, ClientId client, uint32_t requestId, std::function<DaemonMessage()> job) {
    std::shared_ptr<ClientLane> lane = clients_.at(client).lane;
    {
        std::lock_guard lock(lane->mutex);
        lane->running.insert(requestId);
    }
    ArmKeepAlive();
    Queue(
        reader, client,
        [this, lane, client, requestId, job = std::move(job)] {
            SendInLane(post_, *channel_, lane, client, requestId, FrameOf(client, requestId, job()));
        },
        nullptr);
}

void ProtocolHandler::Queue(Reader& reader, ClientId client, std::function<void()> work, std::function<void()> after) {
    {
        std::lock_guard lock(reader.shared->mutex);
        ++reader.shared->queuedOf[client];
    }
    const auto answered = [](ReaderShared& shared, ClientId of) {
        std::lock_guard lock(shared.mutex);
        const auto queued = shared.queuedOf.find(of);
        if (queued != shared.queuedOf.end() && --queued->second == 0) shared.queuedOf.erase(queued);
    };
    reader.worker->Submit(
        [this, shared = reader.shared, client, answered, work = std::move(work), after = std::move(after)] {
            work();
            // A client's reply has gone (or waits in its lane): the loop need not wake for it.
            if (!after) {
                answered(*shared, client);
                return;
            }
            post_.Post([shared, client, answered, after] {
                answered(*shared, client);
                after();
            });
        });
}

bool ProtocolHandler::HasQueued(const Reader& reader, ClientId client) {
    std::lock_guard lock(reader.shared->mutex);
    return reader.shared->queuedOf.find(client) != reader.shared->queuedOf.end();
}

void ProtocolHandler::RunForRequester(uint32_t readerKey, MessageType type, RequesterWork work,
                                      std::function<void(int32_t)> done) {
    post_.Post([this, readerKey, type, work = std::move(work), done = std::move(done)] {
        const auto found = readers_.find(readerKey);
        if (found == readers_.end()) {
            done(TD_ERR_DEVICE_NOT_FOUND);
            return;
        }
        RunRequesterWork(found->second, type, work, done);
    });
}

void ProtocolHandler::RunRequesterWork(Reader& reader, MessageType type, RequesterWork work,
                                       std::function<void(int32_t)> done) {
    auto code = std::make_shared<int32_t>(TD_ERR_BUSY);
    const auto answer = [code, done] { done(*code); };
    if (HolderRefuses(kRequester, ClassOf(type, 0), reader)) {
        // Answered in its turn, after the requester's requests still queued here.
        if (!HasQueued(reader, kRequester)) {
            answer();
        } else {
            Queue(
                reader, kRequester, [] {}, answer);
        }
        return;
    }
    const int32_t deviceId = reader.deviceId;
    const MonitorTarget target{&post_, channel_, kRequester, 0, nullptr};
    Queue(
        reader, kRequester,
        [code, deviceId, target, work = std::move(work)] {
            // The daemon keeps its readers open: this opens one only if no client or observer has.
            *code = td::LocalReaders().Open(deviceId);
            if (*code != TD_OK) return;
            td::DeviceFrame frame(deviceId);
            *code = frame.code();
            if (*code != TD_OK) return;
            const CallSettings settings(ReaderCall{}, target);
            work(frame.session(), settings.Context(), frame.rememberedKey());
        },
        answer);
}

// The work of a request on its reader's worker. It reads only what the
// shared part guards and the core; the loop's state stays the loop's.
std::function<DaemonMessage()> ProtocolHandler::ReaderJob(const Client& asker, uint32_t requestId,
                                                          std::shared_ptr<Request> request, Reader& reader) {
    const ClientId client = asker.info.id;
    const int32_t deviceId = reader.deviceId;
    std::shared_ptr<ReaderShared> shared = reader.shared;
    std::shared_ptr<td::DeviceRecord> record = reader.record;
    const MonitorTarget target{&post_, channel_, client, requestId, asker.lane};
    return [client, deviceId, shared, record, request = std::move(request), target]() -> DaemonMessage {
        const MessageType type = TypeOf(*request);
        if (type == MessageType::Open) {
            const int32_t code = td::LocalReaders().Open(deviceId);
            if (code == TD_OK) {
                std::lock_guard lock(shared->mutex);
                shared->openBy.insert(client);
            }
            return ResultReply{ReplyTo(type), code};
        }
        std::unique_lock lock(shared->mutex);
        if (type == MessageType::Close) {
            return ResultReply{ReplyTo(type), shared->openBy.erase(client) != 0 ? TD_OK : TD_ERR_NO_DEVICE};
        }
        if (!Has(shared->openBy, client)) return FailedReply(*request, TD_ERR_NOT_CONNECTED);
        if (type == MessageType::SetWatchOptions) {
            const auto watch = shared->watchers.find(client);
            if (watch != shared->watchers.end()) {
                watch->second.debugMode = CallOf(*request)->debugMode;
                watch->second.monitor = CallOf(*request)->monitor;
            }
            return ResultReply{ReplyTo(type), TD_OK};
        }
        bool switchNeeded = true;
        if (const auto* mode = std::get_if<EventModeRequest>(request.get())) {
            // The reader is switched only by its first watcher and its last.
            const bool watching = shared->watchers.find(client) != shared->watchers.end();
            switchNeeded = mode->enable ? shared->watchers.empty() : watching && shared->watchers.size() == 1;
            if (!mode->enable) shared->watchers.erase(client);
            // A watcher is counted before the switch: the reader reports keys
            // from its "evs" on, and the switch returns a second later.
            if (mode->enable) shared->watchers[client] = Watch{mode->watch, mode->call.debugMode};
            if (!switchNeeded) return ResultReply{ReplyTo(type), TD_OK};
        }
        lock.unlock();

        td::DeviceFrame frame(deviceId);
        if (frame.code() != TD_OK) return FailedReply(*request, frame.code());
        const CallSettings settings(*CallOf(*request), target);
        if (const auto* mode = std::get_if<EventModeRequest>(request.get())) {
            // The watch reads with the record's context: its reports wait for their event.
            if (mode->enable) record->monitor.store(&KeepWatchReport);
            const int32_t code = mode->enable
                                     ? StartWatching(deviceId, frame, settings.Context())
                                     : frame.session().SetEventMode(settings.Context(), false, false, nullptr, nullptr);
            if (code != TD_OK && mode->enable) {
                std::lock_guard relock(shared->mutex);
                shared->watchers.erase(client);
            }
            return ResultReply{ReplyTo(type), code};
        }
        DaemonMessage reply = RunOnSession(*request, frame.session(), settings.Context());
        KeepNamedKey(reply, frame.rememberedKey());
        return reply;
    };
}

void ProtocolHandler::Reply(ClientId client, uint32_t requestId, const DaemonMessage& message) {
    const auto found = clients_.find(client);
    if (found == clients_.end()) return;
    SendInLane(post_, *channel_, found->second.lane, client, requestId, FrameOf(client, requestId, message));
}

void ProtocolHandler::SendFrame(ClientId client, uint32_t requestId, const DaemonMessage& message) {
    const std::vector<uint8_t> frame = FrameOf(client, requestId, message);
    if (!frame.empty()) channel_->Send(client, frame);
}

// --- Readers ---------------------------------------------------------------

void ProtocolHandler::Scan(ClientId client, uint32_t requestId) {
    scanner_->Submit([this, client, requestId] {
        if (client == 0) rescanWaiting_ = false;
        td::LocalReaders().Enumerate();
        auto found = std::make_shared<std::vector<Found>>();
        for (const auto& record : td::SnapshotRecords()) found->push_back({record, td::PathOf(*record)});
        post_.Post([this, client, requestId, found] {
            ApplyScan(*found);
            if (client != 0) Reply(client, requestId, ReaderList());
        });
    });
}

void ProtocolHandler::ApplyScan(const std::vector<Found>& found) {
    for (auto it = readers_.begin(); it != readers_.end();) {
        const bool present =
            std::any_of(found.begin(), found.end(), [&](const Found& one) { return one.record == it->second.record; });
        if (present) {
            ++it;
            continue;
        }
        ReaderWent(it->second);
        it = readers_.erase(it);
    }
    // Oldest first, as the registry lists them newest first.
    for (auto one = found.rbegin(); one != found.rend(); ++one) {
        const bool known = std::any_of(readers_.begin(), readers_.end(),
                                       [&](const auto& entry) { return entry.second.record == one->record; });
        if (known || readers_.size() >= kMaxReaders) continue;
        Reader& reader = readers_[nextReaderKey_];
        reader.key = nextReaderKey_++;
        reader.record = one->record;
        reader.deviceId = one->record->deviceId;
        reader.devicePath = one->devicePath;
        Diagnose(Level::Information, "reader %u attached", reader.key);
        if (observer_ != nullptr) WatchForObserver(reader);
    }
}

void ProtocolHandler::ReaderWent(Reader& reader) {
    Diagnose(Level::Information, "reader %u gone", reader.key);
    EndWatches(reader, WatchEndReason::ReaderGone);
    if (observer_ != nullptr) observer_->ReaderGone(reader.key);
    std::set<ClientId> openBy;
    {
        std::lock_guard lock(reader.shared->mutex);
        openBy.swap(reader.shared->openBy);
    }
    for (const ClientId client : openBy) SendFrame(client, 0, ReaderGone{reader.key});
    TakeWatchReports(reader.deviceId);
    retired_.push_back(std::move(reader.worker));
}

EnumerateReply ProtocolHandler::ReaderList() const {
    EnumerateReply reply{TD_OK, {}};
    for (const auto& [key, reader] : readers_) {
        reply.readers.push_back({key, reader.devicePath, td::EntryOf(*reader.record)});
    }
    return reply;
}

StatusReply ProtocolHandler::Status(const Client& asker) const {
    StatusReply reply{TD_OK, TALLIDORD_VERSION, virtualReaders_.Simulated(), static_cast<uint16_t>(clients_.size()), {},
                      {}};
    for (const auto& [key, reader] : readers_) {
        const DeviceListEntry entry = td::EntryOf(*reader.record);
        std::lock_guard lock(reader.shared->mutex);
        reply.readers.push_back({key, reader.devicePath, entry.serialNumber, td::StateOf(*reader.record),
                                 static_cast<uint16_t>(reader.shared->watchers.size()),
                                 static_cast<uint32_t>(reader.holder)});
    }
    for (const auto& [id, client] : clients_) {
        if (asker.info.uid != 0 && client.info.uid != asker.info.uid) continue;
        StatusClient shown{static_cast<uint32_t>(id),
                           static_cast<uint32_t>(client.info.pid),
                           static_cast<uint32_t>(client.info.uid),
                           {}};
        for (const auto& [key, reader] : readers_) {
            std::lock_guard lock(reader.shared->mutex);
            uint8_t roles = 0;
            if (Has(reader.shared->openBy, id)) roles |= kRoleOpen;
            if (reader.shared->watchers.find(id) != reader.shared->watchers.end()) roles |= kRoleWatching;
            if (reader.holder == id) roles |= kRoleHolder;
            if (roles != 0) shown.readers.push_back({key, roles});
        }
        reply.clients.push_back(std::move(shown));
    }
    return reply;
}

int32_t ProtocolHandler::ObeySimOrder(const SimOrderRequest& order) {
    std::string path;
    if (order.readerKey != 0) {
        const auto found = readers_.find(order.readerKey);
        if (found == readers_.end())
            return virtualReaders_.Simulated() ? TD_ERR_DEVICE_NOT_FOUND : TD_ERR_NOT_IMPLEMENTED;
        path = found->second.devicePath;
    }
    const int32_t code = virtualReaders_.Obey(order, path);
    // A key put on or taken off changes no reader: its watchers hear of it
    // from the reader, and no scan runs beside their events.
    const bool readersChanged = order.order == SimOrder::Plug || order.order == SimOrder::Unplug;
    if (code == TD_OK && readersChanged) Rescan();
    return code;
}

// --- Events ----------------------------------------------------------------

// The reader's record names this monitor while the daemon watches it: the
// reports its event thread reads wait, by the reader's device, for the key
// event that follows them on that thread.
void TD_CALL ProtocolHandler::KeepWatchReport(const uint8_t* report, int32_t length, int32_t direction) {
    const int32_t deviceId = td::EventThreadDevice();
    if (report == nullptr || length < 0 || deviceId < 0) return;
    const std::lock_guard lock(gHandler->watchReportsMutex_);
    std::vector<MonitorReport>& kept = gHandler->watchReports_[deviceId];
    if (kept.size() == kWatchReportsKept) kept.erase(kept.begin());
    kept.push_back({direction == 1, {report, report + std::min<size_t>(length, kMaxMonitorReportBytes)}});
}

std::vector<MonitorReport> ProtocolHandler::TakeWatchReports(int32_t deviceId) {
    const std::lock_guard lock(watchReportsMutex_);
    const auto found = watchReports_.find(deviceId);
    if (found == watchReports_.end()) return {};
    std::vector<MonitorReport> taken = std::move(found->second);
    watchReports_.erase(found);
    return taken;
}

void TD_CALL ProtocolHandler::KeyEventArrived(int32_t deviceId, KeyIdentity* identity) {
    if (identity == nullptr) return;
    const KeyIdentity copy = *identity;
    auto reports = std::make_shared<std::vector<MonitorReport>>(gHandler->TakeWatchReports(deviceId));
    gHandler->post_.Post([deviceId, copy, reports] {
        if (Reader* reader = gHandler->ReaderOfDevice(deviceId)) {
            gHandler->DeliverEvent(*reader, {KeyEvent{reader->key, ++reader->sequence, copy}, *reports});
        }
    });
}

void TD_CALL ProtocolHandler::WatchEndedByCore(int32_t deviceId) {
    gHandler->post_.Post([deviceId] {
        if (Reader* reader = gHandler->ReaderOfDevice(deviceId)) {
            gHandler->EndWatches(*reader, WatchEndReason::ReaderGone);
        }
    });
}

// The reader's 1000 ms after the switch are its client's to wait, in the
// client's process: the worker goes on with the reader's other requests
// meanwhile, as the reader's other threads may in direct mode.
int32_t ProtocolHandler::StartWatching(int32_t deviceId, td::DeviceFrame& frame, const td::CallerContext& context) {
    gHandler->TakeWatchReports(deviceId);  // a watch before this one's, never shown
    return td::SetEventMode(frame.pinned(), context, true, true, &KeyEventArrived, &WatchEndedByCore,
                            td::AfterStart::ReturnAtOnce);
}

ProtocolHandler::Reader* ProtocolHandler::ReaderOfDevice(int32_t deviceId) {
    for (auto& [key, reader] : readers_) {
        if (reader.deviceId == deviceId) return &reader;
    }
    return nullptr;
}

void ProtocolHandler::DeliverEvent(Reader& reader, const WatchedEvent& event) {
    if (reader.holder == 0) {
        SendEvent(reader, event, 0, 0);
        return;
    }
    // The holder sees its reader's events at once; the others after its hold.
    SendEvent(reader, event, 0, reader.holder);
    reader.heldBack.push_back(event);
    reader.heldBackFrom = reader.holder;
}

void ProtocolHandler::SendEvent(Reader& reader, const WatchedEvent& event, ClientId except, ClientId only) {
    std::vector<std::pair<ClientId, bool>> receivers;  // and whether it wants the reports
    bool observed = false;
    {
        std::lock_guard lock(reader.shared->mutex);
        for (const auto& [client, watch] : reader.shared->watchers) {
            if (client == except || (only != 0 && client != only)) continue;
            if (client == kObserverWatcher) {
                observed = true;
                continue;
            }
            if (watch.events && !watch.debugMode) receivers.emplace_back(client, watch.monitor);
        }
    }
    if (observed) observer_->KeyMoved(reader.key, event.event.identity);
    const std::vector<uint8_t> frame = EncodeDaemonMessage(0, event.event);
    for (const auto& [client, monitor] : receivers) {
        if (channel_->Queued(client) + frame.size() > kEventQueueEvents * kLongestEventFrame) {
            channel_->Close(client, "its queue of key events overflowed (it does not read)");
            continue;
        }
        if (monitor) {
            for (const MonitorReport& report : event.reports) SendFrame(client, 0, report);
        }
        channel_->Send(client, frame);
    }
}

void ProtocolHandler::EndWatches(Reader& reader, WatchEndReason reason) {
    std::map<ClientId, Watch> watchers;
    {
        std::lock_guard lock(reader.shared->mutex);
        watchers.swap(reader.shared->watchers);
    }
    for (const auto& [client, watch] : watchers) {
        if (client != kObserverWatcher) SendFrame(client, 0, WatchEnded{reader.key, reason});
    }
}

// The observer's watch, first on a new reader's worker: the reader opened
// (the daemon keeps it open), the key on it asked, and the event mode
// switched on unless a client's watch has it on already.
void ProtocolHandler::WatchForObserver(Reader& reader) {
    observer_->ReaderFound({reader.key, reader.deviceId, td::EntryOf(*reader.record).serialNumber, reader.devicePath});
    reader.worker->Submit([this, key = reader.key, deviceId = reader.deviceId, shared = reader.shared,
                           record = reader.record,
                           target = MonitorTarget{&post_, channel_, kObserverWatcher, 0, nullptr}] {
        KeyIdentity identity{};
        bool watching = false;
        if (td::LocalReaders().Open(deviceId) == TD_OK) {
            std::unique_lock lock(shared->mutex);
            watching = !shared->watchers.empty();
            lock.unlock();
            td::DeviceFrame frame(deviceId);
            if (!watching && frame.code() == TD_OK) {
                const CallSettings settings(ReaderCall{}, target);
                const td::CallerContext context = settings.Context();
                // With the reader's own remembered key: its watch names a key taken off from it.
                if (frame.session().QueryKey(context, frame.rememberedKey(), identity) != TD_OK) identity = {};
                record->monitor.store(&KeepWatchReport);
                watching = StartWatching(deviceId, frame, context) == TD_OK;
            }
            if (watching) {
                lock.lock();
                shared->watchers[kObserverWatcher] = Watch{};
            }
        }
        post_.Post([this, key, watching, identity] {
            if (readers_.find(key) != readers_.end()) observer_->ReaderWatched(key, watching, identity);
        });
    });
}

void ProtocolHandler::SwitchOffIfUnwatched(Reader& reader) {
    reader.worker->Submit([shared = reader.shared, deviceId = reader.deviceId] {
        {
            std::lock_guard lock(shared->mutex);
            if (!shared->watchers.empty()) return;
        }
        td::DeviceFrame frame(deviceId);
        if (frame.code() == TD_OK) frame.session().SetEventMode({}, false, false, nullptr, nullptr);
    });
}

void ProtocolHandler::Release(Reader& reader) {
    reader.holder = 0;
    std::vector<WatchedEvent> held;
    held.swap(reader.heldBack);
    for (const WatchedEvent& event : held) SendEvent(reader, event, reader.heldBackFrom, 0);
    reader.heldBackFrom = 0;
}

// --- Keep-alive and the holders' quiet time ----------------------------------

void ProtocolHandler::ArmKeepAlive() {
    if (keepAliveArmed_) return;
    keepAlive_.Start(static_cast<int>(kWorkingIntervalMs));
    keepAliveArmed_ = true;
}

void ProtocolHandler::KeepAlive() {
    keepAlive_.Clear();
    bool running = false;
    for (const auto& [id, client] : clients_) {
        // Under the lane's lock: a reply a worker sends meanwhile goes before or after these, never between.
        std::lock_guard lock(client.lane->mutex);
        for (const uint32_t requestId : client.lane->running) SendFrame(id, requestId, Working{});
        running = running || !client.lane->running.empty();
    }
    bool holders = false;
    const auto now = Clock::now();
    for (auto& [key, reader] : readers_) {
        if (reader.holder == 0) continue;
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - reader.holderHeard);
        if (!HolderStillHolds(static_cast<uint64_t>(quiet.count()))) {
            Release(reader);
        } else {
            holders = true;
        }
    }
    if (!running && !holders) {
        // At rest the loop wakes for nothing.
        keepAlive_.Stop();
        keepAliveArmed_ = false;
    }
}

// --- The end -----------------------------------------------------------------

void ProtocolHandler::Stopping() {
    for (auto& [key, reader] : readers_) EndWatches(reader, WatchEndReason::DaemonStopping);
}

void ProtocolHandler::Stop() {
    if (stopped_) return;
    stopped_ = true;
    scanner_.reset();
    for (auto& [key, reader] : readers_) {
        reader.worker->Submit([deviceId = reader.deviceId] {
            {
                td::DeviceFrame frame(deviceId);
                if (frame.code() == TD_OK) frame.session().SetEventMode({}, false, false, nullptr, nullptr);
            }
            td::LocalReaders().Close(deviceId);
        });
    }
    // The workers run what is queued, the switch-offs and closes above last.
    for (auto& [key, reader] : readers_) reader.worker.reset();
    retired_.clear();
}

}  // namespace tallidord
