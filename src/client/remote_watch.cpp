// The callback thread of a watched reader of the daemon's.
#include "client/remote_watch.h"

#include <cstring>
#include <system_error>

#include "core/diagnostics.h"
#include "platform/system.h"

namespace td::client {
namespace {

bool SameKeyState(const KeyIdentity& a, const KeyIdentity& b) {
    return a.keyPresent == b.keyPresent && std::strcmp(a.status, b.status) == 0 && std::strcmp(a.id, b.id) == 0 &&
           std::strcmp(a.familyCode, b.familyCode) == 0;
}

}  // namespace

RemoteWatch::~RemoteWatch() {
    if (!thread_.joinable()) return;
    if (IsOwnThread()) {
        thread_.detach();  // the last holder was its own callback: it returns from here and ends
    } else {
        thread_.join();
    }
}

// Where the unload cannot wait for the thread (Windows), it keeps the
// library loaded while it runs, as the core's event threads do.
bool RemoteWatch::Start() {
    holdsLibrary_ = platform::HoldLibrary();
    try {
        thread_ = std::thread([this, holds = holdsLibrary_] {
            Run();
            if (holds) platform::ExitThreadReleasingLibrary();
        });
    } catch (const std::system_error&) {
        if (holdsLibrary_) platform::ReleaseLibrary();
        return false;
    }
    return true;
}

void RemoteWatch::Push(Item item) {
    {
        const MutexLock lock(mutex_);
        if (ending_ != Ending::NotYet) return;
        if (queue_.size() >= kWatchQueueBound) {
            Diagnose(DiagnosticLevel::Warnings, "device %d: the key callback fell %zu events behind; the watch ends",
                     deviceId_, queue_.size());
            ending_ = Ending::WithEndCallback;
        } else {
            queue_.push_back(std::move(item));
        }
    }
    changed_.notify_all();
}

void RemoteWatch::PushEvent(const KeyIdentity& identity) {
    Push({Kind::Event, identity, {}, false});
}

void RemoteWatch::PushResumeCheck(const KeyIdentity& identity) {
    Push({Kind::ResumeCheck, identity, {}, false});
}

void RemoteWatch::PushReport(const std::vector<uint8_t>& report, bool sent) {
    Push({Kind::Report, {}, report, sent});
}

void RemoteWatch::EndWithCallback() {
    {
        const MutexLock lock(mutex_);
        if (ending_ == Ending::NotYet) ending_ = Ending::WithEndCallback;
    }
    changed_.notify_all();
}

void RemoteWatch::StopSilently() {
    {
        const MutexLock lock(mutex_);
        ending_ = Ending::Silently;
        keyCallback_ = nullptr;
        endCallback_ = nullptr;
        queue_.clear();
    }
    changed_.notify_all();
}

void RemoteWatch::Join() {
    if (thread_.joinable() && !IsOwnThread()) thread_.join();
}

void RemoteWatch::LetGo() {
    if (!thread_.joinable()) return;
    if (holdsLibrary_ || IsOwnThread()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void RemoteWatch::Abandon() {
    // The thread object names a thread of the parent's; joining or detaching
    // it here would act on nothing of this process.
    new (&thread_) std::thread();
}

void RemoteWatch::Run() {
    for (;;) {
        KeyEventCallback keyCallback = nullptr;
        Item item{};
        {
            UniqueLock lock(mutex_);
            while (ending_ == Ending::NotYet && queue_.empty()) changed_.wait(lock.native());
            if (ending_ == Ending::Silently) return;
            if (queue_.empty()) {
                // Ended with the end callback: once, and none after it.
                const EventEndCallback endCallback = endCallback_;
                endCallback_ = nullptr;
                keyCallback_ = nullptr;
                ending_ = Ending::Silently;
                lock.native().unlock();
                if (endCallback != nullptr) endCallback(deviceId_);
                return;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
            keyCallback = keyCallback_;
            if (keyCallback == nullptr) {
                // Without a key callback the first event ends the watch.
                ending_ = Ending::WithEndCallback;
                queue_.clear();
                continue;
            }
        }
        if (item.kind == Kind::Report) {
            if (const MonitorCallback monitor = record_->monitor.load()) {
                monitor(item.report.data(), static_cast<int32_t>(item.report.size()), item.sent ? 1 : 0);
            }
            continue;
        }
        if (item.kind == Kind::ResumeCheck && lastDelivered_ && SameKeyState(*lastDelivered_, item.identity)) continue;
        lastDelivered_ = item.identity;
        keyCallback(deviceId_, &item.identity);
    }
}

}  // namespace td::client
