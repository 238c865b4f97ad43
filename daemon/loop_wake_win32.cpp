#include <windows.h>

#include <string>

#include "loop_wake.h"
#include "start_error.h"

namespace tallidord {

// Auto-reset: the wait that wakes the loop clears them, so Clear has nothing left to do.
LoopSignal::LoopSignal() : waitable_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (waitable_ == nullptr) throw StartError("cannot make an event: error " + std::to_string(::GetLastError()));
}

LoopSignal::~LoopSignal() {
    ::CloseHandle(waitable_);
}

void LoopSignal::Raise() {
    ::SetEvent(waitable_);
}

void LoopSignal::Clear() {}

LoopTimer::LoopTimer() : waitable_(::CreateWaitableTimerW(nullptr, FALSE, nullptr)) {
    if (waitable_ == nullptr) {
        throw StartError("cannot make a waitable timer: error " + std::to_string(::GetLastError()));
    }
}

LoopTimer::~LoopTimer() {
    ::CloseHandle(waitable_);
}

void LoopTimer::Start(int periodMs) {
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(periodMs) * 10000;  // relative, in 100 ns
    ::SetWaitableTimer(waitable_, &due, periodMs, nullptr, nullptr, FALSE);
}

void LoopTimer::Stop() {
    ::CancelWaitableTimer(waitable_);
}

void LoopTimer::Clear() {}

}  // namespace tallidord
