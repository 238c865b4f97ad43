/*
 * Carries work between threads through two locked queues, one drained by the loop and one by a
 * reader's own thread.
 */
#include "loop_work.h"

namespace tallidord {

void LoopPost::Post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    wake_.Raise();
}

void LoopPost::RunPosted() {
    // Cleared before the swap: a Post after the swap raises the signal anew, while clearing later
    // could wipe that wake and strand its work.
    wake_.Clear();
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that the items run unlocked and may call Post themselves.
        work.swap(posted_);
    }
    for (auto& item : work) item();
}

ReaderWorker::ReaderWorker() : thread_([this] { Run(); }) {}

ReaderWorker::~ReaderWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ReaderWorker::Submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ReaderWorker::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // An empty queue here means stopping, so jobs still queued run first.
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace tallidord
