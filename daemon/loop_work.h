// The threads of the readers and the way back to the event loop. Each
// reader has a worker of its own that runs the requests on it one at a
// time, in order, so that a reader stuck in a transfer holds up nobody but
// its own clients; what a job has to say to a client is posted back to the
// loop's thread, which alone touches the clients.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop_wake.h"

namespace tallidord {

// Closures posted from any thread, run on the loop's thread in the order
// they were posted; a LoopSignal the loop watches wakes it.
class LoopPost {
  public:
    LoopPost() = default;
    LoopPost(const LoopPost&) = delete;
    LoopPost& operator=(const LoopPost&) = delete;

    LoopWaitable waitable() const { return wake_.waitable(); }
    void Post(std::function<void()> work);
    // On the loop's thread, when waitable() is signalled: runs everything posted so far.
    void RunPosted();

  private:
    LoopSignal wake_;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
};

// One thread that runs its jobs one at a time, in the order submitted.
class ReaderWorker {
  public:
    ReaderWorker();
    ~ReaderWorker();  // runs the jobs queued, then ends
    ReaderWorker(const ReaderWorker&) = delete;
    ReaderWorker& operator=(const ReaderWorker&) = delete;

    void Submit(std::function<void()> job);

  private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tallidord
