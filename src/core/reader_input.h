// Who reads a reader's input. An unwatched reader's exchange reads the handle
// itself. While the reader is watched, its event thread is the only reader of
// the handle: it blocks in one wakeable read, hands the reports that come
// while an exchange is on to that exchange through a small queue, and handles
// the others as key reports itself. An exchange on a watched reader writes
// directly and takes its replies from the queue. The states and their
// transitions are drawn in docs/architecture.md ("Watched readers").
//
// This module owns the reader's input slot; the event thread that fills it is
// core/event_watch.h's.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/device_io.h"
#include "support/thread_annotations.h"

namespace td {

struct EventWatch;  // one event thread and what it owns (event_watch.cpp)

// Reports read by the event thread and not yet taken, each with its owner.
// A report read before the exchange under way sent its command (or with no
// exchange on) is the watch's: a key report, never taken or dropped by an
// exchange, handed on in order once no exchange is on. One read after the
// command is the exchange's: its reply, dropped by its next command's drain.
// A full queue gives up its oldest report for a new one.
class ReportQueue {
  public:
    static constexpr size_t kDepth = 32;
    enum class Owner { Watch, Exchange };

    // Room for reports of up to `reportLength` bytes (longer ones are cut);
    // called before the event thread starts. May throw std::bad_alloc.
    void Reserve(size_t reportLength);
    void Push(Owner owner, const uint8_t* report, size_t length);
    // Copies the oldest report (of `owner`'s only, when given) into `buffer`
    // (at most `capacity` bytes) and drops it; false when there is none.
    bool Pop(std::optional<Owner> owner, uint8_t* buffer, size_t capacity, size_t& length);
    void Drop(Owner owner);
    bool empty() const { return count_ == 0; }

  private:
    struct Entry {
        bool used = false;
        Owner owner = Owner::Watch;
        uint64_t order = 0;  // arrival
        size_t length = 0;
    };
    // The oldest used entry (of `owner`'s only, when given), or kDepth.
    size_t Oldest(std::optional<Owner> owner) const;

    std::array<Entry, kDepth> entries_{};
    std::vector<uint8_t> storage_;  // kDepth reports of stride_ bytes
    size_t stride_ = 0;
    size_t count_ = 0;
    uint64_t arrivals_ = 0;
};

// The input slot of a reader's record; its mutex's place in the lock order:
// core/device_record.h.
struct InputSlot {
    Mutex mutex;
    std::condition_variable changed;                      // any change below, waited for through UniqueLock::native()
    std::shared_ptr<EventWatch> watch GUARDED_BY(mutex);  // the running watch, or none
    // The handle the running watch reads: set while it is watched and the
    // connection is open; cleared when the watch is told to end or the
    // handle is about to close.
    platform::Device* watchedHandle GUARDED_BY(mutex) = nullptr;
    platform::Device* readingOn GUARDED_BY(mutex) = nullptr;  // the handle the event thread is inside a read of
    // Exchanges that hold the reader's lock or wait for it; while there are
    // any, what the event thread reads goes to the queue.
    int exchanges GUARDED_BY(mutex) = 0;
    // The exchange under way has sent a command: what comes now is its reply.
    bool commandSent GUARDED_BY(mutex) = false;
    // The watch whose thread handles a key report it read while no exchange
    // was on; exchanges start once it has let go, so it never waits behind
    // one.
    const EventWatch* reportHolder GUARDED_BY(mutex) = nullptr;
    ReportQueue queue GUARDED_BY(mutex);
    // A failed read of the event thread, for the exchange under way; cleared
    // once the event thread has handled it.
    std::optional<IoResult> failure GUARDED_BY(mutex);
    // Only exchanges read the handle and the slot holds nothing for them (no
    // watch, none inside its read, no reply queued, no failure): the drain
    // and the reads of an exchange then skip the mutex. Set by a drain that
    // finds it so under the mutex; cleared by the start of a watch, which
    // runs under the reader's exchange lock, so it never changes under an
    // exchange but from the exchange's own thread.
    std::atomic<bool> readByExchangesOnly{true};
};

// Marks the calling thread as the thread of `watch`, for the thread's whole
// life: while `watch` runs on the reader, this thread's own exchanges (from a
// callback) read the handle themselves, since nobody else reads it then.
void BecomeEventThreadOf(const EventWatch* watch);
// The watch whose thread the calling thread is; null on other threads.
const EventWatch* OwnWatch();

// ---- The event thread's side ------------------------------------------------

struct EventInput {
    enum class Kind {
        Report,        // a report in `buffer`, in hand: LetGoOfReport once handled
        Failure,       // the read failed with `io`: ClearFailure once handled
        Ended,         // the watch was told to end
        HandleClosed,  // the connection closed under the watch
    };
    Kind kind = Kind::Ended;
    IoResult io = IoResult::Done;
    size_t received = 0;
};

// The next input of `watch`: the oldest report in the queue, once no exchange
// is on, or what the next read of the handle brings. The read blocks without
// limit and holds no lock; the end of the watch or the closing of the handle
// wakes it. A report read while an exchange is on, or after the watch was
// told to end, goes to the queue and the thread reads on.
EventInput NextEventInput(InputSlot& slot, const EventWatch* watch, uint8_t* buffer, size_t length);
void LetGoOfReport(InputSlot& slot);
void ClearFailure(InputSlot& slot);

// ---- The exchanges' side ---------------------------------------------------

// An exchange begins on the reader, before it takes the reader's lock: from
// now on the event thread's reports are its. Waits while the event thread
// handles a key report (unless `tryOnly`: then false, and nothing changed).
bool BeginExchange(InputSlot& slot, bool tryOnly);
void EndExchange(InputSlot& slot);

// Reads one report for the exchange on the reader, at most `timeoutMs`: its
// own from the queue, the event thread's failure, or from `handle` itself
// where no watch reads it (once a watch told to end has left its read).
IoResult ReadInput(InputSlot& slot, platform::Device* handle, uint8_t* buffer, size_t length, size_t& received,
                   uint32_t timeoutMs);

// The drain before a command: drops the exchange's reports from the queue
// and, where no watch reads the handle, what is waiting there (at most
// `maxReports`, traced as reader `deviceId`'s); what comes from now on is the
// command's reply.
void DropWaitingInput(InputSlot& slot, platform::Device* handle, size_t length, int maxReports, int32_t deviceId);

// Before the reader's handle closes: no watch reads it from now on, and one
// that is inside its read has left it. The caller holds the reader's lock.
void StopReadingHandle(InputSlot& slot);

}  // namespace td
