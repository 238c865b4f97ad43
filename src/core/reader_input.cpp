// Who reads a reader's input: the event thread of a watched reader, or the
// exchange of an unwatched one.
#include "core/reader_input.h"

#include <algorithm>
#include <chrono>

#include "core/diagnostics.h"

namespace td {
namespace {

constexpr std::optional<ReportQueue::Owner> kExchanges = ReportQueue::Owner::Exchange;

// The watch whose thread the calling thread is; null on other threads.
thread_local const EventWatch* t_ownWatch = nullptr;

// Whether the calling thread is the thread of the watch running on the slot.
bool IsRunningEventThread(const InputSlot& slot) REQUIRES(slot.mutex) {
    return t_ownWatch != nullptr && slot.watch.get() == t_ownWatch;
}

// Whether the calling thread may read the handle itself: nobody else reads it.
bool ReadsHandleItself(const InputSlot& slot) REQUIRES(slot.mutex) {
    return IsRunningEventThread(slot) || (slot.watchedHandle == nullptr && slot.readingOn == nullptr);
}

// Whether an event thread other than the calling one handles a key report (an
// event thread never waits for the report it holds itself).
bool ReportHeldByAnotherThread(const InputSlot& slot) REQUIRES(slot.mutex) {
    return slot.reportHolder != nullptr && slot.reportHolder != t_ownWatch;
}

}  // namespace

void ReportQueue::Reserve(size_t reportLength) {
    if (reportLength <= stride_) return;
    storage_.assign(kDepth * reportLength, uint8_t{0});
    stride_ = reportLength;
    entries_.fill(Entry{});
    count_ = 0;
}

size_t ReportQueue::Oldest(std::optional<Owner> owner) const {
    size_t oldest = kDepth;
    for (size_t index = 0; index < kDepth; ++index) {
        const Entry& entry = entries_[index];
        if (!entry.used || (owner && entry.owner != *owner)) continue;
        if (oldest == kDepth || entry.order < entries_[oldest].order) oldest = index;
    }
    return oldest;
}

void ReportQueue::Push(Owner owner, const uint8_t* report, size_t length) {
    if (stride_ == 0) return;
    size_t index = 0;
    if (count_ == kDepth) {
        index = Oldest(std::nullopt);
        --count_;
    } else {
        while (entries_[index].used) ++index;
    }
    Entry& entry = entries_[index];
    entry = Entry{true, owner, arrivals_++, std::min(length, stride_)};
    std::copy_n(report, entry.length, storage_.begin() + static_cast<std::ptrdiff_t>(index * stride_));
    ++count_;
}

bool ReportQueue::Pop(std::optional<Owner> owner, uint8_t* buffer, size_t capacity, size_t& length) {
    if (count_ == 0) return false;
    const size_t index = Oldest(owner);
    if (index == kDepth) return false;
    Entry& entry = entries_[index];
    length = std::min(entry.length, capacity);
    std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(index * stride_), length, buffer);
    entry.used = false;
    --count_;
    return true;
}

void ReportQueue::Drop(Owner owner) {
    if (count_ == 0) return;
    for (Entry& entry : entries_) {
        if (!entry.used || entry.owner != owner) continue;
        entry.used = false;
        --count_;
    }
}

void BecomeEventThreadOf(const EventWatch* watch) {
    t_ownWatch = watch;
}

const EventWatch* OwnWatch() {
    return t_ownWatch;
}

namespace {

// Wakes the slot's waiters once the mutex is let go (it is destroyed after
// the lock that follows it), so that a woken exchange does not at once wait
// for the mutex the waker still holds.
class WakeAfterUnlock {
  public:
    explicit WakeAfterUnlock(InputSlot& slot) : slot_(slot) {}
    ~WakeAfterUnlock() { Now(); }
    WakeAfterUnlock(const WakeAfterUnlock&) = delete;
    WakeAfterUnlock& operator=(const WakeAfterUnlock&) = delete;

    void Later() { pending_ = true; }
    // Called with the mutex let go.
    void Now() {
        if (pending_) slot_.changed.notify_all();
        pending_ = false;
    }

  private:
    InputSlot& slot_;
    bool pending_ = false;
};

}  // namespace

EventInput NextEventInput(InputSlot& slot, const EventWatch* watch, uint8_t* buffer, size_t length) {
    WakeAfterUnlock wake(slot);
    UniqueLock lock(slot.mutex);
    EventInput input;
    for (;;) {
        if (slot.watch.get() != watch) return input;  // Ended
        if (slot.exchanges == 0 && slot.queue.Pop(std::nullopt, buffer, length, input.received)) {
            slot.reportHolder = watch;
            input.kind = EventInput::Kind::Report;
            return input;
        }
        platform::Device* const handle = slot.watchedHandle;
        if (handle == nullptr) {
            input.kind = EventInput::Kind::HandleClosed;
            return input;
        }
        slot.readingOn = handle;
        lock.native().unlock();
        wake.Now();
        const IoResult io = platform::ReadReport(handle, buffer, length, input.received, platform::kWaitForever, true);
        lock.native().lock();
        slot.readingOn = nullptr;
        wake.Later();
        if (io == IoResult::Interrupted) continue;
        if (io == IoResult::Done) {
            if (slot.watch.get() != watch || slot.exchanges > 0) {
                const bool reply = slot.exchanges > 0 && slot.commandSent;
                slot.queue.Push(reply ? ReportQueue::Owner::Exchange : ReportQueue::Owner::Watch, buffer,
                                input.received);
                continue;
            }
            slot.reportHolder = watch;
            input.kind = EventInput::Kind::Report;
            return input;
        }
        // A watch told to end leaves a failed handle to its next reader.
        if (slot.watch.get() != watch) return input;
        slot.failure = io;
        input.kind = EventInput::Kind::Failure;
        input.io = io;
        return input;
    }
}

