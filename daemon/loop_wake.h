// The daemon's own wake-ups of its loop, as the system has them: a signal
// any thread raises (an eventfd; an auto-reset event) and a periodic timer
// (a timerfd; a waitable timer). The loop watches each one's waitable()
// (ServingLoop::Watch); whoever it wakes calls Clear() first.
#pragma once

#include "client_channel.h"

namespace tallidord {

class LoopSignal {
  public:
    LoopSignal();  // a StartError when the system has none to give
    ~LoopSignal();
    LoopSignal(const LoopSignal&) = delete;
    LoopSignal& operator=(const LoopSignal&) = delete;

    LoopWaitable waitable() const { return waitable_; }
    // From any thread; raises that come before the next Clear are one wake.
    void Raise();
    void Clear();

  private:
    LoopWaitable waitable_;
};

class LoopTimer {
  public:
    LoopTimer();  // stopped; a StartError when the system has none to give
    ~LoopTimer();
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    LoopWaitable waitable() const { return waitable_; }
    // Every `periodMs` from now on, until Stop.
    void Start(int periodMs);
    void Stop();
    void Clear();

  private:
    LoopWaitable waitable_;
};

}  // namespace tallidord
