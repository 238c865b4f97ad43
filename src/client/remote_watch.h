// A watched reader of the daemon's, on the client's side: the thread that
// runs the process's key and end callbacks, fed with the reader's key events
// by the thread that reads the connection. The callbacks run on this thread
// with no library lock held, so they may call the library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/device_record.h"

#include "support/thread_annotations.h"
#include "tallidor_usb.h"

namespace td::client {

// Events a watch holds before its thread has run their callbacks; a host
// callback that keeps the thread longer than that many events loses the
// watch (its end callback runs), as the daemon drops a client that does not read.
constexpr size_t kWatchQueueBound = 1024;

class RemoteWatch {
  public:
    RemoteWatch(std::shared_ptr<DeviceRecord> record, KeyEventCallback keyCallback, EventEndCallback endCallback)
        : record_(std::move(record)),
          deviceId_(record_->deviceId),
          keyCallback_(keyCallback),
          endCallback_(endCallback) {}
    RemoteWatch(const RemoteWatch&) = delete;
    RemoteWatch& operator=(const RemoteWatch&) = delete;
    ~RemoteWatch();  // joins the thread (Stop first)

    // The key on the reader as the watch begins, before Start: a check after
    // a restart of the daemon compares with it until an event is delivered.
    void SeedKeyState(const KeyIdentity& identity) { lastDelivered_ = identity; }
    // Starts the thread; false when it cannot be started. Events pushed
    // before are kept for it.
    bool Start();

    // From the connection's reader: a key event; a check after the daemon
    // came back (the key on the reader then: one event only if it is not the
    // last one delivered); the end of the watch from the daemon's side (the
    // reader went), with the end callback.
    void PushEvent(const KeyIdentity& identity);
    // A report of the reader's that the process's monitor callback is shown,
    // on this thread, before the event it belongs to.
    void PushReport(const std::vector<uint8_t>& report, bool sent);
    void PushResumeCheck(const KeyIdentity& identity);
    void EndWithCallback();

    // Switched off or unloading: no callback runs after the one under way.
    void StopSilently();
    // Whether the calling thread is this watch's (a callback switching its own watch off).
    bool IsOwnThread() const { return thread_.get_id() == std::this_thread::get_id(); }
    // Waits for the thread to end; not from the thread itself.
    void Join();
    // The unload: a thread that keeps the library loaded has ended already
    // (or is this one), and is let go of; any other is joined.
    void LetGo();
    // A forked child has no such thread: it is forgotten, never joined.
    void Abandon();

  private:
    enum class Ending : uint8_t { NotYet, Silently, WithEndCallback };
    enum class Kind : uint8_t { Event, ResumeCheck, Report };
    struct Item {
        Kind kind;
        KeyIdentity identity;
        std::vector<uint8_t> report;
        bool sent;
    };
    void Run();
    void Push(Item item);

    const std::shared_ptr<DeviceRecord> record_;  // for its monitor callback
    const int32_t deviceId_;
    Mutex mutex_;
    std::condition_variable changed_;
    KeyEventCallback keyCallback_ GUARDED_BY(mutex_);
    EventEndCallback endCallback_ GUARDED_BY(mutex_);
    std::deque<Item> queue_ GUARDED_BY(mutex_);
    Ending ending_ GUARDED_BY(mutex_) = Ending::NotYet;
    std::optional<KeyIdentity> lastDelivered_;  // the thread's own
    bool holdsLibrary_ = false;                 // the thread keeps the library loaded (platform::HoldLibrary)
    std::thread thread_;
};

}  // namespace td::client