void LetGoOfReport(InputSlot& slot) {
    const MutexLock lock(slot.mutex);
    slot.reportHolder = nullptr;
    slot.changed.notify_all();
}

void ClearFailure(InputSlot& slot) {
    const MutexLock lock(slot.mutex);
    slot.failure.reset();
}

bool BeginExchange(InputSlot& slot, bool tryOnly) {
    UniqueLock lock(slot.mutex);
    if (tryOnly && ReportHeldByAnotherThread(slot)) return false;
    while (ReportHeldByAnotherThread(slot)) slot.changed.wait(lock.native());
    ++slot.exchanges;
    return true;
}

void EndExchange(InputSlot& slot) {
    const MutexLock lock(slot.mutex);
    if (--slot.exchanges > 0) return;
    slot.commandSent = false;
    // What the exchanges left in the queue is handed on as key reports: the
    // event thread, blocked in its read, is woken for it.
    if (!slot.queue.empty() && slot.readingOn != nullptr) platform::WakeRead(slot.readingOn);
}

IoResult ReadInput(InputSlot& slot, platform::Device* handle, uint8_t* buffer, size_t length, size_t& received,
                   uint32_t timeoutMs) {
    received = 0;
    if (!slot.readByExchangesOnly.load(std::memory_order_acquire)) {
        UniqueLock lock(slot.mutex);
        // Set at the first wait: a reply already queued costs no clock read.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        for (;;) {
            if (slot.queue.Pop(kExchanges, buffer, length, received)) return IoResult::Done;
            if (slot.failure) {
                NoteFailureReason("the event thread's read of the watched reader failed");
                return *slot.failure;
            }
            if (ReadsHandleItself(slot)) break;
            // The event thread reads for this exchange, or a watch told to
            // end is leaving its read.
            if (!deadline) deadline = std::chrono::steady_clock::now() + platform::TimeoutDuration(timeoutMs);
            if (slot.changed.wait_until(lock.native(), *deadline) == std::cv_status::timeout) {
                if (slot.queue.Pop(kExchanges, buffer, length, received)) return IoResult::Done;
                NoteFailureReason(slot.failure ? "the event thread's read of the watched reader failed"
                                               : "no reply came through the watched reader's event thread in time");
                return slot.failure.value_or(IoResult::TimedOut);
            }
        }
    }
    if (handle == nullptr) return IoResult::NotConnected;
    return platform::ReadReport(handle, buffer, length, received, timeoutMs, false);
}

void DropWaitingInput(InputSlot& slot, platform::Device* handle, size_t length, int maxReports, int32_t deviceId) {
    if (!slot.readByExchangesOnly.load(std::memory_order_acquire)) {
        UniqueLock lock(slot.mutex);
        // What a watch told to end reads on its way out is still its own.
        while (!IsRunningEventThread(slot) && slot.watchedHandle == nullptr && slot.readingOn != nullptr) {
            slot.changed.wait(lock.native());
        }
        slot.queue.Drop(ReportQueue::Owner::Exchange);
        slot.commandSent = true;
        // What waits for a watched reader is in the queue.
        if (!IsRunningEventThread(slot) && slot.watchedHandle != nullptr) return;
        // Once no watch is left, what the queue still holds is a next watch's.
        if (slot.watch == nullptr && slot.readingOn == nullptr && !slot.failure) {
            slot.readByExchangesOnly.store(true, std::memory_order_release);
        }
    }
    if (handle == nullptr) return;
    std::array<uint8_t, platform::kMaxReportLength> scratch;
    const size_t scratchLength = std::min(length, scratch.size());
    for (int dropped = 0; dropped < maxReports; ++dropped) {
        size_t received = 0;
        if (!platform::TakeWaitingReport(handle, scratch.data(), scratchLength, &received)) break;
        TraceReport(deviceId, TraceDirection::Dropped, scratch.data(), received);
    }
}

void StopReadingHandle(InputSlot& slot) {
    UniqueLock lock(slot.mutex);
    slot.watchedHandle = nullptr;
    if (slot.readingOn == nullptr) return;
    platform::WakeRead(slot.readingOn);
    while (slot.readingOn != nullptr) slot.changed.wait(lock.native());
}

}  // namespace td
